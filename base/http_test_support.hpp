#pragma once
// URLs for the HTTP tests: a base with path segments appended.
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/text.hpp"

namespace base::http {

// `base` with '/' + each segment percent-encoded appended, so an id in a
// test's URL can never change the path's shape.
inline std::string join_path(std::string_view base, std::initializer_list<std::string_view> segments) {
  std::string out(base);
  while (!out.empty() && out.back() == '/') out.pop_back();
  for (auto segment : segments) {
    out += '/';
    // "." and ".." are unreserved but would move the path up; encoded, they
    // stay one opaque segment.
    if (!segment.empty() && segment.find_first_not_of('.') == std::string_view::npos) {
      for (std::size_t i = 0; i < segment.size(); ++i) out += "%2E";
    } else {
      out += text::percent_encode(segment);
    }
  }
  return out;
}

}  // namespace base::http
