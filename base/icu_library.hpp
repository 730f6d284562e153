#pragma once
// ICU's common library, loaded on first use (base/loaded_library): only
// the meeting detector's title matching needs Unicode case mapping, and an
// idle program should not map ICU and its data. Its C functions carry the
// library's version in their symbol names (the header renames them by
// macro), which the table follows.
#include <unicode/uversion.h>
#include <unicode/ustring.h>

#include "base/loaded_library.hpp"

namespace base::icu {

#define QUELLON_ICU_FUNCTIONS(X) X(u_strFromUTF8) X(u_strToLower) X(u_strToUTF8)

struct IcuApi {
  QUELLON_LIBRARY_TABLE(QUELLON_ICU_FUNCTIONS)
};

inline constexpr const char* icu_library_file = "libicuuc.so." QUELLON_LIBRARY_STRING(U_ICU_VERSION_MAJOR_NUM);

inline Result<const IcuApi*> icu_library() { return loaded_library::table<IcuApi>(icu_library_file); }

}  // namespace base::icu
