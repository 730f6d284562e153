#pragma once
// A running process's memory in KiB, from /proc/PID/smaps_rollup read with
// plain read(2): resident (RSS), proportional (PSS: shared pages divided
// among the processes that map them), unique (USS: its private pages, clean
// and dirty) and private dirty. A process that ends meanwhile gives nothing,
// never an exception.
#include <sys/types.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/fs.hpp"

namespace bench {

struct Memory {
  double rss = 0, pss = 0, uss = 0, private_dirty = 0;

  // The sum over several processes.
  Memory& operator+=(const Memory& m) {
    rss += m.rss;
    pss += m.pss;
    uss += m.uss;
    private_dirty += m.private_dirty;
    return *this;
  }
};

inline std::optional<Memory> memory_of(pid_t pid) {
  auto text = base::fs::read_file(fmt::format("/proc/{}/smaps_rollup", pid));
  if (!text) return std::nullopt;
  Memory m;
  double private_clean = 0;
  int found = 0;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    for (auto [key, into] : {std::pair{"Rss:", &m.rss},
                             {"Pss:", &m.pss},
                             {"Private_Clean:", &private_clean},
                             {"Private_Dirty:", &m.private_dirty}}) {
      if (!line.starts_with(key)) continue;
      auto digits = line.substr(std::string_view(key).size());
      digits.remove_prefix(std::min(digits.find_first_not_of(' '), digits.size()));
      long kib = 0;
      if (std::from_chars(digits.data(), digits.data() + digits.size(), kib).ec == std::errc()) {
        *into = static_cast<double>(kib);
        ++found;
      }
    }
  }
  if (found != 4) return std::nullopt;
  m.uss = private_clean + m.private_dirty;
  return m;
}

}  // namespace bench
