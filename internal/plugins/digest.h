// Digests of records: "sha256:" and the lowercase hex SHA-256 of bytes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace vorn::plugins {

std::string SHA256Digest(std::string_view bytes);

// The same digest over bytes that arrive in pieces.
class SHA256Digester {
 public:
  SHA256Digester();
  ~SHA256Digester();
  SHA256Digester(const SHA256Digester&) = delete;
  SHA256Digester& operator=(const SHA256Digester&) = delete;

  // Adds the next piece.
  void Update(std::string_view piece);
  // The digest of every piece added; the digester is spent afterwards.
  std::string Digest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vorn::plugins
