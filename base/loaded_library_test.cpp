/*
 * Tests the lazy-loading layer against libc.so.6 and against files that are missing or are not
 * libraries. A table binds real functions, and one absent function fails the whole table and is
 * named in the error. Every answer, good or bad, is remembered per file or per module entry.
 */
#include "base/loaded_library.hpp"

#include <cstring>

#include <gtest/gtest.h>

#include "base/testing.hpp"

// Declared only, never defined anywhere: a function a library lacks.
extern "C" int quellon_function_no_library_has(int);

namespace base::loaded_library {
namespace {

// libc has both of these functions, so this table binds completely.
#define QUELLON_TEST_LIBC_FUNCTIONS(X) X(strlen) X(strspn)
struct LibcApi {
  QUELLON_LIBRARY_TABLE(QUELLON_TEST_LIBC_FUNCTIONS)
};

// strlen binds but the second name cannot, so the table as a whole must fail rather than hold a
// null member.
#define QUELLON_TEST_LACKING_FUNCTIONS(X) X(strlen) X(quellon_function_no_library_has)
struct LackingApi {
  QUELLON_LIBRARY_TABLE(QUELLON_TEST_LACKING_FUNCTIONS)
};

TEST(LoadedLibrary, ATableHoldsTheLibrarysOwnFunctions) {
  auto libc = table<LibcApi>("libc.so.6");
  ASSERT_TRUE(libc) << libc.error();
  EXPECT_EQ((*libc)->strlen("会議"), std::strlen("会議"));
  // The bound pointer is expected to equal the address the program itself links to.
  EXPECT_EQ((*libc)->strspn, &::strspn);
  // Once per process: the same table again.
  EXPECT_EQ(*table<LibcApi>("libc.so.6"), *libc);
}

TEST(LoadedLibrary, ALibraryLackingAFunctionNamesIt) {
  auto lacking = table<LackingApi>("libc.so.6");
  ASSERT_FALSE(lacking);
  // Only the first missing name is recorded; strlen is found here, so the second name is the one
  // named.
  EXPECT_EQ(lacking.error(), missing_function("libc.so.6", "quellon_function_no_library_has"));
  EXPECT_NE(lacking.error().find("libc.so.6 has no function quellon_function_no_library_has"), std::string::npos);
}

TEST(LoadedLibrary, AFileThatIsMissingOrNoLibraryIsAnErrorNamingIt) {
  testing::TempDir dir;
  // These two files exist but are not shared objects, so dlopen fails for a reason other than
  // absence; all three cases must give the same prefix.
  testing::write(dir / "libempty.so.1", "");
  testing::write(dir / "libtext.so.1", "not a shared object\n");
  for (const std::string file : {std::string("libquellon-no-such-library.so.7"), (dir / "libempty.so.1").string(),
                                 (dir / "libtext.so.1").string()}) {
    auto opened = open(file);
    ASSERT_FALSE(opened) << file;
    EXPECT_EQ(opened.error().rfind("the library " + file + " could not be loaded: ", 0), 0u) << opened.error();
    // Remembered: asking again does not try again, and answers the same.
    auto again = open(file);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), opened.error());
  }
}

TEST(LoadedLibrary, TablesAreKeptPerFile) {
  auto libc = table<LibcApi>("libc.so.6");
  ASSERT_TRUE(libc) << libc.error();
  // The same table type over another file is that file's answer, not libc's.
  auto other = table<LibcApi>("libquellon-no-such-library.so.8");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().rfind("the library libquellon-no-such-library.so.8 could not be loaded: ", 0), 0u)
      << other.error();
  // Asking for libc again after the failing file still gives the first table, which shows the
  // failure was stored under its own key.
  EXPECT_EQ(*table<LibcApi>("libc.so.6"), *libc);
}

TEST(LoadedLibrary, AModuleThatIsMissingOrNoLibraryIsRefusedWithAMessage) {
  testing::TempDir dir;
  // Not installed and not run from the build's program folder: only
  // $QUELLON_BIN_DIR is looked at.
  testing::ScopedEnv bin("QUELLON_BIN_DIR", dir.path().string());
  // The broken file is found beside the program, so the failure comes from dlopen, and its message
  // names the full path rather than the bare name.
  testing::write(dir / "libquellon-test-broken.so", "not a shared object\n");
  struct Case {
    const char* file;
    std::string message;
  };
  const Case cases[] = {
      {"libquellon-test-missing.so", "the test module libquellon-test-missing.so was not found beside "},
      {"libquellon-test-broken.so", "the library " + (dir / "libquellon-test-broken.so").string() + " could not be loaded: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // The entry name is never looked up in either case, because each one fails earlier, at the
    // search or at the load.
    auto entry = module_entry("test module", c.file, "quellon_test_entry", "/nonexistent/build/bin");
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().rfind(c.message, 0), 0u) << entry.error();
    // Remembered: the same answer again.
    auto again = module_entry("test module", c.file, "quellon_test_entry", "/nonexistent/build/bin");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), entry.error());
  }
}

}  // namespace
}  // namespace base::loaded_library
