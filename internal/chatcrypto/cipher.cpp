/*
 * Wraps OpenSSL's digest, random, KDF and cipher functions in calls that take string views and
 * return owned strings. Sealing and opening both start from GcmContext, then feed the additional
 * data, then the body, and settle the tag last, an order GCM requires. Contexts are held in
 * unique_ptr, so early error returns free them too. OpenSSL failures are reported through
 * OpenSSLError, except a tag mismatch, which gets a fixed message.
 */
#include "internal/chatcrypto/cipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <memory>

#include "internal/base/encoding.h"

namespace vorn::chatcrypto {
namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* k) const { EVP_KDF_CTX_free(k); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The newest OpenSSL error as text, for failures that are not the caller's.
base::Error OpenSSLError(std::string_view what) {
  // ERR_get_error takes the oldest entry of this thread's error queue. Clearing the rest keeps a
  // later, unrelated failure from reporting it.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return base::Errorf("{} failed", what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return base::Errorf("{}: {}", what, buf);
}

unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// A GCM context keyed with key and nonce, for sealing or opening.
base::Result<CipherCtx> GcmContext(std::string_view key, std::string_view nonce, bool seal) {
  // The init calls below take bare pointers and read 32 key bytes and 12 nonce bytes, so the sizes
  // must be checked first. 12 is also GCM's default nonce length in OpenSSL, so no call to set it
  // is needed.
  if (key.size() != 32 || nonce.size() != kNonceBytes) return base::Failf("AES-256-GCM: wrong key or nonce size");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return base::Fail(OpenSSLError("AES-256-GCM"));
  int ok = seal ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(key), U(nonce))
                : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(key), U(nonce));
  if (ok != 1) return base::Fail(OpenSSLError("AES-256-GCM"));
  return ctx;
}

}  // namespace

std::string Sha256(std::string_view data) {
  std::string out(32, '\0');
  unsigned int len = 0;
  // SHA-256 of a memory buffer cannot fail short of the library missing it.
  EVP_Digest(data.data(), data.size(), U(out), &len, EVP_sha256(), nullptr);
  return out;
}

base::Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(U(out), static_cast<int>(n)) != 1) return base::Fail(OpenSSLError("secure random source"));
  return out;
}

base::Result<std::string> HkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                                     size_t length) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return base::Fail(OpenSSLError("HKDF"));
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return base::Fail(OpenSSLError("HKDF"));
  char digest[] = "SHA256";
  // The parameters only point at digest, ikm, salt and info, which must therefore outlive the
  // derive call. The const_casts serve the constructors' signatures. With no mode given, HKDF runs
  // both its extract and its expand step.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  std::string out(length, '\0');
  // HKDF with SHA-256 yields at most 255 * 32 = 8160 bytes; a longer request fails here.
  if (EVP_KDF_derive(ctx.get(), U(out), out.size(), params) != 1) return base::Fail(OpenSSLError("HKDF"));
  return out;
}

base::Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                                     std::string_view aad) {
  auto ctx = GcmContext(key, nonce, true);
  if (!ctx) return base::Fail(ctx.error());
  int len = 0;
  // A null output buffer marks the input as additional data, which is authenticated but not
  // encrypted and must precede the plaintext.
  if (!aad.empty() && EVP_EncryptUpdate(ctx->get(), nullptr, &len, U(aad), static_cast<int>(aad.size())) != 1) {
    return base::Fail(OpenSSLError("AES-256-GCM"));
  }
  std::string out(plaintext.size() + kTagBytes, '\0');
  int written = 0;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx->get(), U(out), &written, U(plaintext), static_cast<int>(plaintext.size())) != 1) {
    return base::Fail(OpenSSLError("AES-256-GCM"));
  }
  // The tag exists only once Final has run; Final itself adds no bytes in GCM. A 5-byte plaintext
  // gives 5 + 16 = 21 bytes, and an empty one gives just the tag.
  if (EVP_EncryptFinal_ex(ctx->get(), U(out) + written, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, U(out) + plaintext.size()) != 1) {
    return base::Fail(OpenSSLError("AES-256-GCM"));
  }
  return out;
}

base::Result<std::string> AesGcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                                     std::string_view aad) {
  // Without this check the subtraction below would wrap around. Exactly 16 bytes is allowed and
  // means an empty plaintext.
  if (sealed.size() < kTagBytes) return base::Failf("AES-256-GCM: sealed data too short");
  auto ctx = GcmContext(key, nonce, false);
  if (!ctx) return base::Fail(ctx.error());
  const std::string_view body = sealed.substr(0, sealed.size() - kTagBytes);
  std::string tag(sealed.substr(body.size()));
  int len = 0;
  if (!aad.empty() && EVP_DecryptUpdate(ctx->get(), nullptr, &len, U(aad), static_cast<int>(aad.size())) != 1) {
    return base::Fail(OpenSSLError("AES-256-GCM"));
  }
  std::string out(body.size(), '\0');
  int written = 0;
  if (!body.empty() && EVP_DecryptUpdate(ctx->get(), U(out), &written, U(body), static_cast<int>(body.size())) != 1) {
    return base::Fail(OpenSSLError("AES-256-GCM"));
  }
  // The tag has to be set before Final, which compares it. Until then the bytes in out are
  // unauthenticated, so a mismatch wipes them and returns no plaintext. The error queue is cleared
  // so that this failure does not surface in a later OpenSSLError.
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx->get(), U(out) + written, &len) != 1) {
    ERR_clear_error();
    Wipe(out);
    return base::Failf("AES-256-GCM: message authentication failed");
  }
  return out;
}

base::Result<std::string> StrictBase64Decode(std::string_view text) {
  if (text.find_first_of("\r\n") != std::string_view::npos) return base::Failf("illegal base64 data: line break");
  auto bytes = base::Base64Decode(text, base::kStdBase64);
  if (!bytes) return bytes;
  // Only the canonical text of the bytes is accepted: this refuses non-zero
  // leftover bits in the last character.
  if (base::Base64Encode(*bytes, base::kStdBase64) != text) return base::Failf("illegal base64 data: leftover bits");
  return bytes;
}

void Wipe(std::string& s) {
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to
  // be freed.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

}  // namespace vorn::chatcrypto
