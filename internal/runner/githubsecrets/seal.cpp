// Sealing a value for GitHub: an anonymous sealed box (ephemeral X25519 key
// pair, XSalsa20-Poly1305, nonce from BLAKE2b of both public keys) for the
// destination's public key, so only GitHub can open it.
#include <sodium.h>

#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "internal/runner/githubsecrets/githubsecrets.h"

namespace vorn::githubsecrets {
namespace {

constexpr std::string_view kBadKey = "invalid GitHub secret encryption key";
constexpr std::string_view kSealFailed = "could not encrypt the GitHub secret";

}  // namespace

base::Result<std::string> EncryptedBody(std::string_view value, std::string_view key_json) {
  if (key_json.size() > kMaxKeyAnswer) return base::Failf("{}", kBadKey);
  const nlohmann::json doc = nlohmann::json::parse(key_json, nullptr, false);
  if (!doc.is_object()) return base::Failf("{}", kBadKey);
  const auto text = [&doc](const char* field) -> std::string {
    auto it = doc.find(field);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string key_id = text("key_id");
  if (key_id.empty()) return base::Failf("{}", kBadKey);
  auto key = base::Base64Decode(text("key"));
  if (!key || key->size() != crypto_box_PUBLICKEYBYTES) return base::Failf("{}", kBadKey);

  if (sodium_init() < 0) return base::Failf("{}", kSealFailed);
  std::string sealed(value.size() + crypto_box_SEALBYTES, '\0');
  if (crypto_box_seal(reinterpret_cast<unsigned char*>(sealed.data()),
                      reinterpret_cast<const unsigned char*>(value.data()), value.size(),
                      reinterpret_cast<const unsigned char*>(key->data())) != 0) {
    return base::Failf("{}", kSealFailed);
  }
  nlohmann::ordered_json body;
  body["encrypted_value"] = base::Base64Encode(sealed);
  body["key_id"] = key_id;
  return body.dump();
}

}  // namespace vorn::githubsecrets
