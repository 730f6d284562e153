#pragma once
// How much memory the machine has and how much it can hand out at once, asked
// before a recording starts so the UI can warn on a small, busy machine.
//
// On Linux the figures come from /proc/meminfo. The readers of the macOS tools'
// output (`sysctl -n`, `vm_stat`) fill the same record from those texts.
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace store {

struct MemoryStatus {
  double totalGb = 0;
  double availableGb = 0;
  bool lowMemMachine = false;
  bool lowAvailable = false;
};

inline constexpr std::uint64_t gib = 1073741824;
inline constexpr std::uint64_t low_memory_machine_bytes = 12 * gib;
inline constexpr std::uint64_t default_page_size = 16384;

// The record from installed and available bytes (total 0: unknown).
MemoryStatus memory_status_from_bytes(std::uint64_t total_bytes, std::uint64_t available_bytes);

// /proc/meminfo: MemTotal and MemAvailable (in kB); a missing line counts 0.
MemoryStatus memory_status_from_meminfo(std::string_view meminfo);

// The value `sysctl -n <name>` printed, when the tool succeeded and printed a
// decimal unsigned 64-bit number (surrounding whitespace and a leading "+"
// allowed).
std::optional<std::uint64_t> sysctl_value(bool succeeded, std::string_view output);

struct VmStatPages {
  std::uint64_t free = 0;
  std::uint64_t inactive = 0;
  std::uint64_t speculative = 0;
};
// The free, inactive and speculative page counts of `vm_stat`'s output.
VmStatPages vm_stat_pages(std::string_view output);
// One counter's text: "12,345." reads 12345; anything unreadable 0.
std::uint64_t vm_stat_counter(std::string_view text);

// The record from the macOS tools' figures: `total` from hw.memsize (0 when
// unknown), `page_size` from vm.pagesize (16384 when unknown).
MemoryStatus memory_status_from_pages(std::uint64_t total, std::optional<std::uint64_t> page_size,
                                      const VmStatPages& pages);

// Reads /proc/meminfo; fails with "meminfo failed: {}" when it cannot be read.
base::Result<MemoryStatus> get_memory_status();

base::json::Ordered to_json(const MemoryStatus& status);

}  // namespace store
