#pragma once
// PCRE2, loaded on first use (base/loaded_library): only transcription's
// patterns need it, which an idle program never runs. A missing library
// fails the pattern's construction with a text naming it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "base/loaded_library.hpp"

namespace processing::pcre2 {

#define QUELLON_PCRE2_FUNCTIONS(X)                                                                          \
  X(pcre2_compile) X(pcre2_code_free) X(pcre2_get_error_message) X(pcre2_match_data_create_from_pattern)   \
  X(pcre2_match_data_free) X(pcre2_match) X(pcre2_get_ovector_pointer) X(pcre2_get_ovector_count)           \
  X(pcre2_substitute)

struct Pcre2Api {
  QUELLON_LIBRARY_TABLE(QUELLON_PCRE2_FUNCTIONS)
};

inline constexpr const char* pcre2_library_file = "libpcre2-8.so.0";

inline base::Result<const Pcre2Api*> pcre2_library() {
  return base::loaded_library::table<Pcre2Api>(pcre2_library_file);
}

}  // namespace processing::pcre2
