#include "store/memory_status.hpp"

#include <charconv>
#include <string>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace store {

namespace {

std::string_view trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// A decimal unsigned 64-bit number, with an optional leading "+".
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool starts_with_nocase(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The kB figure of one /proc/meminfo line ("MemTotal:  16318412 kB").
std::optional<std::uint64_t> meminfo_kib(std::string_view meminfo, std::string_view key) {
  std::size_t pos = 0;
  while (pos < meminfo.size()) {
    std::size_t end = meminfo.find('\n', pos);
    if (end == std::string_view::npos) end = meminfo.size();
    std::string_view line = meminfo.substr(pos, end - pos);
    pos = end + 1;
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
  status.lowMemMachine = total_bytes >= 1 && total_bytes <= low_memory_machine_bytes;
  status.lowAvailable = status.availableGb < 2.0;
  return status;
}

MemoryStatus memory_status_from_meminfo(std::string_view meminfo) {
  const std::uint64_t total = meminfo_kib(meminfo, "MemTotal").value_or(0);
  const std::uint64_t available = meminfo_kib(meminfo, "MemAvailable").value_or(0);
  return memory_status_from_bytes(total * 1024, available * 1024);
}

std::optional<std::uint64_t> sysctl_value(bool succeeded, std::string_view output) {
  if (!succeeded || !base::utf8::is_valid(output)) return std::nullopt;
  return parse_u64(trim(output));
}

std::uint64_t vm_stat_counter(std::string_view text) {
  text = trim(text);
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  std::string digits;
  for (char c : text) {
    if (c != ',') digits += c;
  }
  return parse_u64(digits).value_or(0);
}

VmStatPages vm_stat_pages(std::string_view output) {
  const std::string text = base::utf8::lossy(output);
  VmStatPages pages;
  base::text::for_each_line(text, [&](std::string_view line) {
    const struct {
      std::string_view prefix;
      std::uint64_t* counter;
    } keys[] = {{"pages free:", &pages.free},
                {"pages inactive:", &pages.inactive},
                {"pages speculative:", &pages.speculative}};
    for (const auto& key : keys) {
      if (starts_with_nocase(line, key.prefix)) {
        *key.counter = vm_stat_counter(line.substr(key.prefix.size()));
        break;
      }
    }
  });
  return pages;
}

MemoryStatus memory_status_from_pages(std::uint64_t total, std::optional<std::uint64_t> page_size,
                                      const VmStatPages& pages) {
  // Unsigned arithmetic wraps as the tools' own figures would.
  const std::uint64_t available = page_size.value_or(default_page_size) * (pages.free + pages.inactive + pages.speculative);
  return memory_status_from_bytes(total, available);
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
