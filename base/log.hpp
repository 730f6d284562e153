#pragma once
// The process-wide levelled diagnostic records. A record goes to the receiver
// installed with `set_receiver`; with none installed (the application's normal
// state) it goes nowhere. Tests install a receiver to look at the records.
#include <functional>
#include <string_view>

namespace base::log {

enum class Level { error, warn, info, debug, trace };

using Receiver = std::function<void(Level level, std::string_view text)>;

// Replaces the receiver; an empty function removes it. Safe from any thread.
void set_receiver(Receiver receiver);

void write(Level level, std::string_view text);
inline void error(std::string_view text) { write(Level::error, text); }
inline void warn(std::string_view text) { write(Level::warn, text); }
inline void info(std::string_view text) { write(Level::info, text); }
inline void debug(std::string_view text) { write(Level::debug, text); }

}  // namespace base::log
