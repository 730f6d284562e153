/*
 * Tests the dictionary file and its commands: where the file lives, its exact text, the reading
 * rules, pair editing, the handling of damaged or unwritable files, concurrent single-pair
 * updates, and the start-up removal of speaker labels. The Dictionary fixture adds watch_sync,
 * which installs a sync hook counting each hand-off and each one made while DICT_DELETIONS_LOCK
 * was held. The Cleanup fixture also captures log records, which makes the migration's single info
 * line checkable.
 */
#include "dictionary/dictionary.hpp"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "dictionary/deletions.hpp"
#include "dictionary/test_fixture.hpp"

namespace {

using dictionary::DictionaryData;
using dictionary::READ_FAILED;
using dictionary::SAVE_FAILED;

class Dictionary : public dictionary::testing::DictionaryFolders {
 protected:
  // Counts hand-offs to iCloud and checks that none happens under the lock.
  void watch_sync() {
    // try_lock succeeds only when no thread holds the lock. In that case the hook releases it at
    // once and counts a normal hand-off; otherwise it also counts a hand-off made under the lock.
    dictionary::set_dictionary_sync_hook([this] {
      if (dictionary::DICT_DELETIONS_LOCK.try_lock()) {
        dictionary::DICT_DELETIONS_LOCK.unlock();
      } else {
        ++syncs_under_lock_;
      }
      ++syncs_;
    });
  }
  // These counters are atomic because the hook runs on whichever thread made the write.
  std::atomic<int> syncs_{0};
  std::atomic<int> syncs_under_lock_{0};
};

TEST_F(Dictionary, LivesInTheScriptsFolderInADevelopmentRun) {
  EXPECT_EQ(dictionary::dictionary_path(), dictionary_file());
}

// A missing file is not an error: it loads as an empty dictionary. The first successful update
// then creates the file.
TEST_F(Dictionary, MissingFileReadsEmptyAndTheFirstUpdateCreatesIt) {
  ASSERT_TRUE(dictionary::load_dictionary().ok());
  EXPECT_EQ(*dictionary::load_dictionary(), DictionaryData{});
  EXPECT_FALSE(*dictionary::dictionary_file_exists());

  const auto updated = dictionary::update_dictionary("たなか", "田中");
  ASSERT_TRUE(updated.ok()) << updated.error();
  const DictionaryData expected{{{"たなか", "田中"}}, {}};
  EXPECT_EQ(*updated, expected);
  EXPECT_TRUE(*dictionary::dictionary_file_exists());
  EXPECT_EQ(*dictionary::load_dictionary(), expected);
}

TEST_F(Dictionary, EmptyDictionaryFileLayout) {
  ASSERT_TRUE(dictionary::save_dictionary({}).ok());
  // The empty sections are written as {} on one line, indented by two spaces, with no final
  // newline.
  EXPECT_EQ(dictionary_text(), "{\n  \"people\": {},\n  \"terms\": {}\n}");
}

TEST_F(Dictionary, FileKeepsJapaneseDirectAndEscapesOnlyWhatJsonNeeds) {
  // This term key holds a quote, a backslash and a newline, and all three are escaped. The "/" in
  // the value and the Japanese text are written unescaped.
  const DictionaryData data{{{"たなか", "田中"}}, {{"a\"b\\c\n", "/x"}}};
  ASSERT_TRUE(dictionary::save_dictionary(data).ok());
  EXPECT_EQ(dictionary_text(),
            "{\n  \"people\": {\n    \"たなか\": \"田中\"\n  },\n  \"terms\": {\n    \"a\\\"b\\\\c\\n\": \"/x\"\n  }\n}");
  EXPECT_EQ(*dictionary::load_dictionary(), data);
  EXPECT_EQ(base::json::dump_compact(dictionary::dictionary_to_json(data)),
            "{\"people\":{\"たなか\":\"田中\"},\"terms\":{\"a\\\"b\\\\c\\n\":\"/x\"}}");
}

TEST_F(Dictionary, ReadingRules) {
  const struct {
    std::string text;
    bool readable;
    DictionaryData expected;
  } cases[] = {
      {R"({"people":{"a":"b"},"terms":{"c":"d"}})", true, {{{"a", "b"}}, {{"c", "d"}}}},
      {R"({"version":3,"people":{},"terms":{},"extra":[1,{"people":1}]})", true, {}},
      {R"({"people":{"a":"1","a":"2"},"terms":{}})", true, {{{"a", "2"}}, {}}},
      {R"({"people":{}})", false, {}},
      {R"({"terms":{}})", false, {}},
      {R"({"people":{},"terms":{"n":1}})", false, {}},
      {R"({"people":{},"terms":{},"people":{}})", false, {}},
      {R"({"people":[],"terms":{}})", false, {}},
      {R"([{"people":{},"terms":{}}])", false, {}},
      {R"({"people":{},"terms":{}} x)", false, {}},
      {"{\"people\":{\"\xFF\":\"a\"},\"terms\":{}}", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    write_dictionary(c.text);
    const auto loaded = dictionary::load_dictionary();
    ASSERT_EQ(loaded.ok(), c.readable) << c.text;
    if (c.readable) {
      EXPECT_EQ(*loaded, c.expected) << c.text;
    } else {
      EXPECT_EQ(loaded.error(), READ_FAILED) << c.text;
    }
  }
}

TEST_F(Dictionary, DamagedFileFailsUpdatesUntilAWholeSaveReplacesIt) {
  // This text lacks "terms", so it is unreadable even though it is valid JSON.
  const std::string damaged = R"({"people":{"a":"b"}})";
  write_dictionary(damaged);
  // Both kinds of single-pair update fail with READ_FAILED, because each loads the file first.
  for (const auto& result : {dictionary::update_dictionary("x", "y"), dictionary::update_dictionary_term("かく", "描く")}) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), READ_FAILED);
  }
  EXPECT_EQ(dictionary_text(), damaged);  // left where it is, untouched
  EXPECT_TRUE(std::filesystem::exists(dictionary_file()));

  const DictionaryData data{{}, {{"x", "y"}}};
  // A whole save does not read the old file, so it can replace the damaged one.
  ASSERT_TRUE(dictionary::save_dictionary(data).ok());
  EXPECT_EQ(*dictionary::load_dictionary(), data);
}

