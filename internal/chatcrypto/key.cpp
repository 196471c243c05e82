/*
 * Turns recovery key text into a Key and uses it to seal and open chat text. Seal and Open both
 * derive an AES key from the root and the binding, use it once and wipe it. Opening first checks
 * the shape of the text, then compares the key id, and leaves the last word to the GCM tag. Each
 * failure on that path comes out as OpeningError(), so a caller cannot tell which step refused.
 */
#include "internal/chatcrypto/key.h"

#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/strings.h"
#include "internal/chatcrypto/binding.h"
#include "internal/chatcrypto/cipher.h"

namespace vorn::chatcrypto {
namespace {

bool IsHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Empty fields are kept: "a::b" gives "a", "" and "b". The result has one field more than there
// are colons, which lets the caller refuse extra or absent fields by count.
std::vector<std::string_view> SplitColons(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find(':');
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// The AES key of one binding: HKDF-SHA-256 of the root with the scheme label
// as salt and the binding as info. Derived afresh every time, never cached.
base::Result<std::string> BindingKey(std::string_view root, std::string_view binding) {
  return HkdfSha256(root, kSchemeLabel, binding, 32);
}

}  // namespace

const base::Error& OpeningError() {
  static const base::Error err =
      base::Error::Sentinel("chat could not be decrypted; pair this device with the original recovery key");
  return err;
}

// root_ is declared before id_, so it is already filled when id_ hashes it; swapping the two
// fields would hash an unset string.
Key::Key(std::string root) : root_(std::move(root)), id_(base::HexEncode(Sha256(root_).substr(0, 16))) {}

Key::~Key() { Wipe(root_); }

base::Result<Key> Parse(std::string_view text) {
  auto bytes = StrictBase64Decode(base::TrimSpace(text));
  if (!bytes || bytes->size() != kKeyBytes) {
    if (bytes) Wipe(*bytes);
    return base::Failf("recovery key must encode exactly 32 random bytes");
  }
  Key key(std::move(*bytes));
  return key;
}

std::string ID(const Key* key) { return key == nullptr ? std::string() : key->ID(); }

base::Result<std::string> Key::Seal(std::string_view plaintext, std::string_view binding) const {
  auto aes = BindingKey(root_, binding);
  if (!aes) return base::Fail(aes.error());
  auto nonce = RandomBytes(kNonceBytes);
  if (!nonce) {
    Wipe(*aes);
    return base::Fail(nonce.error());
  }
  auto sealed = AesGcmSeal(*aes, *nonce, plaintext, binding);
  Wipe(*aes);
  if (!sealed) return base::Fail(sealed.error());
  return std::string(kSealedPrefix) + id_ + ":" + base::Base64Encode(*nonce) + ":" + base::Base64Encode(*sealed);
}

base::Result<std::string> Key::Open(std::string_view sealed, std::string_view binding) const {
  auto parts = ParseSealedText(sealed);
  // The comparison is exact and id_ is lower-case hex, so an upper-case id passes ParseSealedText
  // but is refused here.
  if (!parts || parts->key_id != id_) return base::Fail(OpeningError());
  auto aes = BindingKey(root_, binding);
  if (!aes) return base::Fail(OpeningError());
  auto plain = AesGcmOpen(*aes, parts->nonce, parts->ciphertext, binding);
  // Wiped before the result is looked at, so both outcomes clear the derived key.
  Wipe(*aes);
  if (!plain) return base::Fail(OpeningError());
  return plain;
}

std::optional<SealedText> ParseSealedText(std::string_view text) {
  if (!text.starts_with(kSealedPrefix)) return std::nullopt;
  auto fields = SplitColons(text.substr(kSealedPrefix.size()));
  if (fields.size() != 3) return std::nullopt;
  if (fields[0].size() != 32 || !IsHex(fields[0])) return std::nullopt;
  auto nonce = StrictBase64Decode(fields[1]);
  if (!nonce || nonce->size() != kNonceBytes) return std::nullopt;
  auto ciphertext = StrictBase64Decode(fields[2]);
  // Exactly 16 bytes is valid: that is the tag alone, from an empty plaintext.
  if (!ciphertext || ciphertext->size() < kTagBytes) return std::nullopt;
  return SealedText{std::string(fields[0]), std::string(fields[1]), std::move(*nonce), std::move(*ciphertext)};
}

std::pair<std::string, bool> EnvelopeKeyID(std::string_view text) {
  auto parts = ParseSealedText(text);
  if (!parts) return {"", false};
  return {parts->key_id, true};
}

bool IsEncrypted(std::string_view text) { return text.starts_with(kSealedMarker); }

}  // namespace vorn::chatcrypto
