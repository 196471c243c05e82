// The console's and the browser's side of chat encryption, for tests only:
// seals what the console sends to a paired machine and opens what the machine
// sends back, so that tests run both ways through the runner's code.
//
// The peer builds its binding texts and the browser's pairing answer on its
// own (its own copies of the labels, its own JSON encoder, its own ECDH), so
// that a mistake on the runner's side does not cancel out against the same
// mistake here. Only the sealed text format itself (chatcrypto::Key) is
// shared.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/chatcrypto/control.h"
#include "internal/chatcrypto/key.h"
#include "internal/protocol/events.h"
#include "internal/protocol/job.h"
#include "internal/protocol/setup.h"

namespace vorn::testpeer {

// The console's binding text of label and parts.
std::string ConsoleBinding(std::string_view label, const std::vector<std::string>& parts);

class ConsolePeer {
 public:
  // A peer holding a fresh random recovery key.
  ConsolePeer();
  // A peer holding the recovery key of this text.
  explicit ConsolePeer(std::string recovery);

  const std::string& recovery() const { return recovery_; }
  const chatcrypto::Key& key() const { return key_; }

  // An image as the console uploads it: its record sealed with the image
  // binding, the sealed text's bytes in base64, type "application/vnd.vorn.encrypted".
  protocol::Image SealImage(const protocol::Image& plain) const;
  // The inner message of a prompt or command text listing the sealed images.
  static std::string Message(std::string_view text, std::string_view instructions,
                             std::span<const protocol::Image> sealed_images, int64_t policy_version = 0,
                             std::string_view base_ahead = "");

  // The job with its prompt (an inner message with policy_version) and its
  // title sealed.
  protocol::Job SealJob(const protocol::Job& plain, std::span<const protocol::Image> sealed_images = {},
                        int64_t policy_version = 0) const;
  // "job.start" with the job sealed and the images sealed and listed.
  protocol::JobStart SealStart(const protocol::Job& plain, const std::vector<protocol::Image>& images,
                               int64_t policy_version = 0) const;
  // A signed "job.command" for a job whose record carries a sealed prompt;
  // its base_ahead is sealed in its message (and also left in the clear).
  protocol::JobCommandFrame SealCommand(const protocol::Job& sealed_job, const protocol::JobCommand& plain,
                                        const std::vector<protocol::Image>& images = {}) const;
  // The sealed text of a machine control.
  std::string SealControl(std::string_view runner_id, std::string_view task_id,
                          const chatcrypto::Control& control) const;
  // A project secret value, sealed.
  std::string SealSecret(std::string_view project, std::string_view name, std::string_view value) const;
  // A ZIP attachment as the relay stores it: the bytes of its sealed text.
  std::string SealArchive(std::string_view zip) const;

  // The payload inside a sealed event's envelope.
  base::Result<std::string> OpenEvent(const protocol::JobEvent& sealed) const;
  // A sealed title of job_id.
  base::Result<std::string> OpenTitle(std::string_view job_id, std::string_view sealed) const;
  // The set-up report inside a sealed one.
  base::Result<protocol::RunnerSetup> OpenSetup(std::string_view runner_id, const protocol::RunnerSetup& sealed) const;
  // A sealed reply draft.
  base::Result<std::string> OpenDraft(std::string_view job_id, int64_t after_seq, std::string_view sealed) const;

 private:
  std::string Seal(std::string_view plaintext, std::string_view binding) const;

  std::string recovery_;
  chatcrypto::Key key_;
};

// What the browser puts on the relay for a pairing offer.
struct BrowserAnswer {
  std::string browser_public_key;
  std::string sealed;
};

// The browser's answer to the offer of machine_public_key after the owner
// typed display_code: the recovery key sealed for that machine and code.
BrowserAnswer AnswerPairing(std::string_view recovery, std::string_view runner_id, std::string_view machine_public_key,
                            std::string_view display_code);

// The check the browser expects with an offer of machine_public_key when the
// owner types display_code.
std::string CodeCheck(std::string_view display_code, std::string_view machine_public_key);

}  // namespace vorn::testpeer
