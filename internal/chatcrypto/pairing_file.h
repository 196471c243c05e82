// The pairing file, chat-encryption.json in the home folder: the recovery key
// in plain, with the runner id and console URL it was paired for.
//
// It is created once, by the pair command, with mode 0600, and never
// replaced by the runner; the runner reads it at every start.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/chatcrypto/key.h"

namespace vorn::chatcrypto {

inline constexpr size_t kMaxPairingFileBytes = 2048;

// Writes a new pairing file at path and returns the key id. The recovery key
// text is stored exactly as given once it parses. An existing file is never
// replaced: "could not create pairing file; an existing pairing cannot be
// replaced".
base::Result<std::string> SavePairing(const std::filesystem::path& path, std::string_view recovery,
                                      std::string_view runner_id, std::string_view server_url);

// The key of the pairing file at path; null when there is none (the machine
// is not paired). The file must be a private regular file of at most 2,048
// bytes, made for this runner id and console URL.
base::Result<KeyRef> LoadPairing(const std::filesystem::path& path, std::string_view runner_id,
                                 std::string_view server_url);

}  // namespace vorn::chatcrypto
