/*
 * Creates a throw-away Ed25519 key with OpenSSL and lays out public keys and signatures in
 * minisign's text form. Each blob is a two-letter algorithm tag, the 8-byte key id, then the key
 * or signature, encoded by base64_encode. sign() adds a global signature over the signature and
 * the trusted comment.
 */
#include "tests/standins/minisign_signer.hpp"

#include <array>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "shell/updater.hpp"

namespace shell::updater {

// EVP_EncodeBlock writes 4 characters per 3 bytes, rounding up, plus a NUL. For example, 10 bytes
// need a 17-byte buffer, which is then cut to the 16 characters returned.
std::string base64_encode(std::string_view bytes) {
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace shell::updater

namespace standins {

struct MinisignSigner::Key {
  EVP_PKEY* pkey = nullptr;
  std::array<unsigned char, 8> id{};
  ~Key() { EVP_PKEY_free(pkey); }
};

namespace {

// Ed25519 signs in one shot, so no digest is named. Anything but a 64-byte signature throws, after
// the context is freed.
std::string ed25519_sign(EVP_PKEY* pkey, std::string_view message) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok || len != 64) throw std::runtime_error("Ed25519 signing failed");
  return sig;
}

std::string blake2b512(std::string_view message) {
  std::string digest(EVP_MAX_MD_SIZE, '\0');
  unsigned int n = 0;
  EVP_Digest(message.data(), message.size(), reinterpret_cast<unsigned char*>(digest.data()), &n, EVP_blake2b512(),
             nullptr);
  digest.resize(n);
  return digest;
}

}  // namespace

// If this throws, key_ is already constructed, so its destructor frees any key that was made.
MinisignSigner::MinisignSigner() : key_(std::make_unique<Key>()) {
  key_->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!key_->pkey || RAND_bytes(key_->id.data(), static_cast<int>(key_->id.size())) != 1)
    throw std::runtime_error("Ed25519 key generation failed");
}

// Defined here because unique_ptr needs Key to be a complete type where it is destroyed.
MinisignSigner::~MinisignSigner() = default;

std::string MinisignSigner::public_key_config() const {
  std::array<unsigned char, 32> raw{};
  std::size_t len = raw.size();
  EVP_PKEY_get_raw_public_key(key_->pkey, raw.data(), &len);
  // "Ed", the key id and the 32-byte public key make 42 bytes. The two-line text holding its
  // Base64 is encoded once more.
  std::string blob = "Ed";
  blob.append(reinterpret_cast<const char*>(key_->id.data()), key_->id.size());
  blob.append(reinterpret_cast<const char*>(raw.data()), raw.size());
  std::string text = "untrusted comment: minisign public key 0123456789ABCDEF\n" +
                     shell::updater::base64_encode(blob) + "\n";
  return shell::updater::base64_encode(text);
}

std::string MinisignSigner::sign(std::string_view message, bool prehashed, std::string_view trusted_comment) const {
  std::string signature = prehashed ? ed25519_sign(key_->pkey, blake2b512(message)) : ed25519_sign(key_->pkey, message);
  // "ED" marks a signature over the BLAKE2b-512 digest, "Ed" one over the message itself.
  std::string blob = prehashed ? "ED" : "Ed";
  blob.append(reinterpret_cast<const char*>(key_->id.data()), key_->id.size());
  blob += signature;
  // Covers the signature bytes followed by the trusted comment, so changing the comment
  // invalidates it.
  std::string global = ed25519_sign(key_->pkey, signature + std::string(trusted_comment));
  return "untrusted comment: signature from minisign secret key\n" + shell::updater::base64_encode(blob) +
         "\ntrusted comment: " + std::string(trusted_comment) + "\n" + shell::updater::base64_encode(global) + "\n";
}

}  // namespace standins
