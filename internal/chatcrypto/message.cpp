/*
 * Reads the plaintext that comes out of a sealed prompt or command. The three public functions
 * share one decoding step with three outcomes: an error for a broken inner message, an empty
 * optional for the legacy form, and the decoded message. Each function then decides what the first
 * two mean for its own caller.
 */
#include "internal/chatcrypto/message.h"

#include <optional>

#include "internal/base/record.h"
#include "internal/chatcrypto/key.h"

namespace vorn::chatcrypto {

struct PrivateMessage {
  // Optional so that a missing text, which is refused, differs from an empty one, which is
  // allowed.
  std::optional<std::string> text;
  std::string instructions;
  std::vector<std::string> images;
  int64_t policy_version = 0;
  std::string base_ahead;
};
VORN_RECORD(PrivateMessage, ALWAYS(text), OMIT_EMPTY(instructions), OMIT_EMPTY(images), OMIT_EMPTY(policy_version),
            OMIT_EMPTY(base_ahead));

namespace {

// The decoded inner message; nullopt for the legacy form.
base::Result<std::optional<PrivateMessage>> Decode(std::string_view plaintext) {
  if (!plaintext.starts_with(kMessagePrefix)) return std::optional<PrivateMessage>();
  auto msg = base::FromJSON<PrivateMessage>(plaintext.substr(kMessagePrefix.size()));
  if (!msg) return base::Fail(OpeningError());
  return std::optional<PrivateMessage>(std::move(*msg));
}

}  // namespace

base::Result<OpenedMessage> OpenMessage(std::string_view plaintext) {
  auto msg = Decode(plaintext);
  if (!msg) return base::Fail(msg.error());
  if (!*msg) return OpenedMessage{std::string(plaintext), "", ""};
  PrivateMessage& m = **msg;
  if (!m.text || m.text->size() > kMaxMessageText || m.instructions.size() > kMaxMessageInstructions) {
    return base::Fail(OpeningError());
  }
  return OpenedMessage{std::move(*m.text), std::move(m.instructions), std::move(m.base_ahead)};
}

// The text and the size limits are not checked here; OpenMessage does that.
base::Result<std::vector<std::string>> MessageImages(std::string_view plaintext) {
  auto msg = Decode(plaintext);
  if (!msg) return base::Fail(msg.error());
  if (!*msg) return std::vector<std::string>();
  return std::move((*msg)->images);
}

int64_t PolicyVersionOf(std::string_view plaintext) {
  auto msg = Decode(plaintext);
  if (!msg || !*msg) return 0;
  // A version of 5 stays 5, and -3 becomes 0.
  return std::max<int64_t>(0, (*msg)->policy_version);
}

}  // namespace vorn::chatcrypto
