// The inner message of a sealed prompt or command text.
//
// The plaintext is "vorn-message:v1:" followed by a JSON object with "text"
// (required, at most 64 KiB), "instructions" (at most 8 KiB), "images" (the
// hex SHA-256 of each sealed image sent with it, in order) and
// "policy_version", and for a "publish" command the owner's "base_ahead". A
// plaintext without the prefix is the legacy form: all
// of it is the text. The runner only reads inner messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace vorn::chatcrypto {

inline constexpr std::string_view kMessagePrefix = "vorn-message:v1:";
inline constexpr size_t kMaxMessageText = 65536;
inline constexpr size_t kMaxMessageInstructions = 8192;

struct OpenedMessage {
  std::string text;
  std::string instructions;
  std::string base_ahead;  // "" when the message does not carry one
};

// The text and instructions of a plaintext, or OpeningError() when an inner
// message does not decode, lacks its text or exceeds a limit.
base::Result<OpenedMessage> OpenMessage(std::string_view plaintext);

// The image digests an inner message lists (none in the legacy form), or
// OpeningError() when it does not decode.
base::Result<std::vector<std::string>> MessageImages(std::string_view plaintext);

// The policy version of a prompt's plaintext: 0 for the legacy form, an
// undecodable message or a negative value.
int64_t PolicyVersionOf(std::string_view plaintext);

}  // namespace vorn::chatcrypto
