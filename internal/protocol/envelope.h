// The envelope of every relay WebSocket message: a frame name and the raw
// JSON of the frame's record, with the names of every frame.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/record.h"

namespace vorn::protocol {

// Frames the runner sends.
inline constexpr std::string_view kFrameHello = "hello";
inline constexpr std::string_view kFrameRunnerSetup = "runner.setup";
inline constexpr std::string_view kFrameRunnerAgents = "runner.agents";
inline constexpr std::string_view kFrameRunnerRepos = "runner.repos";
inline constexpr std::string_view kFrameRunnerChats = "runner.chats";
inline constexpr std::string_view kFrameRunnerReadiness = "runner.readiness";
inline constexpr std::string_view kFrameRunnerPreviews = "runner.previews";
inline constexpr std::string_view kFrameRunnerLoad = "runner.load";
inline constexpr std::string_view kFrameJobEvent = "job.event";
inline constexpr std::string_view kFrameJobDraft = "job.draft";
inline constexpr std::string_view kFrameCommandAck = "command.ack";
inline constexpr std::string_view kFrameJobRejected = "job.rejected";
inline constexpr std::string_view kFrameRunnerLeaving = "runner.leaving";

// Frames the relay sends.
inline constexpr std::string_view kFrameEventAck = "event.ack";
inline constexpr std::string_view kFrameJobStart = "job.start";
inline constexpr std::string_view kFrameJobCommand = "job.command";
inline constexpr std::string_view kFrameAgentUpdates = "agent.updates";
inline constexpr std::string_view kFrameEndpointControl = "endpoint.control";
// The machine controls: accepted plain only on a machine that is not paired;
// a paired machine takes them only sealed inside "endpoint.control".
inline constexpr std::string_view kFrameLoadClose = "load.close";
inline constexpr std::string_view kFrameSetupInput = "setup.input";
inline constexpr std::string_view kFrameSetupRequest = "setup.request";
inline constexpr std::string_view kFrameRepoRequest = "repo.request";
inline constexpr std::string_view kFramePreviewRequest = "preview.request";
inline constexpr std::string_view kFramePreviewConnect = "preview.connect";
inline constexpr std::string_view kFrameProjectSecretGitHub = "project.secret.github";

// Whether frame is one of the seven plain machine controls above.
bool IsMachineControlFrame(std::string_view frame);

// One WebSocket text message. data is the frame's record, already encoded.
struct Envelope {
  std::string type;
  base::RawJSON data;
  bool operator==(const Envelope&) const = default;
};
VORN_RECORD(Envelope, ALWAYS(type), ALWAYS(data));

// Wraps already encoded record bytes as one message of the frame.
base::Result<std::string> EncodeRaw(std::string_view frame, std::string data);

// The bytes of one message carrying value as the frame's data. A value that
// cannot be encoded fails with "encode <frame>: <cause>".
template <class T>
base::Result<std::string> Encode(std::string_view frame, const T& value) {
  auto data = base::ToJSON(value);
  if (!data) return base::Fail(base::Wrap(data.error(), "encode {}", frame));
  return EncodeRaw(frame, std::move(*data));
}

// Reads the envelope of one message. Only a JSON object is an envelope; its
// data is kept unread.
base::Result<Envelope> Decode(std::string_view message);

namespace internal {
base::Error DataError(std::string_view frame, const base::Error& cause);
}  // namespace internal

// The frame's record. A frame without data fails.
template <class T>
base::Result<T> DecodeData(const Envelope& envelope) {
  auto value = base::FromJSON<T>(envelope.data.bytes);
  if (!value) return base::Fail(internal::DataError(envelope.type, value.error()));
  return value;
}

}  // namespace vorn::protocol
