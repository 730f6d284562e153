/*
 * Hands out one shared sound-server connection under a mutex, reconnecting when none exists or it
 * has disconnected; a failed connect stores nullptr, so the next call tries again.
 */
#include "capture_helper/audio_client.hpp"

#include <mutex>

namespace audiotap {

std::shared_ptr<platform::audio::PulseClient> audioClient() {
  static std::mutex mutex;
  static std::shared_ptr<platform::audio::PulseClient> client;
  std::lock_guard lock(mutex);
  if (client && client->connected()) return client;
  auto fresh = platform::audio::PulseClient::connect("audiotap");
  client = fresh ? *fresh : nullptr;
  return client;
}

}  // namespace audiotap
