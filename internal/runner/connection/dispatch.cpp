// The reading loop and the dispatch of every frame the relay sends: one
// table row per frame name, in one table for a machine that is not paired
// and one for a paired machine.
#include <string_view>
#include <unordered_map>

#include "internal/chatcrypto/sealed_job.h"
#include "internal/runner/connection/internal.h"
#include "internal/runner/inbox/inbox.h"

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

// A start whose job id cannot name the job's folders, journal and lock is
// refused here, before the engine sees it: there it could only fail on the
// first file it touches, and the relay would never hear a final word.
bool RefusedBadID(const Link& link, const protocol::Job& job) {
  if (inbox::ValidJobID(job.id)) return false;
  link.log().Error("job rejected: invalid job id", {{"job", job.id}});
  if (!Send(link, protocol::kFrameJobRejected, protocol::JobRejected{job.id, true, ""})) {
    link.log().Error("could not report a rejected job", {{"job", job.id}});
  }
  return true;
}

base::Status OnJobStart(const Link& link, const protocol::Envelope& env) {
  auto start = protocol::DecodeData<protocol::JobStart>(env);
  if (!start) return base::Ok();
  const protocol::Job& job = start->job;
  link.log().Info("job received", {{"job", job.id}, {"repo", job.repo}, {"cli", job.cli}});
  if (RefusedBadID(link, job)) return base::Ok();
  // This machine holds no chat key: sealed content cannot be opened here.
  if (Sealed(job.prompt)) return base::Fail(ErrCannotOpen());
  // Remembered before the job starts, so that once the machine is paired
  // the job's unsigned stops are still believed, and no other job's.
  if (commandguard::PlainStarts* starts = link.opts.plain_starts) {
    if (auto st = starts->Record(job.id); !st) {
      link.log().Error("could not record a plain job start; once paired, its stops must be signed",
                       {{"job", job.id}, {"err", st.error()}});
    }
  }
  link.opts.handler->Start(*start);
  return base::Ok();
}

