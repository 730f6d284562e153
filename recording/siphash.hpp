#pragma once
// SipHash-1-3 (one compression round, three finalization rounds), 64-bit
// output: the hash that names preview clips after their recording.
#include <cstdint>
#include <string_view>

namespace recording {

std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

}  // namespace recording