TEST_F(Dictionary, FolderInPlaceOfTheFileCannotBeRead) {
  // A folder at the file path counts as existing, yet it cannot be read.
  std::filesystem::create_directories(dictionary_file());
  EXPECT_EQ(dictionary::load_dictionary().error(), READ_FAILED);
  EXPECT_TRUE(*dictionary::dictionary_file_exists());
}

TEST_F(Dictionary, PairEditing) {
  ASSERT_TRUE(dictionary::save_dictionary({{{"すずき", "鈴木"}}, {{"すずき", "スズキ"}}}).ok());
  const struct {
    std::string wrong;
    std::string correct;
    DictionaryData expected;
  } steps[] = {
      // add
      {"たなか", "田中", {{{"すずき", "鈴木"}, {"たなか", "田中"}}, {{"すずき", "スズキ"}}}},
      // change: the same key in terms is not touched
      {"すずき", "鈴木さん", {{{"すずき", "鈴木さん"}, {"たなか", "田中"}}, {{"すずき", "スズキ"}}}},
      // speaker labels are no names: dropped without a message
      {"SPEAKER_3", "佐藤", {{{"すずき", "鈴木さん"}, {"たなか", "田中"}}, {{"すずき", "スズキ"}}}},
      {" SPEAKER_3\t", "佐藤", {{{"すずき", "鈴木さん"}, {"たなか", "田中"}}, {{"すずき", "スズキ"}}}},
      // a label-like text that is not a label is a name
      {"SPEAKER_", "佐藤", {{{"すずき", "鈴木さん"}, {"たなか", "田中"}, {"SPEAKER_", "佐藤"}}, {{"すずき", "スズキ"}}}},
  };
  for (const auto& step : steps) {
    const auto result = dictionary::update_dictionary(step.wrong, step.correct);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, step.expected) << step.wrong;
    EXPECT_EQ(*dictionary::load_dictionary(), step.expected) << step.wrong;
  }
  // Removing is a whole-dictionary save of the edited list.
  const DictionaryData removed{{{"たなか", "田中"}}, {}};
  ASSERT_TRUE(dictionary::save_dictionary(removed).ok());
  EXPECT_EQ(*dictionary::load_dictionary(), removed);
}

TEST_F(Dictionary, SpeakerLabelStillRewritesTheFileAndHandsItOn) {
  ASSERT_TRUE(dictionary::save_dictionary({{{"a", "b"}}, {}}).ok());
  // The inode taken here shows below that the dropped label still led to a file replacement.
  const auto before = inode(dictionary_file());
  watch_sync();
  const auto result = dictionary::update_dictionary("SPEAKER_3", "佐藤");
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, (DictionaryData{{{"a", "b"}}, {}}));
  EXPECT_NE(inode(dictionary_file()), before);
  EXPECT_EQ(syncs_, 1);
}

TEST_F(Dictionary, EverySuccessfulWriteHandsOffOnceAfterTheLockIsReleased) {
  watch_sync();
  ASSERT_TRUE(dictionary::save_dictionary({}).ok());
  ASSERT_TRUE(dictionary::update_dictionary("a", "b").ok());
  ASSERT_TRUE(dictionary::update_dictionary_term("かく", "描く").ok());
  // Four successful writes of four different kinds each hand off exactly once, and never while the
  // lock is held.
  ASSERT_TRUE(dictionary::save_dictionary_with_deletions({}, "u", {}, {"かく"}).ok());
  EXPECT_EQ(syncs_, 4);
  EXPECT_EQ(syncs_under_lock_, 0);

  // Failures hand nothing on.
  ASSERT_FALSE(dictionary::update_dictionary_term("同じ", "同じ").ok());
  write_dictionary("damaged");
  ASSERT_FALSE(dictionary::update_dictionary("a", "b").ok());
  EXPECT_EQ(syncs_, 4);
}

