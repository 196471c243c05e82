// The cryptographic building blocks of chat encryption, all from OpenSSL:
// SHA-256, the secure random source, HKDF-SHA-256, AES-256-GCM and strict
// base64. Nothing here knows about keys, bindings or sealed texts; key.h and
// pairing_request.h put them together.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vorn::chatcrypto {

inline constexpr size_t kNonceBytes = 12;
inline constexpr size_t kTagBytes = 16;

// The 32-byte SHA-256 digest of data.
std::string Sha256(std::string_view data);

// n bytes from the secure random source; its failure is returned.
base::Result<std::string> RandomBytes(size_t n);

// HKDF-SHA-256 (RFC 5869) of ikm with salt and info, `length` bytes long.
base::Result<std::string> HkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                                     size_t length);

// AES-256-GCM with a 12-byte nonce: the ciphertext followed by the 16-byte
// tag. key must be 32 bytes.
base::Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                                     std::string_view aad);
// The plaintext, or an error when the tag does not match (or the sizes are
// wrong).
base::Result<std::string> AesGcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                                     std::string_view aad);

// Standard base64 with "=" filler, strictly: no line breaks, and the unused
// low bits of the last character must be zero, so every byte string has
// exactly one accepted text.
base::Result<std::string> StrictBase64Decode(std::string_view text);

// Overwrites s with zeros before it is released (keys, shared secrets).
void Wipe(std::string& s);

}  // namespace vorn::chatcrypto
