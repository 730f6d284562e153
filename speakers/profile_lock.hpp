#pragma once
// SPEAKER_PROFILES_WRITE: the one process-wide lock under which every
// read-modify-write of the speaker profile file happens (renaming, deleting,
// storing a voiceprint, forgetting, and the whole run of the command-line
// program's meeting merge). Each holder re-reads the file after taking it, so
// no update undoes another.
#include <chrono>
#include <mutex>

namespace speakers {

inline constexpr std::chrono::seconds profile_lock_wait{150};
inline constexpr std::chrono::milliseconds profile_lock_poll{50};

// Tries to take the lock every 50 ms until 150 s have passed by the process
// clock (base::clock(), so tests move time instead of waiting). The answer
// does not own the lock when it gave up. Released when the answer goes.
std::unique_lock<std::mutex> take_profile_write_lock();

}  // namespace speakers
