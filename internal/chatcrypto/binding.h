// Binding texts: what ties a sealed item to its one place.
//
// A binding text is a compact JSON array of strings: the scheme label, a
// kind label, then the item's identifying fields. The same bytes are the
// HKDF info of the item's key and the additional authenticated data of its
// cipher, so the console must build exactly the same bytes for the same
// parts. The labels are fixed texts shared with the console; changing any of
// them makes every sealed item unreadable.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "internal/protocol/job.h"

namespace vorn::chatcrypto {

// The scheme and its version: the HKDF salt of every key and the first
// element of every binding text.
inline constexpr std::string_view kSchemeLabel = "vorn-chat-v1";

// Kind labels, the second element of a binding text.
inline constexpr std::string_view kPromptLabel = "sealed-prompt-v1";
inline constexpr std::string_view kCommandLabel = "command-v1";
inline constexpr std::string_view kTitleLabel = "title";
inline constexpr std::string_view kEventLabel = "event";
inline constexpr std::string_view kDraftLabel = "draft";
inline constexpr std::string_view kSetupLabel = "setup";
inline constexpr std::string_view kControlLabel = "control";
inline constexpr std::string_view kProjectSecretLabel = "project-secret";
inline constexpr std::string_view kAttachmentLabel = "attachment";
inline constexpr std::string_view kPairingLabel = "machine-pairing-v1";
// The attachment kinds that follow kAttachmentLabel.
inline constexpr std::string_view kImageKind = "image";
inline constexpr std::string_view kArchiveKind = "archive";

// The binding text of the scheme label followed by parts, in order. Strings
// are escaped like JSON but without HTML escaping: `"` and `\` backslashed,
// \b \f \n \r \t short, other controls below U+0020 and U+2028/U+2029 as
// \u00xx / \u2028 / \u2029, each invalid UTF-8 byte as \ufffd.
std::string Binding(std::span<const std::string_view> parts);
std::string Binding(std::initializer_list<std::string_view> parts);

// How numbers and flags enter a binding.
std::string IntPart(int64_t v);
inline std::string_view FlagPart(bool v) { return v ? "true" : "false"; }

// The binding kinds.
std::string PromptBinding(const protocol::Job& job);
std::string CommandBinding(const protocol::Job& job, const protocol::JobCommand& command);
std::string TitleBinding(std::string_view job_id);
std::string EventBinding(std::string_view job_id, int64_t seq, std::string_view type);
std::string DraftBinding(std::string_view job_id, int64_t after_seq);
std::string SetupBinding(std::string_view runner_id);
std::string ControlBinding(std::string_view runner_id, std::string_view task_id);
std::string ProjectSecretBinding(std::string_view project, std::string_view name);
std::string ImageBinding();
std::string ArchiveBinding();
std::string PairingBinding(std::string_view runner_id, std::string_view machine_public_key,
                           std::string_view browser_public_key);

// The sealing of a job's prompt that a command is tied to: the nonce field
// of the prompt's sealed text, or "" when the prompt is not a well-formed
// sealed text.
std::string PolicyID(std::string_view prompt);

}  // namespace vorn::chatcrypto
