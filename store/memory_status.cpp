/*
 * Reads /proc/meminfo, takes the MemTotal and MemAvailable kB figures from its text, and turns
 * them into a MemoryStatus with GiB figures and two warning flags. get_memory_status reads the
 * file and passes the text to memory_status_from_meminfo, which converts kB to bytes for
 * memory_status_from_bytes, and to_json renders the result. A figure that is missing or does not
 * parse becomes 0.
 */
#include "store/memory_status.hpp"

#include <charconv>
#include <string>

#include <fmt/format.h>

#include "base/fs.hpp"

namespace store {

namespace {

// Strips ASCII whitespace from both ends, which drops the padding after the colon and before "kB".
std::string_view trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// A decimal unsigned 64-bit number, with an optional leading "+".
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  // A lone "+" is rejected next; a "-" or a value above 2^64-1 fails in from_chars, and any
  // trailing characters fail the end check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The kB figure of one /proc/meminfo line ("MemTotal:  16318412 kB").
std::optional<std::uint64_t> meminfo_kib(std::string_view meminfo, std::string_view key) {
  std::size_t pos = 0;
  while (pos < meminfo.size()) {
    std::size_t end = meminfo.find('\n', pos);
    if (end == std::string_view::npos) end = meminfo.size();
    std::string_view line = meminfo.substr(pos, end - pos);
    pos = end + 1;
    // The key must be followed directly by ':', so a longer name that starts with the key does not
    // match. The first matching line wins, and a bad number there gives nullopt without searching
    // further.
    if (line.substr(0, key.size()) != key || line.size() <= key.size() || line[key.size()] != ':') continue;
    std::string_view rest = trim(line.substr(key.size() + 1));
    if (rest.size() >= 2 && rest.substr(rest.size() - 2) == "kB") rest = trim(rest.substr(0, rest.size() - 2));
    return parse_u64(rest);
  }
  return std::nullopt;
}

}  // namespace

MemoryStatus memory_status_from_bytes(std::uint64_t total_bytes, std::uint64_t available_bytes) {
  MemoryStatus status;
  status.totalGb = static_cast<double>(total_bytes) / static_cast<double>(gib);
  status.availableGb = static_cast<double>(available_bytes) / static_cast<double>(gib);
  // A total of 0 means unknown and is never flagged, while exactly 12 GiB still counts as low.
  status.lowMemMachine = total_bytes >= 1 && total_bytes <= low_memory_machine_bytes;
  status.lowAvailable = status.availableGb < 2.0;
  return status;
}

MemoryStatus memory_status_from_meminfo(std::string_view meminfo) {
  const std::uint64_t total = meminfo_kib(meminfo, "MemTotal").value_or(0);
  const std::uint64_t available = meminfo_kib(meminfo, "MemAvailable").value_or(0);
  return memory_status_from_bytes(total * 1024, available * 1024);
}

base::Result<MemoryStatus> get_memory_status() {
  auto text = base::fs::read_file("/proc/meminfo");
  if (!text) return base::err(fmt::format("meminfo failed: {}", text.error()));
  return memory_status_from_meminfo(*text);
}

base::json::Ordered to_json(const MemoryStatus& status) {
  return base::json::Ordered{{"totalGb", status.totalGb},
                             {"availableGb", status.availableGb},
                             {"lowMemMachine", status.lowMemMachine},
                             {"lowAvailable", status.lowAvailable}};
}

}  // namespace store
