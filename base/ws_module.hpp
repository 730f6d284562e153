#pragma once
// The WebSocket client's connections live in a module of their own
// (libquellon_websocket.so), loaded on the first connection
// (base/loaded_library): Beast's TLS stream calls OpenSSL directly, and
// linking OpenSSL would map libssl and libcrypto into every process at
// start-up although only real-time dictation connects. The module takes
// nothing from the program it is loaded into except what the host record
// below hands it, so any program linking the client can load it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/ws_client.hpp"

namespace base::ws {

inline constexpr const char* module_file = "libquellon_websocket.so";
inline constexpr const char* module_entry = "quellon_websocket_connect";
// Raised whenever Session, ModuleHost or the entry point change, so a module
// of another build is refused instead of misread.
inline constexpr int module_abi = 1;

// One open connection, over a TCP stream or a TLS stream.
class Session {
 public:
  virtual ~Session() = default;
  virtual Status<Error> send(bool binary, std::string_view data, std::chrono::milliseconds timeout) = 0;
  virtual Result<Message, Error> receive(std::chrono::milliseconds timeout) = 0;
  virtual Status<Error> close(std::uint16_t code, std::chrono::milliseconds timeout) = 0;
};

// What the module uses of the loading program.
struct ModuleHost {
  bool (*is_loopback_host)(std::string_view host);
  void (*log_debug)(std::string_view text);
};

enum class ModuleStatus : int { connected = 0, failed = 1, wrong_abi = 2 };

// int quellon_websocket_connect(int abi, std::size_t options_size,
//                               const ModuleHost* host,
//                               const ConnectOptions* options,
//                               Session** made, Error* error):
// connects as Client::connect describes; on failure `error` says why.
using ModuleEntry = int (*)(int abi, std::size_t options_size, const ModuleHost* host, const ConnectOptions* options,
                            Session** made, Error* error);

}  // namespace base::ws
