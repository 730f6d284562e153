/*
 * Gives each test its own temporary tree and points QUELLON_DATA_DIR and QUELLON_DEV_ROOT at its
 * data and dev folders while the test runs. Helpers write and read the dictionary file (under
 * dev/scripts) and the deletion ledger (under data) there.
 */
#pragma once
// A private data folder and development root per test, so the dictionary
// (in the scripts folder) and the ledger (in the data folder) are fresh.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "dictionary/dictionary.hpp"

namespace dictionary::testing {

class DictionaryFolders : public ::testing::Test {
 protected:
  // The initializers read temp_.path(), which works because temp_ is declared before both
  // ScopedEnv members and is constructed first.
  DictionaryFolders()
      : data_env_("QUELLON_DATA_DIR", (temp_.path() / "data").string()),
        dev_env_("QUELLON_DEV_ROOT", (temp_.path() / "dev").string()) {}
  // Clearing the sync hook keeps one test's hook from running in the next.
  ~DictionaryFolders() override { set_dictionary_sync_hook(nullptr); }

  std::filesystem::path dictionary_file() const { return temp_.path() / "dev" / "scripts" / "dictionary.json"; }
  std::filesystem::path ledger_file() const { return temp_.path() / "data" / "dictionary_deletions.json"; }

  void write_dictionary(const std::string& text) const { base::testing::write(dictionary_file(), text); }
  std::string dictionary_text() const { return base::testing::read(dictionary_file()); }
  void write_ledger(const std::string& text) const { base::testing::write(ledger_file(), text); }
  std::string ledger_text() const { return base::testing::read(ledger_file()); }

  // Returns 0 when stat fails.
  static ino_t inode(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  // Declared before the environment members, so it is built before they read its path and
  // destroyed after they restore the environment.
  base::testing::TempDir temp_;

 private:
  base::testing::ScopedEnv data_env_;
  base::testing::ScopedEnv dev_env_;
};

}  // namespace dictionary::testing
