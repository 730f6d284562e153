#pragma once
// How much memory the machine has and how much it can hand out at once, asked
// before a recording starts so the UI can warn on a small, busy machine.
//
// The figures come from /proc/meminfo.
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

// The record from installed and available bytes (total 0: unknown).
MemoryStatus memory_status_from_bytes(std::uint64_t total_bytes, std::uint64_t available_bytes);

// /proc/meminfo: MemTotal and MemAvailable (in kB); a missing line counts 0.
MemoryStatus memory_status_from_meminfo(std::string_view meminfo);

// Reads /proc/meminfo; fails with "meminfo failed: {}" when it cannot be read.
base::Result<MemoryStatus> get_memory_status();

base::json::Ordered to_json(const MemoryStatus& status);

}  // namespace store
