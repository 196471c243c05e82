// The chat key of a paired machine and the sealed text form.
//
// A machine paired for end-to-end encryption holds the owner's recovery key:
// 32 random bytes, written as 44 characters of standard base64. Everything
// the console seals for the machine, and everything the machine seals back,
// is a sealed text:
//
//   vorn-e2ee:v1:<key id>:<base64 of the 12-byte nonce>:<base64 of ciphertext and tag>
//
// made with AES-256-GCM under a key derived per binding text (binding.h): the
// binding is both the HKDF info and the additional authenticated data, so a
// sealed text opens only in the one place it was made for.
//
// An absent key (a null KeyRef) stands for a machine that is not paired.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace vorn::chatcrypto {

// Marks a text as sealed, whatever its version.
inline constexpr std::string_view kSealedMarker = "vorn-e2ee:";
// The prefix of the sealed text format made and read here.
inline constexpr std::string_view kSealedPrefix = "vorn-e2ee:v1:";
inline constexpr size_t kKeyBytes = 32;

// The one error every failure to open sealed content gives, whatever failed:
// "chat could not be decrypted; pair this device with the original recovery
// key". Recognise it with base::Is.
const base::Error& OpeningError();

class Key {
 public:
  Key(const Key&) = default;
  Key& operator=(const Key&) = default;
  ~Key();

  // The key id: lower-case hex of the first 16 bytes of SHA-256 of the key
  // bytes (32 characters).
  const std::string& ID() const { return id_; }

  // Seals plaintext for binding; each call draws a fresh random nonce. Only a
  // failing random source makes it fail.
  base::Result<std::string> Seal(std::string_view plaintext, std::string_view binding) const;
  // The plaintext of a sealed text made with this key for binding, or
  // OpeningError().
  base::Result<std::string> Open(std::string_view sealed, std::string_view binding) const;

 private:
  friend base::Result<Key> Parse(std::string_view text);
  explicit Key(std::string root);

  std::string root_;
  std::string id_;
};

using KeyRef = std::shared_ptr<const Key>;

// Reads a recovery key text: white space around it is ignored; the rest must
// be strict standard base64 of exactly 32 bytes, else "recovery key must
// encode exactly 32 random bytes".
base::Result<Key> Parse(std::string_view text);

// The key id of key; empty for an absent key.
std::string ID(const Key* key);

// The fields of a well-formed sealed text.
struct SealedText {
  std::string key_id;      // as written (hex, either case)
  std::string nonce_text;  // the base64 field of the nonce
  std::string nonce;       // 12 bytes
  std::string ciphertext;  // ciphertext and tag, at least 16 bytes
};
// The fields of text when it is a well-formed sealed text of this version.
std::optional<SealedText> ParseSealedText(std::string_view text);

// Checks the shape of a sealed text without a key: the key id as written and
// whether the text is well-formed.
std::pair<std::string, bool> EnvelopeKeyID(std::string_view text);

// Whether text is marked as sealed (any version).
bool IsEncrypted(std::string_view text);

}  // namespace vorn::chatcrypto
