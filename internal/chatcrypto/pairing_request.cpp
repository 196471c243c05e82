/*
 * Makes a one-time P-256 key pair and code for a pairing and opens the answer a browser seals
 * against them. NewPairingRequest fills the runner id, private key, code and public key text
 * together, and Open later derives an AES key from the ECDH secret and the code, using all of
 * these. Open changes nothing in the request, so a failed attempt leaves it usable for another.
 * Whichever step refuses an answer, the caller gets the one PairingOpenError and cannot tell a
 * wrong code from a damaged answer.
 */
#include "internal/chatcrypto/pairing_request.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "internal/base/encoding.h"
#include "internal/chatcrypto/binding.h"
#include "internal/chatcrypto/cipher.h"
#include "internal/chatcrypto/key.h"

namespace vorn::chatcrypto {

// Owns the private key. Copies of a request share one Private through the shared_ptr, and the last
// to go frees the key; copying the struct by value would free the same key twice. Freeing null
// does nothing, which covers a failed key generation.
struct PairingRequest::Private {
  EVP_PKEY* pkey = nullptr;
  ~Private() { EVP_PKEY_free(pkey); }
};

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// One marker byte and two 32-byte coordinates: 1 + 32 + 32 = 65.
constexpr size_t kPointBytes = 65;

// OpenSSL keeps a per-thread error queue, so it is emptied here to keep this failure from showing
// up in a later, unrelated call.
base::Error KeyError(std::string_view what) {
  ERR_clear_error();
  return base::Errorf("pairing key: {}", what);
}

// A P-256 public key from its uncompressed encoding (0x04, X, Y); the
// library refuses points that are not on the curve.
Pkey PeerKey(std::string_view point) {
  // The size test comes first, so point[0] is never read from an empty string. It also refuses the
  // 33-byte compressed form.
  if (point.size() != kPointBytes || point[0] != 0x04) return nullptr;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  char group[] = "prime256v1";
  // The array borrows group and the bytes of point without copying them, so both must live until
  // the fromdata call returns. The size 0 makes OpenSSL measure the group name itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<char*>(point.data()), point.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* out = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &out, EVP_PKEY_PUBLIC_KEY, params) != 1) return nullptr;
  return Pkey(out);
}

base::Result<std::string> SharedSecret(EVP_PKEY* own, EVP_PKEY* peer) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
  size_t len = 0;
  // The derive call without a buffer only reports the length, which for P-256 is the 32-byte x
  // coordinate.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1 || len != 32) {
    return base::Fail(KeyError("ECDH failed"));
  }
  std::string secret(len, '\0');
  if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(secret.data()), &len) != 1) {
    return base::Fail(KeyError("ECDH failed"));
  }
  return secret;
}

}  // namespace

const base::Error& PairingOpenError() {
  static const base::Error err =
      base::Error::Sentinel("the pairing could not be opened; check the code and try again");
  return err;
}

// The parts are joined without separators. The label has 21 bytes and a code from
// NewPairingRequest has 10, so the key text starts at byte 31.
std::string PairingCheck(std::string_view code, std::string_view public_key) {
  std::string hashed(kPairingCheckLabel);
  hashed.append(code);
  hashed.append(public_key);
  return base::Base64Encode(Sha256(hashed).substr(0, 16));
}

base::Result<PairingRequest> NewPairingRequest(std::string_view runner_id) {
  if (runner_id.empty()) return base::Failf("link this machine before pairing encryption");
  auto priv = std::make_shared<PairingRequest::Private>();
  priv->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (priv->pkey == nullptr) return base::Fail(KeyError("could not make a P-256 key"));
  std::string point(kPointBytes, '\0');
  size_t len = 0;
  // The buffer fits the uncompressed form exactly, and checking both length and marker keeps any
  // other encoding from being offered to the browser.
  if (EVP_PKEY_get_octet_string_param(priv->pkey, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                      reinterpret_cast<unsigned char*>(point.data()), point.size(), &len) != 1 ||
      len != kPointBytes || point[0] != 0x04) {
    return base::Fail(KeyError("could not encode the public key"));
  }
  auto code = RandomBytes(kPairingCodeBytes);
  if (!code) return base::Fail(code.error());
  PairingRequest req;
  req.runner_id_ = std::string(runner_id);
  req.private_ = std::move(priv);
  req.code_ = std::move(*code);
  req.public_key_ = base::Base64Encode(point);
  return req;
}

std::string PairingRequest::Check() const { return PairingCheck(code_, public_key_); }

std::string PairingRequest::DisplayCode() const {
  // Ten bytes are 80 bits, so base32 at 5 bits a character gives 16 characters; three hyphens make
  // 19.
  const std::string text = base::Base32Encode(code_, /*padded=*/false);
  std::string out;
  for (size_t i = 0; i < text.size(); i += 4) {
    if (i > 0) out.push_back('-');
    out += text.substr(i, 4);
  }
  return out;
}

base::Result<std::string> PairingRequest::Open(std::string_view browser_public_key, std::string_view sealed) const {
  auto fail = [] { return base::Fail(PairingOpenError()); };
  auto point = StrictBase64Decode(browser_public_key);
  if (!point) return fail();
  Pkey peer = PeerKey(*point);
  if (!peer) return fail();
  auto secret = SharedSecret(private_->pkey, peer.get());
  if (!secret) return fail();
  auto answer = StrictBase64Decode(sealed);
  // The secret already exists here, so this early exit has to wipe it too. The exact size also
  // ensures that both substr calls below stay within the answer.
  if (!answer || answer->size() != kPairingAnswerBytes) {
    Wipe(*secret);
    return fail();
  }
  // Built from the key texts as exchanged, not from the decoded points, and used both in the key
  // derivation and in the AES-GCM opening.
  const std::string binding = PairingBinding(runner_id_, public_key_, browser_public_key);
  // The raw code bytes follow the secret, so a wrong code yields a different AES key and the
  // opening fails. The secret can be wiped at once because ikm holds its own copy, which is wiped
  // after the derivation.
  std::string ikm = *secret + code_;
  Wipe(*secret);
  auto aes = HkdfSha256(ikm, kSchemeLabel, binding, 32);
  Wipe(ikm);
  if (!aes) return fail();
  auto plain = AesGcmOpen(*aes, answer->substr(0, kNonceBytes), answer->substr(kNonceBytes), binding);
  Wipe(*aes);
  if (!plain || plain->size() != kKeyBytes) return fail();
  std::string text = base::Base64Encode(*plain);
  Wipe(*plain);
  return text;
}

}  // namespace vorn::chatcrypto
