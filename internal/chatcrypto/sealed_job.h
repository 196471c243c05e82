// Opening what the console seals for a paired machine: job starts, job
// records, images and commands, and the attachment identifiers they carry.
//
// Each opening works on a copy and either returns the fully opened record or
// an error, never something half opened. Every failure is OpeningError(),
// except an opened image list that fails the image checks ("decrypted image
// is invalid"). Everything here is a pure function of its arguments and the
// read-only key.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/chatcrypto/key.h"
#include "internal/protocol/job.h"

namespace vorn::chatcrypto {

// "job.start" with its prompt, title and images opened. The images must be
// exactly those the sealed prompt lists, in the same order.
base::Result<protocol::JobStart> OpenStart(const Key& key, const protocol::JobStart& start);

// The job with its prompt opened (prompt and instructions come from the inner
// message) and its title opened when there is one.
base::Result<protocol::Job> OpenJob(const Key& key, const protocol::Job& job);

// Sealed images opened and checked.
base::Result<std::vector<protocol::Image>> OpenImages(const Key& key, std::span<const protocol::Image> images);

// An opened "job.command" and what the command guard needs to judge it.
struct CommandProof {
  protocol::JobCommandFrame frame;
  // False only for an unsigned stop, which skips the command guard.
  bool is_signed = false;
  int64_t issued_at = 0;  // Unix milliseconds, as signed
  int64_t policy_version = 0;
  // The frame's own base_ahead when the sealed message did not carry it: no
  // signature covers it, so it was dropped (the caller logs that).
  std::string unsealed_base_ahead;
};

// Answers whether this runner accepted the start of job_id with an unsealed
// prompt (a job started before the machine was paired). The caller records
// that when it accepts such a start and keeps it for the job's life.
using StartedUnsealed = std::function<bool(std::string_view job_id)>;

// Opens "job.command". A "cancel" or "cleanup" without text, for a job whose
// prompt is not sealed and whose start this runner received unsealed
// (started_unsealed), is an unsigned stop: the frame is reduced to the job id
// and the command kind. Every other command must be signed: its text sealed
// for the job's current prompt sealing, with a message id; its job and
// images are opened and shown_image_ids is set from the sealed images. Its
// base_ahead is the one sealed in its message, whatever the frame says.
base::Result<CommandProof> OpenCommandProof(const Key& key, const protocol::JobCommandFrame& frame,
                                            const StartedUnsealed& started_unsealed);

// The policy version in the job's sealed prompt; 0 when it does not open.
int64_t PolicyVersion(const Key& key, const protocol::Job& job);

// prefix + "_" + 64 lower-case hex digits of SHA-256 of bytes.
std::string AttachmentID(std::string_view prefix, std::string_view bytes);
inline constexpr std::string_view kUploadPrefix = "upl";
inline constexpr std::string_view kArchivePrefix = "arc";
inline constexpr std::string_view kStoredImagePrefix = "mimg";

// The id under which an image of a command is shown: AttachmentID "mimg" of
// the job id, a zero byte and the image's sealed bytes.
std::string StoredImageID(std::string_view job_id, std::string_view sealed_bytes);

// The hex SHA-256 of each sealed image's bytes (its data decoded from
// base64), or OpeningError() when an image is not sealed.
base::Result<std::vector<std::string>> ImageDigests(std::span<const protocol::Image> images);

}  // namespace vorn::chatcrypto
