#pragma once
// A throw-away minisign key for tests: signs like `minisign -S` so the
// updater's checks run against real signatures made with a key that exists
// only for the test's duration.
#include <memory>
#include <string>
#include <string_view>

namespace standins {

class MinisignSigner {
 public:
  MinisignSigner();  // a fresh Ed25519 key with a random key id
  ~MinisignSigner();
  MinisignSigner(const MinisignSigner&) = delete;
  MinisignSigner& operator=(const MinisignSigner&) = delete;

  // The updater's configured form: Base64 of the two-line public key text.
  std::string public_key_config() const;
  // The four-line signature text. `prehashed` signs the BLAKE2b-512 digest
  // (minisign's default), otherwise the message itself.
  std::string sign(std::string_view message, bool prehashed = true,
                   std::string_view trusted_comment = "timestamp:1765700000\tfile:quellon") const;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
};

}  // namespace standins

namespace shell::updater {
// Base64 with padding, the encoding the updater's keys and signatures use.
std::string base64_encode(std::string_view bytes);
}  // namespace shell::updater
