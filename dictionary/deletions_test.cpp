/*
 * Exercises the per-account deletions ledger end to end. Covers the capped, duplicate-free key
 * lists kept by push_unique, recording and clearing keys per account, and the ledger's exact file
 * text and its reading of damaged or partial files. Also covers the combined save that records
 * removals and then writes the dictionary, the forgetting of keys that come back into the
 * dictionary, concurrent writers, and parsing of the combined save's four arguments. The Ledger
 * tests run in the folders the DictionaryFolders fixture provides, and they read the result back
 * through read_dictionary_deletions or load_dictionary_deletions.
 */
#include "dictionary/deletions.hpp"

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dictionary/test_fixture.hpp"

namespace {

using dictionary::DictionaryData;
using dictionary::DictKeys;
using dictionary::SAVE_FAILED;
using Strings = std::vector<std::string>;

class Ledger : public dictionary::testing::DictionaryFolders {
 protected:
  // Looks one account up in a fresh read of the whole ledger. An absent account gives an empty
  // DictKeys, so a scope that was pruned compares equal to one that was never written.
  DictKeys scope(const std::string& uid) {
    const auto ledger = dictionary::read_dictionary_deletions();
    const auto found = ledger.find(uid);
    return found == ledger.end() ? DictKeys{} : found->second;
  }
};

// Appending {"c", "", "a", "c", "d"} to {"a", "b"} drops the empty key, the "a" already present
// and the second "c", which leaves a, b, c, d in the order first seen.
TEST(PushUnique, DropsEmptiesAndRepeatsAndKeepsTheNewest) {
  Strings list = {"a", "b"};
  dictionary::push_unique(list, {"c", "", "a", "c", "d"});
  EXPECT_EQ(list, (Strings{"a", "b", "c", "d"}));

  Strings capped;
  Strings items;
  // This loop makes 5001 keys, k0 to k5000. With the cap asserted below, only the oldest, k0,
  // falls off the front, so the list runs from k1 to k5000.
  for (int i = 0; i <= 5000; ++i) items.push_back("k" + std::to_string(i));
  dictionary::push_unique(capped, items);
  ASSERT_EQ(capped.size(), dictionary::MAX_DELETIONS_PER_LIST);
  EXPECT_EQ(capped.front(), "k1");
  EXPECT_EQ(capped.back(), "k5000");
  // Once a key has dropped off the front it may be recorded again, as newest.
  dictionary::push_unique(capped, {"k0", "k1"});
  EXPECT_EQ(capped.front(), "k2");
  EXPECT_EQ(capped.back(), "k0");
}

TEST_F(Ledger, LivesInTheDataFolderAlsoInADevelopmentRun) {
  // The ledger path must match the fixture's ledger file, which is separate from the dictionary
  // file's folder choice.
  EXPECT_EQ(dictionary::dictionary_deletions_path(), ledger_file());
}

TEST_F(Ledger, RecordsPerAccountOnce) {
  // A key repeated inside one call is stored once.
  ASSERT_TRUE(dictionary::record_dictionary_deletions("u1", {"佐藤", "佐藤"}, {"a"}).ok());
  // In this second call "佐藤" and "a" are already stored, so only "b" is appended, after "a". The
  // order is that of first recording, not of the call's arguments.
  ASSERT_TRUE(dictionary::record_dictionary_deletions("u1", {"佐藤"}, {"b", "a"}).ok());
  ASSERT_TRUE(dictionary::record_dictionary_deletions("u2", {}, {"a"}).ok());
  EXPECT_EQ(*dictionary::load_dictionary_deletions("u1"), (DictKeys{{"佐藤"}, {"a", "b"}}));
  EXPECT_EQ(*dictionary::load_dictionary_deletions("u2"), (DictKeys{{}, {"a"}}));
  // An unknown account and the empty account both read as empty rather than as an error.
  EXPECT_EQ(*dictionary::load_dictionary_deletions("u3"), DictKeys{});
  EXPECT_EQ(*dictionary::load_dictionary_deletions(""), DictKeys{});
}

TEST_F(Ledger, NewestFiveThousandKeysStay) {
  Strings terms;
  for (int i = 0; i < 5001; ++i) terms.push_back("t" + std::to_string(i));
  // A single call with 5001 terms is trimmed like repeated calls are: t0 goes and t1 becomes the
  // oldest.
  ASSERT_TRUE(dictionary::record_dictionary_deletions("u", {}, terms).ok());
  const auto keys = *dictionary::load_dictionary_deletions("u");
  ASSERT_EQ(keys.terms.size(), 5000u);
  EXPECT_EQ(keys.terms.front(), "t1");
}

TEST_F(Ledger, RecordingNothingTouchesNothing) {
  // An empty account records nothing, even with keys, and neither does an account given no keys.
  // The check below confirms that no file was created.
  ASSERT_TRUE(dictionary::record_dictionary_deletions("", {"a"}, {"b"}).ok());
  ASSERT_TRUE(dictionary::record_dictionary_deletions("u", {}, {}).ok());
  EXPECT_FALSE(std::filesystem::exists(ledger_file()));
  // Keys that are all empty still create the scope.
  ASSERT_TRUE(dictionary::record_dictionary_deletions("u", {""}, {}).ok());
  // The ledger text uses two-space indentation, puts "people" before "terms", and has no final
  // newline.
  EXPECT_EQ(ledger_text(), "{\n  \"u\": {\n    \"people\": [],\n    \"terms\": []\n  }\n}");
}

TEST_F(Ledger, FileLayoutAndWireForm) {
  // Non-ASCII text is written as it is, and only the quote inside a"b is escaped.
  ASSERT_TRUE(dictionary::record_dictionary_deletions("u1", {}, {"クラウド", "a\"b"}).ok());
  EXPECT_EQ(ledger_text(),
            "{\n  \"u1\": {\n    \"people\": [],\n    \"terms\": [\n      \"クラウド\",\n      \"a\\\"b\"\n    ]\n  }\n}");
  // The wire form is the same object dumped compactly.
  EXPECT_EQ(base::json::dump_compact(dictionary::dict_keys_to_json(*dictionary::load_dictionary_deletions("u1"))),
            "{\"people\":[],\"terms\":[\"クラウド\",\"a\\\"b\"]}");
}

TEST_F(Ledger, ClearRemovesFromTheAccountAndFromNoAccountAndPrunes) {
  // Scope u2 has no "people" list, which reads as empty.
  write_ledger(R"({"u1":{"people":["p"],"terms":["a","b"]},"":{"people":[],"terms":["a"]},"u2":{"terms":["a"]}})");
  // Clearing applies to the named account and to the empty-account scope alike. Here "a" leaves
  // u1's and ""'s terms, and "p" leaves u1's people.
  ASSERT_TRUE(dictionary::clear_dictionary_deletions("u1", {"p"}, {"a"}).ok());
  const auto ledger = dictionary::read_dictionary_deletions();
  EXPECT_EQ(ledger.size(), 2u);
  EXPECT_EQ(scope("u1"), (DictKeys{{}, {"b"}}));
  EXPECT_FALSE(ledger.contains(""));             // emptied, so gone
  EXPECT_EQ(scope("u2"), (DictKeys{{}, {"a"}}));  // another account keeps its keys
}

// Clearing with no ledger file present still writes a file, holding an empty object.
TEST_F(Ledger, ClearWithoutFileWritesAnEmptyLedger) {
  ASSERT_TRUE(dictionary::clear_dictionary_deletions("u", {"a"}, {}).ok());
  EXPECT_EQ(ledger_text(), "{}");
}

TEST_F(Ledger, DamagedLedgerReadsEmptyAndIsReplacedByTheNextWrite) {
  // Each text is damaged in a different way: not JSON, a top-level array, a scope that is not an
  // object, a list that is not an array, a non-string item, and bad bytes.
  const std::string damaged[] = {
      "{not json",
      R"(["u"])",
      R"({"u":["a"]})",
      R"({"u":{"people":"a"}})",
      R"({"u":{"terms":[1]}})",
      "{\"u\":{\"terms\":[\"\xFF\"]}}",
  };
  for (const auto& text : damaged) {
    // A valid ledger with account "old" is written and then overwritten by the damaged text. The
    // size of 1 checked below shows that the next record started from an empty ledger and brought
    // back nothing earlier.
    write_ledger(R"({"old":{"people":["x"],"terms":[]}})");
    write_ledger(text);
    EXPECT_EQ(*dictionary::load_dictionary_deletions("u"), DictKeys{}) << text;
    // Reading a damaged ledger leaves the file exactly as it was.
    EXPECT_EQ(ledger_text(), text);  // not moved aside
    ASSERT_TRUE(dictionary::record_dictionary_deletions("new", {}, {"k"}).ok());
    const auto ledger = dictionary::read_dictionary_deletions();
    EXPECT_EQ(ledger.size(), 1u) << text;
    EXPECT_EQ(scope("new"), (DictKeys{{}, {"k"}})) << text;
  }
}

TEST_F(Ledger, MissingListsReadAsEmpty) {
  // An empty scope and a scope with only "terms" both read, with missing lists taken as empty. The
  // unknown member "other" is ignored.
  write_ledger(R"({"u":{},"v":{"terms":["t"],"other":1}})");
  EXPECT_EQ(*dictionary::load_dictionary_deletions("u"), DictKeys{});
  EXPECT_EQ(*dictionary::load_dictionary_deletions("v"), (DictKeys{{}, {"t"}}));
}

TEST_F(Ledger, FailedWriteIsReported) {
  // A folder at the ledger path makes every write fail. Both record and clear report SAVE_FAILED
  // rather than failing silently.
  std::filesystem::create_directories(ledger_file() / "blocked");
  EXPECT_EQ(dictionary::record_dictionary_deletions("u", {"a"}, {}).error(), SAVE_FAILED);
  EXPECT_EQ(dictionary::clear_dictionary_deletions("u", {"a"}, {}).error(), SAVE_FAILED);
}

// --- the combined save and forgetting re-added keys ----------------------------

TEST_F(Ledger, SaveRecordsRemovalsAndWritesTheDictionary) {
  // One combined save writes the dictionary and records the removed term under u1.
  const DictionaryData edited{{{"たなか", "田中"}}, {}};
  ASSERT_TRUE(dictionary::save_dictionary_with_deletions(edited, "u1", {}, {"くらうど"}).ok());
  EXPECT_EQ(*dictionary::load_dictionary(), edited);
  EXPECT_EQ(scope("u1"), (DictKeys{{}, {"くらうど"}}));
  // No account: the dictionary is written, the ledger untouched.
  ASSERT_TRUE(dictionary::save_dictionary_with_deletions({}, "", {}, {"x"}).ok());
  EXPECT_EQ(*dictionary::load_dictionary(), DictionaryData{});
  EXPECT_EQ(dictionary::read_dictionary_deletions().size(), 1u);
}

TEST_F(Ledger, KeysAddedAgainAreForgottenForEveryAccount) {
  write_ledger(R"({"u1":{"people":["p"],"terms":["t","s"]},"u2":{"people":[],"terms":["t"]}})");
  // The plain save_dictionary takes the lock but never touches the ledger, so "s" stays recorded
  // even though it is now in the dictionary.
  ASSERT_TRUE(dictionary::save_dictionary({{}, {{"s", "S"}}}).ok());  // a plain save forgets nothing
  EXPECT_EQ(scope("u1"), (DictKeys{{"p"}, {"t", "s"}}));

  // The dictionary before this save already held "s", so only "t" counts as added. "t" is
  // forgotten from every account: u1 keeps "s", and u2, now empty, is pruned.
  ASSERT_TRUE(dictionary::save_dictionary_with_deletions({{}, {{"s", "S"}, {"t", "T"}}}, "", {}, {}).ok());
  EXPECT_EQ(scope("u1"), (DictKeys{{"p"}, {"s"}}));
  EXPECT_FALSE(dictionary::read_dictionary_deletions().contains("u2"));

  // A single-pair update forgets too, per section.
  ASSERT_TRUE(dictionary::update_dictionary_term("p", "P").ok());
  EXPECT_EQ(scope("u1"), (DictKeys{{"p"}, {"s"}}));
  ASSERT_TRUE(dictionary::update_dictionary("p", "P").ok());
  EXPECT_EQ(scope("u1"), (DictKeys{{}, {"s"}}));
}

TEST_F(Ledger, ChangedValueIsNoReAddition) {
  // The dictionary is saved first so that "t" already exists before the ledger is written.
  ASSERT_TRUE(dictionary::save_dictionary({{}, {{"t", "T"}}}).ok());
  write_ledger(R"({"u":{"people":[],"terms":["t"]}})");
  const auto modified = std::filesystem::last_write_time(ledger_file());
  const auto before = inode(ledger_file());
  // Changing only the value of "t" is not a re-addition. Nothing is forgotten, and the ledger file
  // keeps its inode and modification time.
  ASSERT_TRUE(dictionary::save_dictionary_with_deletions({{}, {{"t", "T2"}}}, "", {}, {}).ok());
  EXPECT_EQ(inode(ledger_file()), before);  // not rewritten
  EXPECT_EQ(std::filesystem::last_write_time(ledger_file()), modified);
}

TEST_F(Ledger, KeyRemovedAndPutBackInOneSaveIsRecordedThenForgotten) {
  // "t" is recorded as removed and also appears in the saved dictionary, which was empty before.
  // It is recorded and then forgotten within the same save, so only "gone" remains.
  ASSERT_TRUE(dictionary::save_dictionary_with_deletions({{}, {{"t", "T"}}}, "u", {}, {"t", "gone"}).ok());
  EXPECT_EQ(scope("u"), (DictKeys{{}, {"gone"}}));
}

TEST_F(Ledger, SaveFailures) {
  // The ledger cannot be written: the dictionary is not written either.
  std::filesystem::create_directories(ledger_file() / "blocked");
  // The ledger is written before the dictionary. When the ledger write fails, the dictionary file
  // is never created.
  EXPECT_EQ(dictionary::save_dictionary_with_deletions({{{"a", "b"}}, {}}, "u", {}, {"t"}).error(), SAVE_FAILED);
  EXPECT_FALSE(std::filesystem::exists(dictionary_file()));
  std::filesystem::remove_all(ledger_file());

  // The dictionary cannot be written: the recorded removals stay.
  base::testing::write(dictionary_file().parent_path(), "not a folder");
  // When the dictionary write fails after the ledger write, the recorded removal of "t" is not
  // rolled back.
  EXPECT_EQ(dictionary::save_dictionary_with_deletions({{{"a", "b"}}, {}}, "u", {}, {"t"}).error(), SAVE_FAILED);
  EXPECT_EQ(scope("u"), (DictKeys{{}, {"t"}}));
}

TEST_F(Ledger, SaveOverAnUnreadableDictionaryCountsItAsEmpty) {
  write_dictionary("{broken");
  write_ledger(R"({"u":{"people":[],"terms":["t"]}})");
  // A dictionary that cannot be read counts as empty before the save. "t" therefore counts as
  // added, and u's only key is forgotten, which empties and prunes the scope.
  ASSERT_TRUE(dictionary::save_dictionary_with_deletions({{}, {{"t", "T"}}}, "", {}, {}).ok());
  EXPECT_EQ(*dictionary::load_dictionary(), (DictionaryData{{}, {{"t", "T"}}}));
  EXPECT_EQ(dictionary::read_dictionary_deletions().size(), 0u);
}

TEST_F(Ledger, ConcurrentCombinedSavesLoseNoRemoval) {
  // Eight threads each run 12 rounds. Every round makes two combined saves, and one round in three
  // adds a plain record, all against one shared account and the thread's own account.
  constexpr int threads = 8;
  constexpr int rounds = 12;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t] {
      const std::string own = "u" + std::to_string(t);
      for (int r = 0; r < rounds; ++r) {
        const std::string key = "k" + std::to_string(t) + "_" + std::to_string(r);
        // Each save replaces the whole dictionary with the single term "d<t>". The ledger keys all
        // start with "k", so no save re-adds a recorded key and nothing is forgotten.
        const DictionaryData dictionary{{}, {{"d" + std::to_string(t), std::to_string(r)}}};
        // Every thread also records under one shared account.
        EXPECT_TRUE(dictionary::save_dictionary_with_deletions(dictionary, own, {}, {key}).ok());
        EXPECT_TRUE(dictionary::save_dictionary_with_deletions(dictionary, "shared", {key}, {}).ok());
        if (r % 3 == 0) {
          EXPECT_TRUE(dictionary::record_dictionary_deletions("shared", {}, {key}).ok());
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();

  const auto shared = *dictionary::load_dictionary_deletions("shared");
  // Each thread records one distinct people key per round, so 8 × 12 = 96 are expected.
  EXPECT_EQ(shared.people.size(), static_cast<std::size_t>(threads * rounds));
  // Rounds 0, 3, 6 and 9 record a term, which is (12 + 2) / 3 = 4 per thread, so 8 × 4 = 32 terms
  // in total.
  EXPECT_EQ(shared.terms.size(), static_cast<std::size_t>(threads * ((rounds + 2) / 3)));
  for (int t = 0; t < threads; ++t) {
    const auto own = *dictionary::load_dictionary_deletions("u" + std::to_string(t));
    ASSERT_EQ(own.terms.size(), static_cast<std::size_t>(rounds));
    EXPECT_EQ(own.terms.front(), "k" + std::to_string(t) + "_0");  // in the order recorded
  }
  // The dictionary is whole: exactly one of the saved versions.
  const auto loaded = dictionary::load_dictionary();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->terms.size(), 1u);
  // Every thread's last save uses round 11. Whichever thread wrote last, the single surviving
  // term's value is "11".
  EXPECT_EQ(loaded->terms.begin()->second, std::to_string(rounds - 1));
}

// --- the combined save's arguments ----------------------------------------------

TEST(SaveWithDeletionsArgs, ReadsTheFourArgumentsInOrder) {
  // The arguments are read by name, so their order in the object does not matter, and the unknown
  // key "extra" is ignored.
  const auto parsed = dictionary::parse_save_dictionary_with_deletions_args(base::json::Ordered::parse(
      R"({"terms":["t"],"people":[],"uid":"u1","dictionary":{"people":{"a":"b"},"terms":{}},"extra":1})"));
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed->dictionary, (DictionaryData{{{"a", "b"}}, {}}));
  EXPECT_EQ(parsed->uid, "u1");
  EXPECT_EQ(parsed->people, Strings{});
  EXPECT_EQ(parsed->terms, Strings{"t"});
}

// The arguments are checked in the order dictionary, uid, people, terms. Only the first bad one is
// reported: the third case also has a bad uid but names `dictionary`, and the fourth has bad terms
// but names `uid`.
TEST(SaveWithDeletionsArgs, FirstBadArgumentNamesItsKey) {
  const std::string dict = R"("dictionary":{"people":{},"terms":{}})";
  const struct {
    std::string args;
    std::string key;
    std::string reason;
  } cases[] = {
      {R"({"uid":"u","people":[],"terms":[]})", "dictionary", "missing the required key `dictionary`"},
      {R"({"dictionary":{"people":{}},"uid":"u","people":[],"terms":[]})", "dictionary", "missing field `terms`"},
      {R"({"dictionary":{"people":{"a":1},"terms":{}},"uid":5})", "dictionary", "expected a string"},
      {"{" + dict + R"(,"uid":5,"people":[],"terms":7})", "uid", "invalid type: integer `5`, expected a string"},
      {"{" + dict + R"(,"uid":null,"people":[],"terms":[]})", "uid", "invalid type: null"},
      {"{" + dict + R"(,"uid":"u","people":["a",2],"terms":[]})", "people", "expected a string"},
      {"{" + dict + R"(,"uid":"u","people":[]})", "terms", "missing the required key `terms`"},
      {"{" + dict + R"(,"uid":"u","people":[],"terms":"t"})", "terms", "expected a sequence"},
      {"[]", "dictionary", "missing the required key"},
  };
  for (const auto& c : cases) {
    // Each error must name the offending key in backticks and the command
    // save_dictionary_with_deletions, and it must contain the reason text.
    const auto parsed = dictionary::parse_save_dictionary_with_deletions_args(base::json::Ordered::parse(c.args));
    ASSERT_FALSE(parsed.ok()) << c.args;
    EXPECT_NE(parsed.error().find("`" + c.key + "`"), std::string::npos) << parsed.error();
    EXPECT_NE(parsed.error().find("save_dictionary_with_deletions"), std::string::npos) << parsed.error();
    EXPECT_NE(parsed.error().find(c.reason), std::string::npos) << parsed.error();
  }
}

}  // namespace
