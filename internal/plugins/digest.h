// Digests of records: "sha256:" and the lowercase hex SHA-256 of bytes.
#pragma once

#include <string>
#include <string_view>

namespace vorn::plugins {

std::string SHA256Digest(std::string_view bytes);

}  // namespace vorn::plugins
