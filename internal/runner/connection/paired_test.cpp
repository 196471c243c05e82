// The paired rules, driven frame by frame without a socket: the console's
// side is played by the test peer, which seals what the console sends and
// opens what the machine sends back.
#include <gtest/gtest.h>

#include <thread>

#include "internal/base/fake_clock.h"
#include "internal/base/regex.h"
#include "internal/chatcrypto/testpeer/console_peer.h"
#include "internal/runner/connection/internal.h"
#include "internal/runner/connection/testing.h"
#include "internal/testutil/testutil.h"

namespace vorn::connection {
namespace {

using namespace std::chrono_literals;

// The fixture's machine id and PlainJob's runner_id are both this value, and ControlFrame seals
// for it, so what the peer seals opens as work for this machine unless a test changes the id.
constexpr std::string_view kRunner = "runner_1";
// The fixture's connection and ControlOf share this fixed nonce. A test that replaces paired_
// therefore makes controls from ControlOf stale without touching them.
constexpr std::string_view kNonce = "ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12";

// The data must already be JSON text, since it goes into the envelope as it is. Frame below is the
// variant that encodes a struct first.
std::string Message(std::string_view type, const std::string& data) { return protocol::EncodeRaw(type, data).value(); }
template <class T>
std::string Frame(std::string_view type, const T& data) {
  return Message(type, base::ToJSON(data).value());
}

// Looks again and again (yielding in between) until pred holds or a generous
// deadline passes: the fake connection has no change event of its own.
bool Eventually(const std::function<bool()>& pred) {
  // Real time, not the fixture's fake clock: the pump under test runs on a real thread, while the
  // fake clock stands still until a test sets it. The predicate is looked at before the deadline,
  // so a condition that already holds passes at once.
  const auto deadline = std::chrono::steady_clock::now() + testutil::kDrivenWait;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// An inbox that stores in memory.
class MemoryInbox final : public CommandInbox {
 public:
  // Decides by command_id alone, with a linear search: the first sight of an id is stored and new,
  // a repeat is a pending duplicate and adds nothing. The time is ignored and nothing is locked,
  // so it suits frames fed from one thread.
  base::Result<inbox::Decision> Accept(const protocol::JobCommandFrame& frame, base::Time) override {
    for (const auto& id : ids) {
      if (id == frame.command_id) return inbox::Decision::kDuplicatePending;
    }
    ids.push_back(frame.command_id);
    return inbox::Decision::kNew;
  }
  // Ids in the order they were accepted. Tests read this to see under which id a command was
  // stored, and that a refused one left no trace.
  std::vector<std::string> ids;
};

// The prompt is readable here. Fed as it is, the job plays a plain one; passed through the peer's
// SealJob or SealStart, it plays a sealed one. Tests that need another machine change runner_id
// before sealing.
protocol::Job PlainJob(std::string id) {
  protocol::Job job;
  job.id = std::move(id);
  job.runner_id = std::string(kRunner);
  job.repo = "web";
  job.cli = "claude";
  job.prompt = "fix the login page";
  return job;
}

// Holds one machine's lasting state (guard, plain starts, inbox, log) around a fake connection.
// Feed builds a new link for each frame, so a test can change opts_ or paired_ between two frames
// and the next frame sees the change, while stored ids and records carry over.
class PairedTest : public ::testing::Test {
 protected:
  // Options gets raw pointers to fixture members, so those must outlive any use of opts_, and
  // replacing one of the owned stores means setting its pointer again.
  PairedTest() : ctx_pair_(base::WithCancelCause(base::Background())) {
    // The machine holds the same key as the peer. A second ConsolePeer in a test has a key of its
    // own and so plays a stranger.
    key_ = std::make_shared<const chatcrypto::Key>(peer_.key());
    guard_store_ = commandguard::Guard::Open("", clock_.Now()).value();
    guard_ = std::make_unique<DurableGuard>(*guard_store_);
    starts_ = commandguard::PlainStarts::Open((tmp_.path() / "plain-starts").string()).value();
    opts_.runner_id = std::string(kRunner);
    opts_.handler = &handler_;
    opts_.inbox = &inbox_;
    opts_.guard = guard_.get();
    opts_.chat_key = key_;
    opts_.plain_starts = starts_.get();
    opts_.clock = &clock_;
    opts_.log = logs_.log();
    // Machine callbacks are recorded as short texts such as "load.close node". An empty calls_
    // therefore proves that no control reached the machine.
    machine_.on_control = [this](const std::string& control) { calls_.push_back(control); };
    opts_.controls = &machine_;
    paired_.control_nonce = std::string(kNonce);
  }

  // The paired state is attached only while a chat key is set. Clearing opts_.chat_key thus gives
  // an unpaired connection over the same stores, which the plain stop test uses to record an old
  // job.
  Link MakeLink() {
    Link link{opts_, conn_, ctx_pair_.first, ctx_pair_.second, acks_};
    if (opts_.chat_key) link.paired = &paired_;
    return link;
  }
  // Runs the frame on the calling thread, so its effects can be checked as soon as this returns.
  // An ok status means that the connection goes on, not that the frame was accepted: refused
  // frames return ok too.
  base::Status Feed(std::string_view message) { return Dispatch(MakeLink(), message); }

  // The frames written of one type, as their data.
  std::vector<std::string> Written(std::string_view type) const {
    // Decodes everything written so far on each call and keeps the order of writing, so the
    // results grow during a test and are never reset.
    std::vector<std::string> out;
    for (const auto& w : conn_.Written()) {
      auto env = protocol::Decode(w).value();
      if (env.type == type) out.push_back(env.data.bytes);
    }
    return out;
  }
  // A refused start is expected as {job id, true, ""} and a refused command as {job id, false,
  // command id}, the id being the one the frame carried in the clear.
  std::vector<protocol::JobRejected> Rejected() const {
    std::vector<protocol::JobRejected> out;
    for (const auto& d : Written(protocol::kFrameJobRejected)) {
      out.push_back(base::FromJSON<protocol::JobRejected>(d).value());
    }
    return out;
  }
  // These are the ids the relay gave the frames, such as C1, not the ids under which the inbox
  // stored the commands.
  std::vector<std::string> Acked() const {
    std::vector<std::string> out;
    for (const auto& d : Written(protocol::kFrameCommandAck)) {
      out.push_back(base::FromJSON<protocol::CommandAck>(d).value().command_id);
    }
    return out;
  }

  // A control sealed by the console for this runner, valid now.
  chatcrypto::Control ControlOf(std::string kind, const std::string& data, std::string id = "control-0000000001") {
    // Sixty seconds ahead lies well inside the 300 seconds a control may be valid for. The default
    // id is the same on each call, so a test that feeds a second, different control has to pass
    // another id or it would look like a replay.
    return chatcrypto::Control{.id = std::move(id),
                               .nonce = std::string(kNonce),
                               .expires = clock_.Now().unix_sec + 60,
                               .kind = std::move(kind),
                               .data = base::RawJSON{data}};
  }
  std::string ControlFrame(const std::string& task_id, const chatcrypto::Control& control) {
    // The task id stands twice, in the clear and bound into the seal, and the two must agree. The
    // test for a mismatch builds its frame by hand for that reason.
    return Frame(protocol::kFrameEndpointControl,
                 protocol::PrivateControl{task_id, peer_.SealControl(kRunner, task_id, control)});
  }

  // A signed command of the console for the sealed job, issued now.
  protocol::JobCommandFrame Signed(const protocol::Job& sealed_job, std::string kind, std::string text,
                                   std::string message_id) {
    // command_id stays empty here because it belongs to the relay's frame, not to what the console
    // signs; tests that look at acknowledgements or rejections set it afterwards. issued_at is in
    // milliseconds, hence the division of the nanoseconds by 1'000'000.
    protocol::JobCommand c;
    c.kind = std::move(kind);
    c.text = std::move(text);
    c.message_id = std::move(message_id);
    c.issued_at = clock_.Now().UnixNano() / 1'000'000;
    return peer_.SealCommand(sealed_job, c);
  }

  // Declared first and so destroyed last: the directory outlives the plain-starts store that is
  // opened inside it.
  testutil::TempDir tmp_;
  // Moves only when a test sets it, which lets the cases for expiry sit exactly one second past a
  // limit.
  base::FakeClock clock_{base::ParseRFC3339("2025-03-01T12:00:00Z").value()};
  testpeer::ConsolePeer peer_;
  chatcrypto::KeyRef key_;
  std::unique_ptr<commandguard::Guard> guard_store_;
  // Built on *guard_store_ and declared after it, so it is destroyed before the store it refers
  // to.
  std::unique_ptr<DurableGuard> guard_;
  std::unique_ptr<commandguard::PlainStarts> starts_;
  // The session's context and the function that cancels it with a cause. The draft test calls the
  // second half to end its pump.
  std::pair<base::Context, base::CancelCauseFunc> ctx_pair_;
  Options opts_;
  PairedState paired_;
  FakeConn conn_;
  AckQueue acks_{kAckQueue};
  RecordingHandler handler_;
  FakeMachine machine_;
  MemoryInbox inbox_;
  LogCapture logs_;
  std::vector<std::string> calls_;
};

TEST_F(PairedTest, PlainMachineControlsAreRefusedWithTheWarning) {
  const std::pair<std::string_view, std::string> frames[] = {
      {protocol::kFrameLoadClose, R"({"name":"node","pids":[1,2]})"},
      {protocol::kFrameSetupInput, R"({"task_id":"t1","text":"y"})"},
      {protocol::kFrameRepoRequest, R"({"name":"web"})"},
      {protocol::kFrameSetupRequest, R"({"task_id":"t2","action":"agent.install","agent":"codex"})"},
      {protocol::kFramePreviewRequest, R"({"job_id":"job_p","port":3000})"},
      {protocol::kFramePreviewConnect, R"({"preview_id":"p","stream_id":"s1"})"},
      {protocol::kFrameProjectSecretGitHub, R"({"task_id":"t3","repo":"web","name":"TOKEN","target":{}})"},
  };
  // The status must be ok for each type: a refused control is dropped with a warning and does not
  // end the connection.
  for (const auto& [type, data] : frames) ASSERT_TRUE(Feed(Message(type, data))) << type;
  EXPECT_TRUE(calls_.empty());
  // One warning per frame, seven in all, so no type slips through silently.
  EXPECT_EQ(logs_.Count({"WARN", "unauthenticated machine control rejected"}), std::size(frames));
  // Switching agent updates is no machine control: it works paired too.
  ASSERT_TRUE(Feed(Message(protocol::kFrameAgentUpdates, R"({"on":true})")));
  EXPECT_EQ(calls_, std::vector<std::string>{"agent.updates true"});
}

TEST_F(PairedTest, ASealedControlRunsOnceAndItsReplayIsRefused) {
  // The frame is built once and fed twice, so the replay is the same bytes with the same id and
  // nonce, still unexpired. The id already used is what gets it refused.
  const std::string frame = ControlFrame("t1", ControlOf("close", R"({"name":"node","pids":[7]})"));
  ASSERT_TRUE(Feed(frame));
  EXPECT_EQ(calls_, std::vector<std::string>{"load.close node"});
  EXPECT_FALSE(logs_.Has({"private machine control rejected"}));

  ASSERT_TRUE(Feed(frame));
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_TRUE(logs_.Has({"WARN", "private machine control rejected"}));

  // On the next connection (a new nonce) a control sealed for this one is
  // refused, whatever its id.
  paired_ = PairedState{.control_nonce = NewControlNonce().value()};
  // ControlOf still seals with kNonce while paired_ now holds a fresh one. The id is new and the
  // time is valid, so the nonce is the only thing left to refuse it.
  ASSERT_TRUE(Feed(ControlFrame("t1", ControlOf("close", R"({"name":"other"})", "control-0000000002"))));
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_EQ(logs_.Count({"WARN", "private machine control rejected"}), 2u);
}

TEST_F(PairedTest, ControlsActByKindAndOnlyWhenTheirDataFits) {
  // Separates two ways of doing nothing. A control that fails its own checks (expiry, id) leaves
  // the warning, so rejected is true. One that passes them but has an unknown kind or data that
  // does not fit makes no callback and leaves no such warning.
  struct Case {
    std::string name;
    std::string task_id;
    chatcrypto::Control control;
    std::vector<std::string> want;  // callbacks made
    bool rejected = false;          // the Warn record
  };
  // The value is sealed twice: once as a secret for its repo and name, then again as part of the
  // control around it. The request's task id is a parameter so that it can differ from the
  // control's.
  auto publication = [&](const std::string& task, const std::string& value) {
    protocol::PrivateSecretPublication p;
    p.request = {
        .task_id = task,
        .repo = "web",
        .name = "API_TOKEN",
        .target = {.repository = "ada/web", .scope = "repository", .application = "actions", .account = "ada"}};
    p.value = peer_.SealSecret("web", "API_TOKEN", value);
    return base::ToJSON(p).value();
  };
  int n = 0;
  // A new id for each case. With a shared one, the cases after the first would be refused as
  // replays and their own reason would go untested.
  auto id = [&n] { return fmt::format("control-id-{:08d}", ++n); };
  // The edit runs before the control is sealed, so a bad expiry or id arrives correctly sealed and
  // is refused for its value, not for a broken seal.
  auto with = [&](std::string kind, std::string data, std::function<void(chatcrypto::Control&)> edit = {}) {
    chatcrypto::Control c = ControlOf(std::move(kind), data, id());
    if (edit) edit(c);
    return c;
  };
  const Case cases[] = {
      {"repo", "t", with("repo", R"({"name":"web"})"), {"repo.request web"}},
      {"input for its task", "t4", with("input", R"({"task_id":"t4","text":"y"})"), {"setup.input t4"}},
      {"input for another task", "t4", with("input", R"({"task_id":"t5","text":"y"})"), {}},
      {"setup for its task", "t6", with("setup", R"({"task_id":"t6","action":"agent.install"})"), {"setup.request t6"}},
      {"setup for another task", "t6", with("setup", R"({"task_id":"t7"})"), {}},
      {"publication", "t8", with("publication", publication("t8", "s3cret")), {"private secret API_TOKEN=s3cret"}},
      {"publication of an empty value", "t8", with("publication", publication("t8", "")), {}},
      {"publication of too long a value", "t8", with("publication", publication("t8", std::string(16385, 'x'))), {}},
      {"publication for another task", "t8", with("publication", publication("t9", "s3cret")), {}},
      {"data of the wrong shape", "t", with("close", R"({"name":7})"), {}},
      {"unknown kind", "t", with("reboot", "{}"), {}},
      {"expires more than 300 s ahead",
       "t",
       with("repo", R"({"name":"web"})", [&](auto& c) { c.expires = clock_.Now().unix_sec + 301; }),
       {},
       true},
      {"expired a second ago",
       "t",
       with("repo", R"({"name":"web"})", [&](auto& c) { c.expires = clock_.Now().unix_sec - 1; }),
       {},
       true},
      {"id of 15 bytes", "t", with("repo", R"({"name":"web"})", [](auto& c) { c.id = "123456789012345"; }), {}, true},
  };
  for (const Case& c : cases) {
    calls_.clear();
    // The log keeps growing over the cases, so each one compares with the count taken just before
    // it. calls_ is cleared instead.
    const size_t warned = logs_.Count({"private machine control rejected"});
    ASSERT_TRUE(Feed(ControlFrame(c.task_id, c.control))) << c.name;
    EXPECT_EQ(calls_, c.want) << c.name;
    EXPECT_EQ(logs_.Count({"private machine control rejected"}), warned + (c.rejected ? 1 : 0)) << c.name;
  }
  // A control sealed for another task id does not open.
  calls_.clear();
  // Sealed for t1 but framed as t2, which ControlFrame cannot express because it uses one task id
  // for both.
  const std::string sealed = peer_.SealControl(kRunner, "t1", ControlOf("repo", R"({"name":"web"})", id()));
  ASSERT_TRUE(Feed(Frame(protocol::kFrameEndpointControl, protocol::PrivateControl{"t2", sealed})));
  EXPECT_TRUE(calls_.empty());
  // The secret value never reaches the log.
  for (const auto& r : logs_.Records()) EXPECT_EQ(r.find("s3cret"), std::string::npos) << r;
}

TEST_F(PairedTest, StartsAreOpenedOrRejected) {
  protocol::Image png{.media_type = "image/png", .data = "iVBORw0KGgo="};
  const protocol::JobStart start = peer_.SealStart(PlainJob("job_s"), {png});
  ASSERT_TRUE(Feed(Frame(protocol::kFrameJobStart, start)));
  ASSERT_EQ(handler_.Starts().size(), 1u);
  // The handler sees the opened prompt, not the sealed text that travelled in the frame.
  EXPECT_EQ(handler_.Starts()[0].job.prompt, "fix the login page");
  EXPECT_EQ(handler_.Starts()[0].images.at(0), png);

  // A plain prompt, or a prompt sealed with another key, is refused and the
  // connection goes on.
  protocol::JobStart plain;
  plain.job = PlainJob("job_p");
  // A fresh peer with a different key: its start is well formed, but this machine's key cannot
  // open it.
  testpeer::ConsolePeer stranger;
  ASSERT_TRUE(Feed(Frame(protocol::kFrameJobStart, plain)));
  ASSERT_TRUE(Feed(Frame(protocol::kFrameJobStart, stranger.SealStart(PlainJob("job_x"), {}))));
  EXPECT_EQ(handler_.Starts().size(), 1u);
  EXPECT_EQ(Rejected(), (std::vector<protocol::JobRejected>{{"job_p", true, ""}, {"job_x", true, ""}}));
  EXPECT_TRUE(logs_.Has({"ERROR", "encrypted job rejected", "job=job_p"}));
  // Nothing a paired machine starts counts as started from a plain prompt.
  EXPECT_FALSE(starts_->Has("job_p"));
  // The record matters because it is what lets an unsigned stop through later. If job_s were in
  // it, the relay could cancel a sealed job with a plain command.
  EXPECT_FALSE(starts_->Has("job_s"));
}

// The owner's machines share one key: what the console sealed for another
// of them opens here, and only the binding's machine id tells them apart.
TEST_F(PairedTest, WorkSealedForAnotherMachineOfTheOwnerIsRejected) {
  // The runner id is changed before sealing, so the seal itself is valid under the shared key and
  // names the other machine.
  protocol::Job theirs = PlainJob("job_t");
  theirs.runner_id = "run_other";
  ASSERT_TRUE(Feed(Frame(protocol::kFrameJobStart, peer_.SealStart(theirs, {}))));
  protocol::JobCommandFrame command = Signed(peer_.SealJob(theirs), "message", "and the signup page", "msg_1");
  command.command_id = "C1";
  ASSERT_TRUE(Feed(Frame(protocol::kFrameJobCommand, command)));

  EXPECT_TRUE(handler_.Starts().empty());
  EXPECT_TRUE(handler_.Commands().empty());
  // The refusal comes before the inbox, so no id is stored, and the relay gets a rejection
  // carrying C1 in place of an acknowledgement.
  EXPECT_TRUE(inbox_.ids.empty());
  EXPECT_TRUE(Acked().empty());
  EXPECT_EQ(Rejected(), (std::vector<protocol::JobRejected>{{"job_t", true, ""}, {"job_t", false, "C1"}}));
  EXPECT_TRUE(logs_.Has({"ERROR", "encrypted job rejected", "job=job_t", "sealed for another machine"}));
  EXPECT_TRUE(logs_.Has({"ERROR", "encrypted command rejected", "job=job_t", "sealed for another machine"}));
}

TEST_F(PairedTest, SignedCommandsAreStoredUnderTheirMessageIdAndPassTheGuard) {
  const protocol::Job job = peer_.SealJob(PlainJob("job_c"));
  protocol::JobCommandFrame frame = Signed(job, "message", "and the signup page", "msg_1");
  frame.command_id = "C1";
  ASSERT_TRUE(Feed(Frame(protocol::kFrameJobCommand, frame)));
  ASSERT_EQ(handler_.Commands().size(), 1u);
  // The stored id is "e2ee_" followed by the signed message id, so msg_1 becomes e2ee_msg_1. The
  // relay's C1 plays no part in it, which is why the same message under C2 below is still
  // recognised.
  EXPECT_EQ(handler_.Commands()[0].command_id, "e2ee_msg_1");
  EXPECT_EQ(handler_.Commands()[0].command.text, "and the signup page");
  EXPECT_EQ(handler_.Commands()[0].job.prompt, "fix the login page");

  // The same message again under another relay id: a duplicate, acked.
  frame.command_id = "C2";
  ASSERT_TRUE(Feed(Frame(protocol::kFrameJobCommand, frame)));
  EXPECT_EQ(handler_.Commands().size(), 1u);
  EXPECT_EQ(inbox_.ids, std::vector<std::string>{"e2ee_msg_1"});
  // The duplicate is acknowledged under its own relay id although the handler did not run again.
  EXPECT_EQ(Acked(), (std::vector<std::string>{"C1", "C2"}));

  // Too old for its kind: refused, neither stored nor acknowledged.
  protocol::JobCommandFrame old = Signed(job, "merge", "", "msg_2");
  // The clock moves after msg_2 was signed, which makes that merge 13 hours old on arrival. msg_3
  // below is signed after the move, so its age cannot be the reason it is refused.
  clock_.SetNow(clock_.Now().Add(13h));
  old.command_id = "C3";
  ASSERT_TRUE(Feed(Frame(protocol::kFrameJobCommand, old)));
  EXPECT_EQ(handler_.Commands().size(), 1u);
  EXPECT_EQ(Acked().size(), 2u);
  EXPECT_TRUE(logs_.Has({"ERROR", "signed command refused", "job=job_c", "kind=merge", "why=expired"}));

  // Tampered: the text was sealed for another rewind point.
  protocol::JobCommandFrame tampered = Signed(job, "rewind", "", "msg_3");
  // Changed after sealing, so the clear field no longer matches what the seal covers and the
  // command does not open.
  tampered.command.rewind_to = 4;
  tampered.command_id = "C4";
  ASSERT_TRUE(Feed(Frame(protocol::kFrameJobCommand, tampered)));
  EXPECT_TRUE(logs_.Has({"ERROR", "encrypted command rejected", "job=job_c"}));
  EXPECT_EQ(Rejected(), (std::vector<protocol::JobRejected>{{"job_c", false, "C3"}, {"job_c", false, "C4"}}));
  EXPECT_EQ(handler_.Commands().size(), 1u);
}

TEST_F(PairedTest, APublishPushesTheBaseOnlyWhenTheOwnerSealedThatChoice) {
  const protocol::Job job = peer_.SealJob(PlainJob("job_p"));
  struct Case {
    std::string sealed;  // what the owner sealed
    std::string clear;   // what the frame says in the clear
    std::string want;
    bool logged;
  };
  // In all five cases the publish itself still runs; only the base_ahead handed to the handler
  // differs. The sealed value wins, and a warning is due when the clear one is set and disagrees
  // with it.
  const std::vector<Case> cases = {
      {"", "push", "", true},                // the relay added it
      {"include", "push", "include", true},  // the relay changed it
      {"push", "push", "push", false},       // the owner's choice
      {"push", "", "push", false},           // sealed only
      {"", "", "", false},                   // the project's setting decides
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    protocol::JobCommand plain;
    plain.kind = "publish";
    // A message id of its own for each case; a repeated one would be taken as a duplicate and
    // never reach the handler.
    plain.message_id = "msg_p" + std::to_string(i);
    plain.issued_at = clock_.Now().UnixNano() / 1'000'000;
    plain.base_ahead = c.sealed;
    protocol::JobCommandFrame frame = peer_.SealCommand(job, plain);
    // Overwritten after sealing, as a relay could do. Unlike rewind_to, a change here does not
    // make the command fail to open: the clear value is ignored.
    frame.command.base_ahead = c.clear;
    const std::string logged = "base_ahead=" + c.clear;
    // The first two cases log the same text, base_ahead=push, so the second starts from a count of
    // 1 and ends at 2. Only the difference tells whether this case warned.
    const size_t before = logs_.Count({"WARN", "unsealed base_ahead ignored", "job=job_p", logged});
    ASSERT_TRUE(Feed(Frame(protocol::kFrameJobCommand, frame)));
    ASSERT_EQ(handler_.Commands().size(), i + 1) << i;
    EXPECT_EQ(handler_.Commands()[i].command.base_ahead, c.want) << i;
    EXPECT_EQ(logs_.Count({"WARN", "unsealed base_ahead ignored", "job=job_p", logged}) - before, c.logged ? 1u : 0u)
        << i;
  }
}

TEST_F(PairedTest, APlainStopIsBelievedOnlyForAJobThisRunnerStartedPlain) {
  // job_old started before the machine was paired: the machine, not paired
  // then, recorded it. The record survives a restart.
  opts_.chat_key = nullptr;
  protocol::JobStart legacy;
  legacy.job = PlainJob("job_old");
  ASSERT_TRUE(Feed(Frame(protocol::kFrameJobStart, legacy)));
  // Opening the same path again plays the restart: the new store can know job_old only from what
  // the first one wrote to disk.
  starts_ = commandguard::PlainStarts::Open((tmp_.path() / "plain-starts").string()).value();
  // The assignment above destroyed the store that opts_ pointed to, so the pointer must be set
  // again before the next frame.
  opts_.plain_starts = starts_.get();
  opts_.chat_key = key_;

  // The job carries PlainJob's full prompt on purpose: the empty prompt the handler is expected to
  // get then shows that the relay's other fields were dropped.
  auto plain_stop = [](std::string job, std::string kind, std::string relay_id) {
    protocol::JobCommandFrame f;
    f.job = PlainJob(std::move(job));
    f.command.kind = std::move(kind);
    f.command_id = std::move(relay_id);
    return f;
  };
  ASSERT_TRUE(Feed(Frame(protocol::kFrameJobCommand, plain_stop("job_old", "cancel", "C1"))));
  ASSERT_EQ(handler_.Commands().size(), 1u);
  EXPECT_EQ(handler_.Commands()[0].job.id, "job_old");
  EXPECT_EQ(handler_.Commands()[0].job.prompt, "");  // reduced to the job id and the kind
  // An unsigned stop has no signed message id to be stored under, so it keeps the relay's id.
  EXPECT_EQ(handler_.Commands()[0].command_id, "C1");

  // A job started sealed (the relay wraps its id in a plain prompt), and a
  // job this runner never saw: the relay may not stop or clean them up.
  const protocol::JobStart sealed = peer_.SealStart(PlainJob("job_new"), {});
  // This start arrives with the key set again, so it is accepted but not recorded as plain, and
  // the unsigned stops that follow find no record.
  ASSERT_TRUE(Feed(Frame(protocol::kFrameJobStart, sealed)));
  ASSERT_TRUE(Feed(Frame(protocol::kFrameJobCommand, plain_stop("job_new", "cancel", "C2"))));
  ASSERT_TRUE(Feed(Frame(protocol::kFrameJobCommand, plain_stop("job_new", "cleanup", "C3"))));
  ASSERT_TRUE(Feed(Frame(protocol::kFrameJobCommand, plain_stop("job_never", "cancel", "C4"))));
  EXPECT_EQ(handler_.Commands().size(), 1u);
  EXPECT_EQ(Rejected(), (std::vector<protocol::JobRejected>{
                            {"job_new", false, "C2"}, {"job_new", false, "C3"}, {"job_never", false, "C4"}}));

  // A signed cancel of the sealed job is taken.
  ASSERT_TRUE(Feed(Frame(protocol::kFrameJobCommand, Signed(sealed.job, "cancel", "", "msg_stop"))));
  ASSERT_EQ(handler_.Commands().size(), 2u);
  EXPECT_EQ(handler_.Commands()[1].command_id, "e2ee_msg_stop");
}

TEST_F(PairedTest, SealedDraftsCarryTheWholeReplySoFar) {
  auto drafts = NewDrafts();
  Link link = MakeLink();
  std::thread pump([&] { PumpDrafts(link, *drafts); });
  // The pump runs on its own thread, so the test waits until it is counted before offering
  // anything.
  ASSERT_TRUE(Eventually([&] { return drafts->pumps().load() == 1; }));
  // Offsets must continue the reply so far: "Hello" ends at 5, " wor" at 9, "ld!" at 12, so the
  // piece at 20 leaves a gap and is dropped. The reply after seq 4 is one byte over the limit and
  // is not sent, nor is its continuation. Seq 5 starts afresh at 0. Seven offers thus give four
  // frames.
  const protocol::JobDraft offered[] = {
      {"job_d", 3, 0, "Hello"},
      {"job_d", 3, 5, " wor"},
      {"job_d", 3, 9, "ld!"},
      {"job_d", 3, 20, "gap"},
      {"job_d", 4, 0, std::string(kMaxSealedDraft + 1, 'x')},
      {"job_d", 4, static_cast<int64_t>(kMaxSealedDraft + 1), "y"},
      {"job_d", 5, 0, "new"},
  };
  for (const auto& d : offered) ASSERT_TRUE(drafts->Offer(d));
  ASSERT_TRUE(Eventually([&] { return Written(protocol::kFrameJobDraft).size() == 4; }));
  // Cancelling the context is what makes the pump return; joining it before the frames are read
  // means that no further write can follow.
  ctx_pair_.second(base::Canceled());
  pump.join();

  std::vector<std::string> replies;
  for (const auto& data : Written(protocol::kFrameJobDraft)) {
    auto d = base::FromJSON<protocol::JobDraft>(data).value();
    // Each frame holds the whole reply and not a piece of it, so its offset is 0 even where the
    // offered piece had 5 or 9.
    EXPECT_EQ(d.offset, 0);
    replies.push_back(peer_.OpenDraft(d.job_id, d.after_seq, d.text).value());
  }
  EXPECT_EQ(replies, (std::vector<std::string>{"Hello", "Hello wor", "Hello world!", "new"}));
}

TEST(PairedRulesTest, RelayAddresses) {
  const std::pair<std::string, std::string> cases[] = {
      {"wss://relay.example.com", ""},
      {"https://relay.example.com/base/", ""},
      {"http://localhost:8080", ""},
      {"ws://127.0.0.1:9", ""},
      {"http://[::1]:9", ""},
      {"http://relay.example.com", "encrypted chats require an HTTPS relay outside localhost"},
      {"ws://10.0.0.1", "encrypted chats require an HTTPS relay outside localhost"},
      {"https://relay.example.com/?x=1", "invalid encrypted chat relay URL"},
      {"https://relay.example.com/#top", "invalid encrypted chat relay URL"},
      {"https://ada@relay.example.com", "invalid encrypted chat relay URL"},
      {"relay.example.com", "invalid encrypted chat relay URL"},
  };
  for (const auto& [url, want] : cases) {
    auto st = ValidateEncryptedRelay(url);
    EXPECT_EQ(st ? "" : st.error().Message(), want) << url;
  }
}

TEST(PairedRulesTest, ControlNoncesAreFreshHex) {
  // Anchored at both ends, so exactly 64 lower-case digits match, which spell 32 bytes.
  static const auto hex = base::Regex::MustCompile("^[0-9a-f]{64}$");
  const std::string a = NewControlNonce().value();
  const std::string b = NewControlNonce().value();
  EXPECT_TRUE(hex.Match(a)) << a;
  EXPECT_TRUE(hex.Match(b)) << b;
  EXPECT_NE(a, b);
}

TEST(PairedRulesTest, MillisecondTimes) {
  // The product with 1'000'000 is about 1.7e18 and still fits a signed 64-bit count of
  // nanoseconds, so the odd 123 ms must come back exactly.
  EXPECT_EQ(FromUnixMilli(1'700'000'000'123).UnixNano(), 1'700'000'000'123'000'000);
  // One millisecond before the epoch must stay negative and not be rounded to zero when seconds
  // and the rest are split.
  EXPECT_EQ(FromUnixMilli(-1).UnixNano(), -1'000'000);
  EXPECT_EQ(FromUnixMilli(0).unix_sec, 0);
}

}  // namespace
}  // namespace vorn::connection
