#include "internal/ids/ids.h"

#include <openssl/rand.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "internal/base/encoding.h"
#include "internal/base/platform.h"

namespace vorn::ids {
namespace {

constexpr size_t kRandomBytes = 10;  // 80 bits: exactly 16 base32 characters

void FillRandom(std::array<unsigned char, kRandomBytes>& buf) {
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) == 1) return;
  if (!base::SystemRandom(buf.data(), buf.size())) {
    // Without a secure random source no identifier can be trusted to be
    // unique; carrying on with a weak one would be worse than stopping.
    std::fputs("fatal: no secure random source for identifiers\n", stderr);
    std::abort();
  }
}

}  // namespace

std::string New(std::string_view prefix) {
  std::array<unsigned char, kRandomBytes> buf{};
  FillRandom(buf);
  std::string encoded = base::Base32Encode(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()),
                                           /*padded=*/false);
  for (char& c : encoded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string id(prefix);
  id += '_';
  id += encoded;
  return id;
}

}  // namespace vorn::ids
