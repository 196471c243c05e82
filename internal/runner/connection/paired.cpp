// The paired rules of the relay session: the relay address check, the
// rejection notice, the control nonce, the sealed machine controls and the
// sealed set-up report.
#include "internal/base/encoding.h"
#include "internal/chatcrypto/binding.h"
#include "internal/chatcrypto/cipher.h"
#include "internal/chatcrypto/control.h"
#include "internal/chatcrypto/sealed_events.h"
#include "internal/projectsecrets/validate.h"
#include "internal/runner/connection/internal.h"
#include "internal/runner/relayhttp/relayhttp.h"

namespace vorn::connection {
namespace {

constexpr size_t kNonceBytes = 32;

// The data of a control decoded into T, or nothing.
template <class T>
std::optional<T> DataOf(const chatcrypto::Control& control) {
  auto data = base::FromJSON<T>(control.data.bytes);
  if (!data) return std::nullopt;
  return std::move(*data);
}

// The value inside the opened control is still sealed on its own, so it goes through a second
// opening here. Each check that fails drops the publication silently, and the controls get the
// plain value only after all of them pass.
void PublishPrivately(const chatcrypto::Key& key, Controls& controls, const std::string& task_id,
                      const chatcrypto::Control& control) {
  auto data = DataOf<protocol::PrivateSecretPublication>(control);
  // The task id inside the sealed data must match the one the control was dispatched with.
  if (!data || data->request.task_id != task_id) return;
  const protocol::GitHubSecretPublication& request = data->request;
  const protocol::GitHubSecretTarget& t = request.target;
  // The target is checked before the value is opened, so a refused target never produces the plain
  // secret.
  if (!projectsecrets::ValidateGitHubTarget(request.name, t.repository, t.scope, t.environment, t.application,
                                            t.account)) {
    return;
  }
  auto value = key.Open(data->value, chatcrypto::ProjectSecretBinding(request.repo, request.name));
  if (!value || !projectsecrets::ValidateValue(*value)) return;
  controls.OnPrivateSecretPublication(request, *value);
}

// Carries out an opened control by its kind. Data that does not decode,
// task ids that differ and unknown kinds end it without a word.
void Act(const Link& link, const std::string& task_id, const chatcrypto::Control& control) {
  // The control's id is already recorded by now, so a control that finds no handler here is still
  // used up for this connection.
  Controls* controls = link.opts.controls;
  if (controls == nullptr) return;
  if (control.kind == chatcrypto::kControlRepo) {
    // Repo and close requests are not compared with task_id; input, setup and publication requests
    // are.
    if (auto r = DataOf<protocol::RepoRequest>(control)) controls->OnRepoRequest(r->name);
  } else if (control.kind == chatcrypto::kControlClose) {
    if (auto c = DataOf<protocol::CloseProgram>(control)) controls->OnCloseProgram(*c);
  } else if (control.kind == chatcrypto::kControlInput) {
    if (auto in = DataOf<protocol::SetupInput>(control); in && in->task_id == task_id) controls->OnSetupInput(*in);
  } else if (control.kind == chatcrypto::kControlSetup) {
    if (auto r = DataOf<protocol::SetupRequest>(control); r && r->task_id == task_id) controls->OnSetupRequest(*r);
  } else if (control.kind == chatcrypto::kControlPublication) {
    // The key is dereferenced unchecked: DispatchPrivateControl, the caller, has already returned
    // on a machine without one.
    PublishPrivately(*link.opts.chat_key, *controls, task_id, control);
  }
}

}  // namespace

base::Status ValidateEncryptedRelay(std::string_view relay_url) {
  // Only success or failure matters here; the parsed base is discarded. The two texts become the
  // errors the caller sees.
  auto base = relayhttp::HTTPBase(relay_url, {.invalid = "invalid encrypted chat relay URL",
                                              .insecure = "encrypted chats require an HTTPS relay outside localhost"});
  if (!base) return base::Fail(base.error());
  return base::Ok();
}

base::Result<std::string> NewControlNonce() {
  auto bytes = chatcrypto::RandomBytes(kNonceBytes);
  if (!bytes) return base::Fail(bytes.error());
  return base::HexEncode(*bytes);
}

void RejectEncryptedFrame(const Link& link, const std::string& job_id, bool start, const std::string& command_id) {
  if (!Send(link, protocol::kFrameJobRejected, protocol::JobRejected{job_id, start, command_id})) {
    link.log().Error("could not report rejected encrypted content", {{"job", job_id}});
  }
}

void DispatchPrivateControl(const Link& link, const std::string& task_id, const std::string& sealed) {
  const Options& o = link.opts;
  if (!o.chat_key || link.paired == nullptr) return;
  std::unordered_set<std::string>& done = link.paired->controls;
  auto control = chatcrypto::OpenControl(*o.chat_key, o.runner_id, task_id, sealed, link.paired->control_nonce,
                                         o.clock->Now());
  // The three refusals share one log line that does not tell them apart. A full set refuses new
  // controls instead of forgetting old ids, which could then run again: with 99,999 ids stored one
  // more control is accepted, and the next is refused until a new connection starts with an empty
  // set.
  if (!control || done.contains(control->id) || done.size() >= kMaxControls) {
    link.log().Warn("private machine control rejected");
    return;
  }
  // Remembered before acting: the same control never runs twice on this
  // connection, even when acting does nothing.
  done.insert(control->id);
  Act(link, task_id, *control);
}

std::optional<protocol::RunnerSetup> PrivateSetupSnapshot(const Options& opts) {
  if (opts.snapshots == nullptr) return std::nullopt;
  std::optional<protocol::RunnerSetup> report = opts.snapshots->Setup();
  if (!report || !opts.chat_key) return report;
  // Without an agent list the report still goes out, with private_agents as Setup() left it.
  if (auto agents = opts.snapshots->Agents()) report->private_agents = std::move(*agents);
  return report;
}

base::Result<std::optional<protocol::RunnerSetup>> SendFirstSetup(const base::Context& ctx, Conn& conn,
                                                                  const Options& opts, const PairedState* paired) {
  std::optional<protocol::RunnerSetup> report = PrivateSetupSnapshot(opts);
  // Having no report is a success with an empty value, so it does not end the connection as an
  // error would.
  if (!report) return std::optional<protocol::RunnerSetup>();
  // This branch goes by paired, while PrivateSetupSnapshot adds the private agents by chat_key.
  // The two must be present together, or a report holding those agents would go out plain.
  if (paired == nullptr) {
    VORN_RETURN_IF_ERROR(Send(ctx, conn, opts.timing.write_limit, protocol::kFrameRunnerSetup, *report));
    return report;
  }
  auto sealed = chatcrypto::SealSetup(*opts.chat_key, opts.runner_id, paired->control_nonce, report);
  // Unlike the setup mirror, which sends null when sealing fails, the first report turns that
  // failure into an error.
  if (!sealed) return base::Fail(base::Wrap(sealed.error(), "seal setup report"));
  VORN_RETURN_IF_ERROR(Send(ctx, conn, opts.timing.write_limit, protocol::kFrameRunnerSetup, *sealed));
  // The unsealed report is returned because the setup mirror compares plain reports with
  // SameSetup.
  return report;
}

base::Time FromUnixMilli(int64_t ms) {
  base::Time t;
  // Floor division keeps times before 1970 right and cannot overflow.
  int64_t sec = ms / 1000;
  int64_t rem = ms % 1000;
  // Division truncates toward zero, so a negative remainder borrows one second: -1500 ms gives -1
  // and -500, which become -2 s and 500 ms, stored as 500,000,000 ns.
  if (rem < 0) {
    sec -= 1;
    rem += 1000;
  }
  t.unix_sec = sec;
  // rem is 0 to 999 here, so the product is at most 999,000,000 and fits 32 bits.
  t.nsec = static_cast<int32_t>(rem * 1'000'000);
  return t;
}

namespace {

// The fields are filled by position, so their order must follow commandguard::Command.
commandguard::Command ToGuard(const GuardCommand& c) {
  return commandguard::Command{c.id, c.kind, c.issued_at, c.policy_version};
}

}  // namespace

Verdict DurableGuard::Check(const std::string& job_id, const GuardCommand& command, base::Time now) {
  switch (guard_.Check(job_id, ToGuard(command), now)) {
    case commandguard::Verdict::kFresh: return Verdict::kFresh;
    case commandguard::Verdict::kSeen: return Verdict::kSeen;
    case commandguard::Verdict::kExpired: return Verdict::kExpired;
    case commandguard::Verdict::kOldPolicy: return Verdict::kOldPolicy;
  }
  // A verdict outside the cases above counts as expired, never as fresh.
  return Verdict::kExpired;
}

// Uses the same conversion as Check, so a command is recorded with the same fields it was checked
// with.
base::Status DurableGuard::Remember(const std::string& job_id, const GuardCommand& command, base::Time now) {
  return guard_.Remember(job_id, ToGuard(command), now);
}

}  // namespace vorn::connection
