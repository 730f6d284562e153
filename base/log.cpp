#include "base/log.hpp"

#include <memory>
#include <mutex>
#include <utility>

namespace base::log {
namespace {

std::mutex receiver_mutex;
std::shared_ptr<const Receiver> current_receiver;

}  // namespace

void set_receiver(Receiver receiver) {
  std::shared_ptr<const Receiver> next;
  if (receiver) next = std::make_shared<const Receiver>(std::move(receiver));
  std::lock_guard lock(receiver_mutex);
  current_receiver = std::move(next);
}

void write(Level level, std::string_view text) {
  std::shared_ptr<const Receiver> receiver;
  {
    std::lock_guard lock(receiver_mutex);
    receiver = current_receiver;
  }
  // Called outside the lock, so a receiver may itself write records.
  if (receiver) (*receiver)(level, text);
}

}  // namespace base::log
