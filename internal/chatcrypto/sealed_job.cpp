/*
 * Opens the sealed jobs, start frames and commands a runner receives, and computes the digests and
 * ids of their images. OpenStart and OpenCommandProof share one path: open the sealed text under
 * its binding, compare the images sent with the digests listed in it, then open the images and
 * split the text into its parts. The opening functions return new values and leave their input as
 * received. The first failure ends the work, so a partly opened result is never returned.
 */
#include "internal/chatcrypto/sealed_job.h"

#include <algorithm>

#include "internal/base/encoding.h"
#include "internal/base/record.h"
#include "internal/chatcrypto/binding.h"
#include "internal/chatcrypto/cipher.h"
#include "internal/chatcrypto/message.h"

namespace vorn::chatcrypto {
namespace {

// The sealed bytes of an image: its data decoded from base64.
base::Result<std::string> SealedBytes(const protocol::Image& image) {
  // An image not marked as sealed is refused outright, so a plain one cannot travel along with a
  // sealed message.
  if (image.media_type != protocol::kEncryptedMediaType) return base::Fail(OpeningError());
  auto bytes = StrictBase64Decode(image.data);
  if (!bytes) return base::Fail(OpeningError());
  return bytes;
}

// The images sent must be the ones the sealed plaintext lists, in order; a
// legacy plaintext admits none.
base::Status CheckMessageImages(std::string_view plaintext, std::span<const protocol::Image> images) {
  auto listed = MessageImages(plaintext);
  if (!listed) return base::Fail(listed.error());
  auto digests = ImageDigests(images);
  if (!digests) return base::Fail(digests.error());
  // Vectors are equal only with the same length and order, so a missing, extra, repeated or
  // swapped image is refused. The digests cover the sealed bytes, so this can run before any image
  // is opened.
  if (*listed != *digests) return base::Fail(OpeningError());
  return base::Ok();
}

// The only kinds OpenCommandProof may accept without a seal. Adding one here widens what the relay
// can ask for in plain text.
bool IsUnsignedStopKind(std::string_view kind) {
  return kind == protocol::kCommandCancel || kind == protocol::kCommandCleanup;
}

}  // namespace

std::string AttachmentID(std::string_view prefix, std::string_view bytes) {
  return std::string(prefix) + "_" + base::HexEncode(Sha256(bytes));
}

std::string StoredImageID(std::string_view job_id, std::string_view sealed_bytes) {
  std::string hashed(job_id);
  // The zero byte marks where the job id ends. Without it, job "ab" with bytes "c" and job "a"
  // with bytes "bc" would get the same id.
  hashed.push_back('\0');
  hashed.append(sealed_bytes);
  return AttachmentID(kStoredImagePrefix, hashed);
}

base::Result<std::vector<std::string>> ImageDigests(std::span<const protocol::Image> images) {
  std::vector<std::string> out;
  for (const auto& image : images) {
    auto bytes = SealedBytes(image);
    if (!bytes) return base::Fail(bytes.error());
    out.push_back(base::HexEncode(Sha256(*bytes)));
  }
  return out;
}

base::Result<std::vector<protocol::Image>> OpenImages(const Key& key, std::span<const protocol::Image> images) {
  std::vector<protocol::Image> opened;
  // One binding serves all images and names neither job nor message, so opening an image does not
  // prove where it belongs. That proof is the digest list, which is why both callers run
  // CheckMessageImages first.
  const std::string binding = ImageBinding();
  for (const auto& image : images) {
    auto sealed = SealedBytes(image);
    if (!sealed) return base::Fail(sealed.error());
    auto plain = key.Open(*sealed, binding);
    if (!plain) return base::Fail(plain.error());
    auto record = base::FromJSON<protocol::Image>(*plain);
    if (!record) return base::Fail(OpeningError());
    opened.push_back(std::move(*record));
  }
  // The wire check admits the sealed type; an opened image must be a real one.
  const bool still_sealed = std::ranges::any_of(
      opened, [](const protocol::Image& image) { return image.media_type == protocol::kEncryptedMediaType; });
  if (still_sealed || !protocol::ValidateImages(opened)) return base::Failf("decrypted image is invalid");
  return opened;
}

base::Result<protocol::Job> OpenJob(const Key& key, const protocol::Job& job) {
  auto plain = key.Open(job.prompt, PromptBinding(job));
  if (!plain) return base::Fail(plain.error());
  auto message = OpenMessage(*plain);
  if (!message) return base::Fail(message.error());
  protocol::Job opened = job;
  opened.prompt = std::move(message->text);
  opened.instructions = std::move(message->instructions);
  // An empty title means there is nothing to open. One that is present must open, or the whole job
  // fails.
  if (!job.title.empty()) {
    auto title = key.Open(job.title, TitleBinding(job.id));
    if (!title) return base::Fail(title.error());
    opened.title = std::move(*title);
  }
  return opened;
}

base::Result<protocol::JobStart> OpenStart(const Key& key, const protocol::JobStart& start) {
  auto plain = key.Open(start.job.prompt, PromptBinding(start.job));
  if (!plain) return base::Fail(plain.error());
  // The prompt is opened here and again in OpenJob, because OpenJob returns only the split message
  // and this check needs the full plaintext.
  if (auto st = CheckMessageImages(*plain, start.images); !st) return base::Fail(st.error());
  auto job = OpenJob(key, start.job);
  if (!job) return base::Fail(job.error());
  auto images = OpenImages(key, start.images);
  if (!images) return base::Fail(images.error());
  protocol::JobStart opened = start;
  opened.job = std::move(*job);
  opened.images = std::move(*images);
  return opened;
}

// A prompt that does not open gives 0, not an error. OpenCommandProof calls OpenJob soon
// afterwards, and that reports the failure.
int64_t PolicyVersion(const Key& key, const protocol::Job& job) {
  auto plain = key.Open(job.prompt, PromptBinding(job));
  return plain ? PolicyVersionOf(*plain) : 0;
}

// Gives either an unsigned stop or a fully opened command. A frame that misses any condition of
// the first path, including when started_unsealed is empty, takes the second, where the job and
// the command text must open under the key.
base::Result<CommandProof> OpenCommandProof(const Key& key, const protocol::JobCommandFrame& frame,
                                            const StartedUnsealed& started_unsealed) {
  const protocol::Job& job = frame.job;
  const protocol::JobCommand& command = frame.command;
  // A plain stop is only believed for a job this runner itself started from
  // a plain prompt: the relay can put any plain prompt into a frame, so the
  // frame's own job record proves nothing.
  if (!IsEncrypted(job.prompt) && command.text.empty() && IsUnsignedStopKind(command.kind) && started_unsealed &&
      started_unsealed(job.id)) {
    // Filled field by field instead of copying the frame, so anything else the relay put in it,
    // such as images or instructions, is dropped. Only the signed path sets is_signed to true.
    CommandProof proof;
    proof.frame.job.id = job.id;
    proof.frame.command.kind = command.kind;
    proof.frame.next_seq = frame.next_seq;
    proof.frame.command_id = frame.command_id;
    proof.frame.trace_id = frame.trace_id;
    return proof;
  }

  CommandProof proof;
  proof.is_signed = true;
  proof.policy_version = PolicyVersion(key, job);
  proof.issued_at = command.issued_at;
  auto opened_job = OpenJob(key, job);
  if (!opened_job) return base::Fail(opened_job.error());
  // Refused before the command text is opened, so a missing message id fails even when the rest is
  // properly sealed.
  if (command.message_id.empty()) return base::Fail(OpeningError());
  auto plain = key.Open(command.text, CommandBinding(job, command));
  if (!plain) return base::Fail(plain.error());
  if (auto st = CheckMessageImages(*plain, command.images); !st) return base::Fail(st.error());
  auto images = OpenImages(key, command.images);
  if (!images) return base::Fail(images.error());
  auto message = OpenMessage(*plain);
  if (!message) return base::Fail(message.error());

  std::vector<std::string> shown;
  for (const auto& image : command.images) {
    auto sealed = SealedBytes(image);
    if (!sealed) return base::Fail(sealed.error());
    // Computed from the sealed bytes, in the order of command.images, so each id matches the
    // opened image at the same index.
    shown.push_back(StoredImageID(job.id, *sealed));
  }
  // The whole frame is copied first and then overwritten piece by piece; copying it later would
  // bring the sealed values back.
  proof.frame = frame;
  proof.frame.job = std::move(*opened_job);
  proof.frame.command.images = std::move(*images);
  proof.frame.command.shown_image_ids = std::move(shown);
  proof.frame.command.text = std::move(message->text);
  proof.frame.command.instructions = std::move(message->instructions);
  // Pushing the owner's own trunk is the owner's choice alone: only a sealed
  // base_ahead counts.
  if (!command.base_ahead.empty() && command.base_ahead != message->base_ahead) {
    // Records a plain value that the sealed text does not back. If the frame says "x" and the
    // sealed value is empty, "x" is kept here and the frame ends up with the empty value.
    proof.unsealed_base_ahead = command.base_ahead;
  }
  // Comes after the comparison above because it moves the value out. It also replaces the plain
  // value copied with the frame, even when the sealed one is empty.
  proof.frame.command.base_ahead = std::move(message->base_ahead);
  return proof;
}

}  // namespace vorn::chatcrypto