// Paired: the start is opened in place; one that does not open is refused.
base::Status OnSealedJobStart(const Link& link, const protocol::Envelope& env) {
  auto start = protocol::DecodeData<protocol::JobStart>(env);
  if (!start) return base::Ok();
  const protocol::Job& job = start->job;
  link.log().Info("job received", {{"job", job.id}, {"repo", job.repo}, {"cli", job.cli}});
  if (RefusedBadID(link, job)) return base::Ok();
  // The owner's machines share one key, so a start sealed for another of
  // them opens here too: only the machine the binding names may take it.
  if (job.runner_id != link.opts.runner_id) {
    link.log().Error("encrypted job rejected", {{"job", job.id}, {"why", "sealed for another machine"}});
    RejectEncryptedFrame(link, job.id, true, "");
    return base::Ok();
  }
  auto opened = chatcrypto::OpenStart(*link.opts.chat_key, *start);
  if (!opened) {
    link.log().Error("encrypted job rejected", {{"job", job.id}});
    RejectEncryptedFrame(link, job.id, true, "");
    return base::Ok();
  }
  link.opts.handler->Start(*opened);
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

// Paired: the command is opened in place; a signed one must be new enough
// for the guard. Whatever does not pass is refused with "job.rejected".
base::Status OnSealedJobCommand(const Link& link, const protocol::Envelope& env) {
  auto frame = protocol::DecodeData<protocol::JobCommandFrame>(env);
  if (!frame) return base::Ok();
  const Options& o = link.opts;
  const std::string job = frame->job.id;
  link.log().Info("command received",
                  {{"job", job}, {"kind", frame->command.kind.text()}, {"command", frame->command_id}});
  const auto started_unsealed = [starts = o.plain_starts](std::string_view id) {
    return starts != nullptr && starts->Has(id);
  };
  auto proof = chatcrypto::OpenCommandProof(*o.chat_key, *frame, started_unsealed);
  if (!proof) {
    link.log().Error("encrypted command rejected", {{"job", job}});
    RejectEncryptedFrame(link, job, false, frame->command_id);
    return base::Ok();
  }
  // As with starts: a command signed for the same job id on another of the
  // owner's machines opens here too. An unsigned stop carries no binding;
  // it is believed only for a job this machine started itself.
  if (proof->is_signed && frame->job.runner_id != o.runner_id) {
    link.log().Error("encrypted command rejected", {{"job", job}, {"why", "sealed for another machine"}});
    RejectEncryptedFrame(link, job, false, frame->command_id);
    return base::Ok();
  }
  if (!proof->is_signed) return ReceiveCommand(link, std::nullopt, std::move(proof->frame));
  if (!proof->unsealed_base_ahead.empty()) {
    link.log().Warn("unsealed base_ahead ignored; the project's setting decides",
                    {{"job", job}, {"base_ahead", proof->unsealed_base_ahead}});
  }

  const protocol::JobCommand& command = proof->frame.command;
  const GuardCommand guard{.id = command.message_id,
                           .kind = std::string(command.kind.text()),
                           .issued_at = FromUnixMilli(proof->issued_at),
                           .policy_version = proof->policy_version};
  // Run refuses a paired machine without a guard; without one nothing
  // signed could be judged, so nothing signed is taken.
  const Verdict verdict = o.guard != nullptr ? o.guard->Check(job, guard, o.clock->Now()) : Verdict::kExpired;
  if (verdict == Verdict::kExpired || verdict == Verdict::kOldPolicy) {
    link.log().Error("signed command refused", {{"job", job},
                                                {"kind", command.kind.text()},
                                                {"why", verdict == Verdict::kExpired ? "expired" : "old-policy"}});
    RejectEncryptedFrame(link, job, false, frame->command_id);
    return base::Ok();
  }
  return ReceiveCommand(link, guard, std::move(proof->frame));
}

// Sealed machine controls are for paired machines only; this one holds no
// key, so they are ignored without a word.
base::Status Ignore(const Link&, const protocol::Envelope&) { return base::Ok(); }

// Paired: the only way the console can act on the machine outside a job.
base::Status OnPrivateControl(const Link& link, const protocol::Envelope& env) {
  auto control = protocol::DecodeData<protocol::PrivateControl>(env);
  if (control) DispatchPrivateControl(link, control->task_id, control->encrypted);
  return base::Ok();
}

// Paired: a plain control could come from the relay itself.
base::Status RefuseUnauthenticated(const Link& link, const protocol::Envelope&) {
  link.log().Warn("unauthenticated machine control rejected");
  return base::Ok();
}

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

using FrameTable = std::unordered_map<std::string_view, FrameFn>;

// How each frame name is handled on a machine that holds no chat key.
const FrameTable& PlainFrames() {
  static const auto* frames = new FrameTable{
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

// How each frame name is handled on a paired machine: jobs and commands are
// opened, and machine controls are taken only sealed.
const FrameTable& PairedFrames() {
  static const auto* frames = [] {
    auto* table = new FrameTable(PlainFrames());
    (*table)[protocol::kFrameJobStart] = &OnSealedJobStart;
    (*table)[protocol::kFrameJobCommand] = &OnSealedJobCommand;
    (*table)[protocol::kFrameEndpointControl] = &OnPrivateControl;
    for (std::string_view plain : {protocol::kFrameLoadClose, protocol::kFrameSetupInput, protocol::kFrameRepoRequest,
                                   protocol::kFrameSetupRequest, protocol::kFramePreviewRequest,
                                   protocol::kFramePreviewConnect, protocol::kFrameProjectSecretGitHub}) {
      (*table)[plain] = &RefuseUnauthenticated;
    }
    return table;
  }();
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
  const FrameTable& frames = link.opts.chat_key ? PairedFrames() : PlainFrames();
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
