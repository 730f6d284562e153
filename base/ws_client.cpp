// The client's side in the program: the connections themselves live in the
// module libquellon_websocket.so (base/ws_module.hpp), loaded on the first
// connection.
#include "base/ws_client.hpp"

#include <mutex>
#include <optional>

#include "base/app_location.hpp"
#include "base/fs.hpp"
#include "base/http.hpp"
#include "base/loaded_library.hpp"
#include "base/log.hpp"
#include "base/ws_module.hpp"

#ifndef QUELLON_BUILD_BIN_DIR
#error "QUELLON_BUILD_BIN_DIR must name the build's program folder"
#endif

namespace base::ws {

namespace {

// The callbacks handed to the module: a loopback test for host names and a sink for its debug log
// text. The object sits at namespace scope, so its address stays valid while the program runs.
const ModuleHost host{&http::is_loopback_host, [](std::string_view text) { log::debug(text); }};

}  // namespace

// Owns the session the module made; each Client method forwards to it.
struct Client::Impl {
  std::unique_ptr<Session> session;
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

Result<std::unique_ptr<Client>, Error> Client::connect(const ConnectOptions& options) {
  // Finds the module and its entry point; a load failure becomes ErrorKind::other with the
  // loader's text.
  auto entry = loaded_library::module_entry("WebSocket module", module_file, module_entry, QUELLON_BUILD_BIN_DIR);
  if (!entry) return err(Error{ErrorKind::other, entry.error()});
  Session* made = nullptr;
  Error error;
  const auto connect = reinterpret_cast<ModuleEntry>(*entry);
  // module_abi and sizeof(ConnectOptions) go with every call, so the module can answer wrong_abi
  // instead of misreading `options`.
  switch (static_cast<ModuleStatus>(connect(module_abi, sizeof(ConnectOptions), &host, &options, &made, &error))) {
    case ModuleStatus::connected: {
      auto impl = std::make_unique<Impl>();
      // The session becomes owned here, only on `connected`; on failure `made` is left unused.
      impl->session.reset(made);
      return std::unique_ptr<Client>(new Client(std::move(impl)));
    }
    case ModuleStatus::failed:
      return err(std::move(error));
    case ModuleStatus::wrong_abi:
      break;
  }
  // wrong_abi, and any status value the switch does not list, end here.
  return err(Error{ErrorKind::other, std::string("the WebSocket module ") + module_file + " belongs to another build"});
}

Status<Error> Client::send_text(std::string_view text, std::chrono::milliseconds timeout) {
  // The first argument marks the frame kind: false for text here, true in send_binary.
  return impl_->session->send(false, text, timeout);
}

Status<Error> Client::send_binary(std::string_view bytes, std::chrono::milliseconds timeout) {
  return impl_->session->send(true, bytes, timeout);
}

Result<Message, Error> Client::receive(std::chrono::milliseconds timeout) { return impl_->session->receive(timeout); }

Status<Error> Client::close(std::uint16_t code, std::chrono::milliseconds timeout) {
  return impl_->session->close(code, timeout);
}

}  // namespace base::ws
