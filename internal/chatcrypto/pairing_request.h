// One recovery-key pairing exchange, machine side.
//
// The machine makes a fresh P-256 key pair and a 10-byte one-time code. It
// offers its public key with a check value of the code (never the code
// itself) and shows the code to the owner, who types it in the browser. The
// browser answers with its own public key and the recovery key sealed under
// a key derived from the ECDH secret and the code, so neither the relay nor
// the console server can read it. A request serves one exchange and is never
// stored.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vorn::chatcrypto {

// The label hashed into the code check (21 characters, shared with the
// browser).
inline constexpr std::string_view kPairingCheckLabel = "machine-pair-check-v1";
inline constexpr size_t kPairingCodeBytes = 10;
// Nonce, ciphertext of the 32 key bytes, tag.
inline constexpr size_t kPairingAnswerBytes = 60;

// "the pairing could not be opened; check the code and try again"
const base::Error& PairingOpenError();

class PairingRequest {
 public:
  // The standard base64 of the uncompressed 65-byte public key (88 chars).
  const std::string& PublicKey() const { return public_key_; }
  // PairingCheck of this request's code and public key.
  std::string Check() const;
  // The code in base32 without filler, as four hyphen-joined groups of four.
  std::string DisplayCode() const;
  const std::string& runner_id() const { return runner_id_; }

  // The recovery key text (standard base64 of the 32 bytes) sealed in the
  // browser's answer, or PairingOpenError().
  base::Result<std::string> Open(std::string_view browser_public_key, std::string_view sealed) const;

  struct Private;

 private:
  friend base::Result<PairingRequest> NewPairingRequest(std::string_view runner_id);
  PairingRequest() = default;

  std::string runner_id_;
  std::shared_ptr<const Private> private_;
  std::string code_;
  std::string public_key_;
};

// A fresh request: a new key pair and code from the secure random source.
// An empty runner id fails with "link this machine before pairing
// encryption".
base::Result<PairingRequest> NewPairingRequest(std::string_view runner_id);

// The first 16 bytes of SHA-256 over the check label, the raw code bytes and
// the public key text, in standard base64 (24 characters).
std::string PairingCheck(std::string_view code, std::string_view public_key);

}  // namespace vorn::chatcrypto
