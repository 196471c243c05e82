// The reading loop and the dispatch of every frame the relay sends: one
// table row per frame name.
#include <string_view>
#include <unordered_map>

#include "internal/runner/connection/internal.h"

namespace vorn::connection {
namespace {

constexpr std::string_view kSealedPrefix = "vorn-e2ee:";

bool Sealed(std::string_view text) { return text.starts_with(kSealedPrefix); }

// Handles one frame whose envelope decoded. A failure ends the connection.
using FrameFn = base::Status (*)(const Link& link, const protocol::Envelope& env);

base::Status OnEventAck(const Link& link, const protocol::Envelope& env) {
  auto ack = protocol::DecodeData<protocol::EventAck>(env);
  if (!ack) return base::Ok();
  return link.acks.PutWait(link.ctx, std::move(*ack));
}

base::Status OnJobStart(const Link& link, const protocol::Envelope& env) {
  auto start = protocol::DecodeData<protocol::JobStart>(env);
  if (!start) return base::Ok();
  const protocol::Job& job = start->job;
  link.log().Info("job received", {{"job", job.id}, {"repo", job.repo}, {"cli", job.cli}});
  // This machine holds no chat key: sealed content cannot be opened here.
  if (Sealed(job.prompt)) return base::Fail(ErrCannotOpen());
  link.opts.handler->Start(*start);
  return base::Ok();
}

base::Status OnJobCommand(const Link& link, const protocol::Envelope& env) {
  auto frame = protocol::DecodeData<protocol::JobCommandFrame>(env);
  if (!frame) return base::Ok();
  link.log().Info("command received",
                  {{"job", frame->job.id}, {"kind", frame->command.kind.text()}, {"command", frame->command_id}});
  if (Sealed(frame->job.prompt) || Sealed(frame->command.text)) return base::Fail(ErrCannotOpen());
  return ReceiveCommand(link, std::nullopt, std::move(*frame));
}

// Sealed machine controls are for paired machines only; this one holds no
// key, so they are ignored without a word.
base::Status Ignore(const Link&, const protocol::Envelope&) { return base::Ok(); }

// A machine control: decoded into T and handed to the controls by hand_on.
// Without controls, or when the data does not decode, the frame is dropped
// without a word.
template <class T, void (*hand_on)(const Link&, Controls&, const T&)>
base::Status Control(const Link& link, const protocol::Envelope& env) {
  if (link.opts.controls == nullptr) return base::Ok();
  auto data = protocol::DecodeData<T>(env);
  if (data) hand_on(link, *link.opts.controls, *data);
  return base::Ok();
}

// The controls whose record is handed on as it is.
template <class T, void (Controls::*method)(const T&)>
void AsIs(const Link&, Controls& controls, const T& data) {
  (controls.*method)(data);
}

void AgentUpdates(const Link&, Controls& controls, const protocol::AgentUpdates& updates) {
  controls.OnAgentUpdates(updates.on);
}

void RepoRequest(const Link& link, Controls& controls, const protocol::RepoRequest& request) {
  link.log().Info("asked to allow a suggested repo", {{"name", request.name}});
  controls.OnRepoRequest(request.name);
}

void SetupRequest(const Link& link, Controls& controls, const protocol::SetupRequest& r) {
  link.log().Info("setup requested", {{"task", r.task_id}, {"action", r.action}, {"agent", r.agent}, {"key", r.key}});
  controls.OnSetupRequest(r);
}

using protocol::CloseProgram;
using protocol::GitHubSecretPublication;
using protocol::PreviewConnect;
using protocol::PreviewRequest;
using protocol::SetupInput;

// How each frame name is handled on a machine that holds no chat key.
const std::unordered_map<std::string_view, FrameFn>& Frames() {
  static const auto* frames = new std::unordered_map<std::string_view, FrameFn>{
      {protocol::kFrameEventAck, &OnEventAck},
      {protocol::kFrameJobStart, &OnJobStart},
      {protocol::kFrameJobCommand, &OnJobCommand},
      {protocol::kFrameAgentUpdates, &Control<protocol::AgentUpdates, &AgentUpdates>},
      {protocol::kFrameEndpointControl, &Ignore},
      {protocol::kFrameLoadClose, &Control<CloseProgram, &AsIs<CloseProgram, &Controls::OnCloseProgram>>},
      {protocol::kFrameSetupInput, &Control<SetupInput, &AsIs<SetupInput, &Controls::OnSetupInput>>},
      {protocol::kFrameRepoRequest, &Control<protocol::RepoRequest, &RepoRequest>},
      {protocol::kFrameSetupRequest, &Control<protocol::SetupRequest, &SetupRequest>},
      {protocol::kFramePreviewRequest, &Control<PreviewRequest, &AsIs<PreviewRequest, &Controls::OnPreviewRequest>>},
      {protocol::kFramePreviewConnect, &Control<PreviewConnect, &AsIs<PreviewConnect, &Controls::OnPreviewConnect>>},
      {protocol::kFrameProjectSecretGitHub,
       &Control<GitHubSecretPublication, &AsIs<GitHubSecretPublication, &Controls::OnSecretPublication>>},
  };
  return *frames;
}

}  // namespace

const base::Error& ErrCannotOpen() {
  static const base::Error e =
      base::Error::Sentinel("chat could not be decrypted; pair this device with the original recovery key");
  return e;
}

base::Status Dispatch(const Link& link, std::string_view message) {
  auto env = protocol::Decode(message);
  if (!env) {
    link.log().Warn("bad frame from relay", {{"err", env.error()}});
    return base::Ok();
  }
  const auto& frames = Frames();
  auto route = frames.find(env->type);
  if (route == frames.end()) {
    link.log().Warn("unexpected frame from relay", {{"type", env->type}});
    return base::Ok();
  }
  return route->second(link, *env);
}

base::Error ReadLoop(const Link& link) {
  for (;;) {
    auto message = link.conn.Read(link.ctx);
    if (!message) return base::Wrap(message.error(), "read from relay");
    if (auto st = Dispatch(link, *message); !st) return st.error();
  }
}

bool EndedBySession(const base::Error& read_error) {
  return base::Is(read_error, base::Canceled()) || base::Is(read_error, base::DeadlineExceeded());
}

}  // namespace vorn::connection