TEST_F(Dictionary, WriteFailureKeepsTheOldFileAndHandsNothingOn) {
  // The scripts "folder" is a file: nothing can be written below it.
  base::testing::write(dictionary_file().parent_path(), "not a folder");
  watch_sync();
  const auto saved = dictionary::save_dictionary({});
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), SAVE_FAILED);
  for (const auto& result : {dictionary::update_dictionary("a", "b"), dictionary::update_dictionary_term("かく", "描く")}) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), SAVE_FAILED);
  }
  EXPECT_EQ(base::testing::read(dictionary_file().parent_path()), "not a folder");
  EXPECT_EQ(syncs_, 0);
}

TEST_F(Dictionary, ConcurrentUpdatesLoseNoPair) {
  constexpr int threads = 8;
  constexpr int per_thread = 15;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t] {
      for (int i = 0; i < per_thread; ++i) {
        // Each key is "誤" followed by one letter for the thread and one for the round, so all 8 ×
        // 15 = 120 keys are distinct. Even rounds go to people, 64 in all, and odd rounds to
        // terms, 56 in all.
        const std::string key = "誤" + std::string(1, static_cast<char>('a' + t)) + std::string(1, static_cast<char>('a' + i));
        if (i % 2 == 0) {
          EXPECT_TRUE(dictionary::update_dictionary(key, "正").ok());
        } else {
          EXPECT_TRUE(dictionary::update_dictionary_term(key, "正").ok());
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();
  const auto loaded = dictionary::load_dictionary();
  ASSERT_TRUE(loaded.ok());
  // A total of 120 shows that no update overwrote another's read-modify-write.
  EXPECT_EQ(loaded->people.size() + loaded->terms.size(), static_cast<std::size_t>(threads * per_thread));
}

// --- start-up clean-up ---------------------------------------------------------

class Cleanup : public Dictionary {
 protected:
  Cleanup() {
    // Collects log records under a mutex, since a log call may come from any thread.
    base::log::set_receiver([this](base::log::Level level, std::string_view text) {
      std::lock_guard lock(mutex_);
      records_.emplace_back(level, text);
    });
  }
  // The receiver is removed again so that later tests do not write into a destroyed fixture.
  ~Cleanup() override { base::log::set_receiver(nullptr); }
  std::vector<std::pair<base::log::Level, std::string>> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<base::log::Level, std::string>> records_;
};

TEST_F(Cleanup, RemovesSpeakerLabelsFromPeopleOnly) {
  // Three people entries are labels, one of them with surrounding spaces. The label under terms is
  // kept, because only people is cleaned.
  write_dictionary(R"({"people":{"SPEAKER_0":"佐藤","SPEAKER_1":"鈴木"," SPEAKER_2 ":"高橋","たなか":"田中"},)"
                   R"("terms":{"SPEAKER_9":"x"}})");
  const auto before = inode(dictionary_file());
  watch_sync();
  dictionary::cleanup_speaker_labels_from_dictionary();

  EXPECT_EQ(*dictionary::load_dictionary(), (DictionaryData{{{"たなか", "田中"}}, {{"SPEAKER_9", "x"}}}));
  // Replaced by a rename, never rewritten in place, and no temporary left over.
  EXPECT_NE(inode(dictionary_file()), before);
  int entries = 0;
  // Exactly one entry in the folder means the temporary file used for the atomic write was not
  // left behind.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dictionary_file().parent_path())) ++entries;
  EXPECT_EQ(entries, 1);
  const auto logged = records();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].first, base::log::Level::info);
  EXPECT_EQ(logged[0].second, "dictionary migration: removed 3 SPEAKER_XX entries from people");
  EXPECT_EQ(syncs_, 0);
}

TEST_F(Cleanup, LeavesFilesWithoutLabelsOrThatCannotBeReadAlone) {
  const std::string texts[] = {
      R"({"people":{"たなか":"田中","SPEAKER_":"x"},"terms":{"SPEAKER_1":"y"}})",
      R"({"people":{"SPEAKER_1":"x"}})",  // no terms: not a dictionary
      "{broken",
  };
  for (const auto& text : texts) {
    write_dictionary(text);
    const auto before = inode(dictionary_file());
    const auto modified = std::filesystem::last_write_time(dictionary_file());
    dictionary::cleanup_speaker_labels_from_dictionary();
    EXPECT_EQ(dictionary_text(), text);
    EXPECT_EQ(inode(dictionary_file()), before) << text;
    EXPECT_EQ(std::filesystem::last_write_time(dictionary_file()), modified) << text;
  }
  EXPECT_TRUE(records().empty());
}

TEST_F(Cleanup, MissingFileStaysMissing) {
  // A missing file is neither created nor logged.
  dictionary::cleanup_speaker_labels_from_dictionary();
  EXPECT_FALSE(std::filesystem::exists(dictionary_file()));
  EXPECT_TRUE(records().empty());
}

}  // namespace
