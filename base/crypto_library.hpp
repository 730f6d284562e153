#pragma once
// OpenSSL's crypto library, loaded on first use (base/loaded_library): the
// update check verifies signatures and the converted-copy names are
// digests, which an idle program never needs. A missing library fails the
// action that needed it, with a text naming it.
#include <openssl/evp.h>

#include "base/loaded_library.hpp"

namespace base::crypto {

#define QUELLON_CRYPTO_FUNCTIONS(X)                                                                        \
  X(EVP_Digest) X(EVP_sha256) X(EVP_blake2b512) X(EVP_DecodeBlock) X(EVP_EncodeBlock)                       \
  X(EVP_PKEY_new_raw_public_key) X(EVP_PKEY_free) X(EVP_MD_CTX_new) X(EVP_MD_CTX_free) X(EVP_DigestVerifyInit) \
  X(EVP_DigestVerify)

struct CryptoApi {
  QUELLON_LIBRARY_TABLE(QUELLON_CRYPTO_FUNCTIONS)
};

inline constexpr const char* crypto_library_file = "libcrypto.so.3";

inline Result<const CryptoApi*> crypto_library() { return loaded_library::table<CryptoApi>(crypto_library_file); }

}  // namespace base::crypto
