/*
 * Computes SHA-256 through OpenSSL and writes it as labelled hex. One-shot and piecewise hashing
 * share the digester, so equal bytes give equal text however they are split.
 */
#include "internal/plugins/digest.h"

#include <openssl/evp.h>

#include <array>

namespace vorn::plugins {
namespace {

std::string Text(const unsigned char* sum, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "sha256:";
  for (size_t i = 0; i < n; ++i) {
    // The high half goes first: the byte 0xA7 becomes a7.
    out += kHex[sum[i] >> 4];
    out += kHex[sum[i] & 0x0F];
  }
  return out;
}

}  // namespace

struct SHA256Digester::State {
  // The initializer of ctx runs before this body, so the context is already created here.
  State() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~State() { EVP_MD_CTX_free(ctx); }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
};

SHA256Digester::SHA256Digester() : state_(std::make_unique<State>()) {}
// Defaulted here, where State is complete, because unique_ptr needs the full type to delete it.
SHA256Digester::~SHA256Digester() = default;

void SHA256Digester::Update(std::string_view piece) { EVP_DigestUpdate(state_->ctx, piece.data(), piece.size()); }

std::string SHA256Digester::Digest() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> sum{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(state_->ctx, sum.data(), &n);
  return Text(sum.data(), n);
}

std::string SHA256Digest(std::string_view bytes) {
  SHA256Digester d;
  d.Update(bytes);
  return d.Digest();
}

}  // namespace vorn::plugins
