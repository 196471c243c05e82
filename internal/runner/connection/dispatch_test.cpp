// The frame dispatch, command receipt and the small pure pieces of the
// session, driven without a socket.
#include <gtest/gtest.h>

#include "internal/base/fake_clock.h"
#include "internal/runner/connection/internal.h"
#include "internal/runner/connection/testing.h"
#include "internal/testutil/testutil.h"

namespace vorn::connection {
namespace {

using namespace std::chrono_literals;

// Both places OnJobCommand looks for sealed content, the job's prompt and the command's text, hold
// plain text here, so a test seals just the one it is about.
protocol::JobCommandFrame CommandFrame(std::string job, std::string command_id, std::string text = "go on") {
  protocol::JobCommandFrame f;
  f.job.id = std::move(job);
  f.job.prompt = "fix it";
  f.command.kind = "message";
  f.command.text = std::move(text);
  f.command_id = std::move(command_id);
  return f;
}

// The data goes in as ready JSON text, not as a typed record, so a test can also put data of the
// wrong shape into a good envelope.
std::string Message(std::string_view type, const std::string& data) {
  return protocol::EncodeRaw(type, data).value();
}

// An inbox that stores in memory, or fails when told to.
class MemoryInbox final : public CommandInbox {
 public:
  // The failure check comes first, so a failed call leaves ids as it was. A repeat is found by
  // command id alone, whatever job it names.
  base::Result<inbox::Decision> Accept(const protocol::JobCommandFrame& frame, base::Time) override {
    if (fail) return base::Failf("disk full");
    for (const auto& id : ids) {
      if (id == frame.command_id) return inbox::Decision::kDuplicatePending;
    }
    ids.push_back(frame.command_id);
    return inbox::Decision::kNew;
  }
  bool fail = false;
  std::vector<std::string> ids;
};

// Feeds raw frames to Dispatch and reads the effects from the fakes: starts and commands in
// handler_, stored ids in inbox_, controls in calls_, frames sent back in conn_. No chat key is
// set, so frames go through the table for an unpaired machine.
class DispatchTest : public ::testing::Test {
 protected:
  // The options point at members declared after opts_. That works because the addresses are taken
  // in the body, when all members have been constructed.
  DispatchTest() : ctx_pair_(base::WithCancelCause(base::Background())) {
    opts_.handler = &handler_;
    opts_.inbox = &inbox_;
    opts_.log = logs_.log();
    machine_.on_control = [this](const std::string& control) { calls_.push_back(control); };
    opts_.controls = &machine_;
  }

  // Built anew for each frame, so a change a test makes to opts_ between two frames counts for the
  // next one.
  Link MakeLink() { return Link{opts_, conn_, ctx_pair_.first, ctx_pair_.second, acks_}; }
  base::Status Feed(std::string_view message) { return Dispatch(MakeLink(), message); }

  // Command ids in the order their acks were written, repeats kept; other frames are skipped, so
  // an empty result does not mean that nothing was sent.
  std::vector<std::string> Acked() const {
    std::vector<std::string> ids;
    for (const auto& w : conn_.Written()) {
      auto env = protocol::Decode(w).value();
      if (env.type == protocol::kFrameCommandAck) {
        ids.push_back(base::FromJSON<protocol::CommandAck>(env.data.bytes).value().command_id);
      }
    }
    return ids;
  }

  // The session's context and the function that cancels it with a cause; a test calls the second
  // to end the session while Dispatch is waiting.
  std::pair<base::Context, base::CancelCauseFunc> ctx_pair_;
  Options opts_;
  FakeConn conn_;
  AckQueue acks_{kAckQueue};
  RecordingHandler handler_;
  FakeMachine machine_;
  MemoryInbox inbox_;
  LogCapture logs_;
  std::vector<std::string> calls_;
};

TEST_F(DispatchTest, MachineControlsReachTheirCallbacks) {
  const std::pair<std::string_view, std::string> frames[] = {
      {protocol::kFrameAgentUpdates, R"({"on":true})"},
      {protocol::kFrameLoadClose, R"({"name":"node","pids":[1,2]})"},
      {protocol::kFrameSetupInput, R"({"task_id":"t1","text":"y"})"},
      {protocol::kFrameRepoRequest, R"({"name":"web"})"},
      {protocol::kFrameSetupRequest, R"({"task_id":"t2","action":"agent.install","agent":"codex"})"},
      {protocol::kFramePreviewRequest, R"({"job_id":"job_p","port":3000})"},
      {protocol::kFramePreviewConnect, R"({"preview_id":"p","stream_id":"s1"})"},
      {protocol::kFrameProjectSecretGitHub, R"({"task_id":"t3","repo":"web","name":"TOKEN","target":{}})"},
  };
  // The order of the frames matters: calls_ is compared below as a whole, so a missing, doubled or
  // swapped callback fails too.
  for (const auto& [type, data] : frames) ASSERT_TRUE(Feed(Message(type, data))) << type;
  EXPECT_EQ(calls_, (std::vector<std::string>{"agent.updates true", "load.close node", "setup.input t1",
                                               "repo.request web", "setup.request t2", "preview.request job_p",
                                               "preview.connect s1", "secret TOKEN"}));
  EXPECT_TRUE(logs_.Has({"INFO", "asked to allow a suggested repo", "name=web"}));
  EXPECT_TRUE(logs_.Has({"INFO", "setup requested", "task=t2", "action=agent.install", "agent=codex"}));
}

// A true status is what keeps ReadLoop reading; a failed one would make it return and drop the
// connection over a single frame.
TEST_F(DispatchTest, OddFramesNeverEndTheConnection) {
  struct Case {
    std::string name;
    std::string message;
    std::vector<std::string_view> log;  // parts of the one record expected; empty: none
  };
  // A frame that fails at the envelope or the name lookup leaves one warning. One with a known
  // name but unusable data is dropped by its handler in silence, and the endpoint control is
  // ignored whatever it carries.
  const Case cases[] = {
      {"not json", "{{{", {"WARN", "bad frame from relay"}},
      {"not an object", "[1,2]", {"WARN", "bad frame from relay"}},
      {"unknown frame", Message("relay.gossip", "{}"), {"WARN", "unexpected frame from relay", "type=relay.gossip"}},
      {"data of the wrong shape", Message(protocol::kFrameRepoRequest, R"({"name":7})"), {}},
      {"start without a job object", Message(protocol::kFrameJobStart, R"({"job":"x"})"), {}},
      {"sealed control on a machine without a key", Message(protocol::kFrameEndpointControl,
                                                             R"({"task_id":"t","encrypted":"x"})"), {}},
      {"ack of the wrong shape", Message(protocol::kFrameEventAck, R"({"seq":"three"})"), {}},
  };
  for (const auto& c : cases) {
    // The captured log grows over the whole loop, so each case is judged by what it adds: nothing,
    // or exactly one record.
    const size_t before = logs_.Records().size();
    ASSERT_TRUE(Feed(c.message)) << c.name;
    const auto records = logs_.Records();
    if (c.log.empty()) {
      EXPECT_EQ(records.size(), before) << c.name;
      continue;
    }
    ASSERT_EQ(records.size(), before + 1) << c.name;
    for (auto part : c.log) EXPECT_NE(records.back().find(part), std::string::npos) << c.name << ": " << part;
  }
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(acks_.Size(), 0u);
}

// Fresh options leave controls null. Control returns on that before it decodes, and so before
// RepoRequest and SetupRequest write their log lines, which is why the log must stay empty.
TEST_F(DispatchTest, CallbacksLeftOutDoNothing) {
  opts_ = Options{};
  opts_.handler = &handler_;
  opts_.log = logs_.log();
  ASSERT_TRUE(Feed(Message(protocol::kFrameRepoRequest, R"({"name":"web"})")));
  ASSERT_TRUE(Feed(Message(protocol::kFrameSetupRequest, R"({"task_id":"t"})")));
  ASSERT_TRUE(Feed(Message(protocol::kFrameLoadClose, R"({"name":"x"})")));
  EXPECT_TRUE(logs_.Records().empty());
}

TEST_F(DispatchTest, AcknowledgementsQueueForThePump) {
  ASSERT_TRUE(Feed(Message(protocol::kFrameEventAck, R"({"job_id":"job_a","seq":3,"error":"too big"})")));
  auto ack = acks_.TryTake();
  ASSERT_TRUE(ack);
  EXPECT_EQ(*ack, (protocol::EventAck{"job_a", 3, "too big"}));

  // A full queue holds the reader until the session ends.
  for (size_t i = 0; i < kAckQueue; ++i) ASSERT_TRUE(acks_.Put({"job_a", static_cast<int64_t>(i), ""}));
  // Nothing takes from the full queue, so PutWait can return only through the context. Feed blocks
  // this thread, hence the second one for the cancel. Either may come first: with the queue still
  // full, the result is the same.
  std::thread ender([this] { ctx_pair_.second(base::Canceled()); });
  auto st = Feed(Message(protocol::kFrameEventAck, R"({"job_id":"job_a","seq":99})"));
  ender.join();
  ASSERT_FALSE(st);
  // Canceled is one of the two errors EndedBySession looks for, so the cause has to come through
  // Dispatch recognisable.
  EXPECT_TRUE(base::Is(st.error(), base::Canceled()));
}

TEST_F(DispatchTest, JobsReachTheHandler) {
  ASSERT_TRUE(Feed(Message(protocol::kFrameJobStart,
                           R"({"job":{"id":"job_s","repo":"web","cli":"claude","prompt":"hi"},"next_seq":1})")));
  ASSERT_EQ(handler_.Starts().size(), 1u);
  EXPECT_EQ(handler_.Starts()[0].job.id, "job_s");
  EXPECT_TRUE(logs_.Has({"INFO", "job received", "job=job_s", "repo=web", "cli=claude"}));
  EXPECT_TRUE(conn_.Written().empty());  // starts are not acknowledged
}

TEST_F(DispatchTest, AStartWhoseJobIdCannotNameAFolderIsRejectedBeforeTheEngine) {
  const std::string bad[] = {
      "",       "job_", "job", "JOB_a", "job_A", "job_a-b", "job_a/../b", "../job_a", "job_" + std::string(65, 'a'),
      "job_a\n"};
  for (const std::string& id : bad) {
    // Encoded from a record and not pasted into JSON text, so that the newline in the last id is
    // escaped and the frame still decodes.
    protocol::JobStart start{.job = {.id = id, .repo = "web", .cli = "claude", .prompt = "hi"}, .next_seq = 1};
    ASSERT_TRUE(Feed(protocol::Encode(protocol::kFrameJobStart, start).value())) << id;
  }
  EXPECT_TRUE(handler_.Starts().empty());
  std::vector<std::string> rejected;
  // Each bad start must be answered by exactly one rejection, in order and with the id unchanged,
  // even when the id is empty.
  for (const auto& w : conn_.Written()) {
    auto env = protocol::Decode(w).value();
    ASSERT_EQ(env.type, protocol::kFrameJobRejected);
    auto r = base::FromJSON<protocol::JobRejected>(env.data.bytes).value();
    // True marks a refused start; the refusals of commands in the dispatch pass false in the same
    // place.
    EXPECT_TRUE(r.start);
    rejected.push_back(r.job_id);
  }
  EXPECT_EQ(rejected, std::vector<std::string>(std::begin(bad), std::end(bad)));
  EXPECT_TRUE(logs_.Has({"ERROR", "job rejected: invalid job id", "job=JOB_a"}));
  // The longest id the rule admits still starts.
  protocol::JobStart longest{.job = {.id = "job_" + std::string(64, '9'), .prompt = "hi"}, .next_seq = 1};
  // 64 characters after "job_" pass while the 65 in the list above do not, which pins the limit
  // from both sides.
  ASSERT_TRUE(Feed(protocol::Encode(protocol::kFrameJobStart, longest).value()));
  EXPECT_EQ(handler_.Starts().size(), 1u);
}

TEST_F(DispatchTest, SealedContentEndsTheConnectionUnread) {
  // Only the prefix up to the first colon counts for Sealed; the rest is not parsed on a machine
  // without a key.
  const std::string sealed = "vorn-e2ee:v1:k:n:c";
  // One message for each field that is checked: the prompt of a start, the text of a command, and
  // the prompt that comes along with a command.
  const std::string messages[] = {
      Message(protocol::kFrameJobStart, R"({"job":{"id":"job_s","prompt":")" + sealed + R"("},"next_seq":1})"),
      Message(protocol::kFrameJobCommand, base::ToJSON(CommandFrame("job_c", "c1", sealed)).value()),
      Message(protocol::kFrameJobCommand, [&] {
        auto f = CommandFrame("job_c", "c2");
        f.job.prompt = sealed;
        return base::ToJSON(f).value();
      }()),
  };
  for (const auto& m : messages) {
    auto st = Feed(m);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrCannotOpen()));
    EXPECT_EQ(st.error().Message(), "chat could not be decrypted; pair this device with the original recovery key");
  }
  EXPECT_TRUE(handler_.Starts().empty());
  EXPECT_TRUE(handler_.Commands().empty());
  // The check for sealed content runs before ReceiveCommand, so the command is neither stored nor
  // acknowledged when the connection ends.
  EXPECT_TRUE(inbox_.ids.empty());
  EXPECT_TRUE(conn_.Written().empty());
}

TEST_F(DispatchTest, CommandsAreStoredThenHandedOnThenAcknowledged) {
  ASSERT_TRUE(Feed(Message(protocol::kFrameJobCommand, base::ToJSON(CommandFrame("job_c", "c1")).value())));
  // The same frame again: the inbox answers kDuplicatePending, so the command is acknowledged a
  // second time but not handed on, giving two acks for one run.
  ASSERT_TRUE(Feed(Message(protocol::kFrameJobCommand, base::ToJSON(CommandFrame("job_c", "c1")).value())));
  EXPECT_EQ(inbox_.ids, std::vector<std::string>{"c1"});
  ASSERT_EQ(handler_.Commands().size(), 1u);
  EXPECT_EQ(handler_.Commands()[0].command_id, "c1");
  EXPECT_EQ(Acked(), (std::vector<std::string>{"c1", "c1"}));
  EXPECT_TRUE(logs_.Has({"INFO", "command received", "job=job_c", "kind=message", "command=c1"}));
  EXPECT_TRUE(logs_.Has({"INFO", "command seen before; acked again, not run twice", "job=job_c", "command=c1",
                         "state=duplicate-pending"}));
}

// The first command has an inbox but no id, the second an id but no inbox. Either lack alone rules
// out storing and acknowledging, yet the command still reaches the handler.
TEST_F(DispatchTest, CommandsWithoutIdOrInboxAreHandedOnUnacknowledged) {
  ASSERT_TRUE(Feed(Message(protocol::kFrameJobCommand, base::ToJSON(CommandFrame("job_c", "")).value())));
  opts_.inbox = nullptr;
  ASSERT_TRUE(Feed(Message(protocol::kFrameJobCommand, base::ToJSON(CommandFrame("job_c", "c9")).value())));
  EXPECT_EQ(handler_.Commands().size(), 2u);
  EXPECT_TRUE(inbox_.ids.empty());
  EXPECT_TRUE(Acked().empty());
}

TEST_F(DispatchTest, CommandThatCannotBeStoredIsNeitherRunNorAcknowledged) {
  inbox_.fail = true;
  // The status stays true: a full disk costs this one command its ack, not the connection.
  ASSERT_TRUE(Feed(Message(protocol::kFrameJobCommand, base::ToJSON(CommandFrame("job_c", "c1")).value())));
  EXPECT_TRUE(handler_.Commands().empty());
  EXPECT_TRUE(Acked().empty());
  EXPECT_TRUE(logs_.Has({"ERROR", "could not store command; not acked, the relay sends it again", "job=job_c",
                         "command=c1", "disk full"}));
}

TEST_F(DispatchTest, FailedAcknowledgementEndsTheConnection) {
  conn_.FailWrites(true);
  auto st = Feed(Message(protocol::kFrameJobCommand, base::ToJSON(CommandFrame("job_c", "c1")).value()));
  EXPECT_FALSE(st);
  // The inbox knows c1 by now, so if the same command came again it would be acknowledged without
  // a second run.
  EXPECT_EQ(handler_.Commands().size(), 1u);  // stored and handed on before the ack
}

// A guard that answers a fixed verdict and can fail to remember.
class FixedGuard final : public CommandGuard {
 public:
  Verdict Check(const std::string&, const GuardCommand&, base::Time) override { return verdict; }
  // Fails before it records anything, so remembered lists only the commands that were really kept.
  base::Status Remember(const std::string&, const GuardCommand& c, base::Time) override {
    if (fail) return base::Failf("guard disk full");
    remembered.push_back(c.id);
    return base::Ok();
  }
  Verdict verdict = Verdict::kFresh;
  bool fail = false;
  std::vector<std::string> remembered;
};

// Calls ReceiveCommand directly, past the opening of a sealed frame. All three commands carry the
// guard id m1 but have their own command ids: the guard remembers by the first, acks go by the
// second.
TEST_F(DispatchTest, SignedCommandsPassTheGuard) {
  FixedGuard guard;
  opts_.guard = &guard;
  const GuardCommand signed_command{.id = "m1", .kind = "message"};

  guard.verdict = Verdict::kSeen;
  // A command the guard has seen is only acknowledged; it gets to neither the inbox nor the
  // handler.
  ASSERT_TRUE(ReceiveCommand(MakeLink(), signed_command, CommandFrame("job_c", "c1")));
  EXPECT_TRUE(inbox_.ids.empty());
  EXPECT_TRUE(handler_.Commands().empty());
  EXPECT_TRUE(logs_.Has({"command seen before", "state=duplicate-done"}));

  guard.verdict = Verdict::kFresh;
  guard.fail = true;
  ASSERT_TRUE(ReceiveCommand(MakeLink(), signed_command, CommandFrame("job_c", "c2")));
  EXPECT_TRUE(handler_.Commands().empty());
  EXPECT_TRUE(logs_.Has({"ERROR", "could not remember a signed command; not acked, the relay sends it again"}));

  guard.fail = false;
  ASSERT_TRUE(ReceiveCommand(MakeLink(), signed_command, CommandFrame("job_c", "c3")));
  EXPECT_EQ(handler_.Commands().size(), 1u);
  EXPECT_EQ(guard.remembered, std::vector<std::string>{"m1"});
  // c2 is absent because the guard could not remember it; c1 was acked as a repeat and c3 after
  // its run.
  EXPECT_EQ(Acked(), (std::vector<std::string>{"c1", "c3"}));
}

// The scheme turns from http to ws and from https to wss, ws and wss stay, and trailing slashes
// go, even two, before the path is added.
TEST(WebSocketURLTest, Cases) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://relay.example.com/", "wss://relay.example.com/runner/connect"},
      {"https://relay.example.com", "wss://relay.example.com/runner/connect"},
      {"http://127.0.0.1:8080//", "ws://127.0.0.1:8080/runner/connect"},
      {"wss://relay.example.com", "wss://relay.example.com/runner/connect"},
      {"ws://localhost:1", "ws://localhost:1/runner/connect"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(WebSocketURL(in), want) << in;
}

TEST(LivenessTest, RotateIn) {
  const base::Time now = base::ParseRFC3339("2025-01-01T00:00:00Z").value();
  // Rotation comes 45 s ahead of the given time: 10 min less 45 s is 9 min 15 s. With exactly 45 s
  // left there is nothing to wait for, and the answer is already nullopt.
  EXPECT_EQ(RotateIn(now.Add(10min), now), std::optional<base::Duration>(9min + 15s));
  EXPECT_EQ(RotateIn(now.Add(30s), now), std::nullopt);
  EXPECT_EQ(RotateIn(now.Add(45s), now), std::nullopt);
  EXPECT_EQ(RotateIn(base::Time{}, now), std::nullopt);
}

TEST(LivenessTest, Slept) {
  const base::Time wall = base::ParseRFC3339("2025-01-01T00:00:00Z").value();
  const auto mono = std::chrono::steady_clock::time_point{} + 1h;
  const ClockReading start{wall, mono};
  struct Case {
    std::string name;
    base::Duration wall_gap, mono_gap;
    bool want;
  };
  // The wall clock leads by 60 s, 9 s and 10.001 s in the first three cases. In the fourth both
  // clocks agree on 16 s, so a long enough tick counts without any lead.
  const Case cases[] = {
      {"slept a minute", 65s, 5s, true},
      {"wall ahead by 9 s", 14s, 5s, false},
      {"wall ahead by just over 10 s", 15s + 1ms, 5s, true},
      {"tick delayed to 16 s", 16s, 16s, true},
      {"on time", 5s, 5s, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Slept(start, ClockReading{wall.Add(c.wall_gap), mono + c.mono_gap}), c.want) << c.name;
  }
}

TEST(LivenessTest, WakeWatcherLeavesOneWakeUpForManySleeps) {
  base::FakeClock clock;
  WakeSlot wake;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread watcher([&, ctx = ctx] { WatchWakes(ctx, wake, clock, 5s); });
  for (int i = 0; i < 3; ++i) {
    // The watcher must be asleep on the clock before time moves; a jump made before its first
    // reading would go unnoticed.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    // The jump comes before the tick, so the watcher finds a wall gap of 60 s plus 5 s.
    clock.SetNow(clock.Now().Add(60s));  // the machine slept a minute
    clock.Advance(5s);
  }
  // Once the watcher sleeps again it is done with the third tick, so cancelling now cannot cut
  // that one off.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel();
  watcher.join();
  EXPECT_TRUE(wake.TryReceive());
  // Three wake-ups were raised, but the slot keeps one, so the second receive finds it empty.
  EXPECT_FALSE(wake.TryReceive());

  // Regular ticks raise nothing.
  auto [ctx2, cancel2] = base::WithCancel(base::Background());
  std::thread quiet([&, ctx2 = ctx2] { WatchWakes(ctx2, wake, clock, 5s); });
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(5s);
  }
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel2();
  quiet.join();
  EXPECT_FALSE(wake.TryReceive());
}

TEST(LivenessTest, WaitBetweenConnections) {
  base::FakeClock clock;
  WakeSlot wake;
  {
    std::thread t([&] {
      // Moving the clock before WaitBetween sleeps on it would leave the wait with its full 8 s
      // still to go and no one to end it.
      ASSERT_TRUE(clock.WaitForSleepers(1));
      clock.Advance(8s);
    });
    EXPECT_EQ(WaitBetween(base::Background(), wake, clock, 8s), Waited::kPassed);
    t.join();
  }
  {
    std::thread t([&] {
      ASSERT_TRUE(clock.WaitForSleepers(1));
      wake.Send();
    });
    EXPECT_EQ(WaitBetween(base::Background(), wake, clock, 8s), Waited::kWoke);
    t.join();
    // WaitBetween took the wake-up out of the slot; left there, it would cut the next wait short
    // as well.
    EXPECT_FALSE(wake.TryReceive());
  }
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the call, with the slot empty and the clock standing still, so only the
  // context can end this wait.
  cancel();
  EXPECT_EQ(WaitBetween(ctx, wake, clock, 8s), Waited::kEnded);
}

TEST(LivenessTest, WhichEndingsRedialAtOnce) {
  const auto closed = [](int code) {
    // Wrapped the way ReadLoop wraps a failed read, so the close code has to be found beneath the
    // outer error.
    return base::Wrap(base::Error::WithDetail("websocket closed", CloseStatus{code, ""}), "read from relay");
  };
  EXPECT_TRUE(ReconnectsAtOnce(closed(4001)));
  EXPECT_FALSE(ReconnectsAtOnce(closed(4000)));
  EXPECT_FALSE(ReconnectsAtOnce(closed(1000)));
  EXPECT_TRUE(ReconnectsAtOnce(base::Wrap(RotationCause(), "session")));
  EXPECT_TRUE(ReconnectsAtOnce(WakeCause()));
  EXPECT_TRUE(ReconnectsAtOnce(ChangedAgentsCause()));
  EXPECT_FALSE(ReconnectsAtOnce(SilenceCause()));
  // Wording counts for nothing: an error that merely speaks of reconnecting is none of the known
  // causes and does not redial at once.
  EXPECT_FALSE(ReconnectsAtOnce(base::Errorf("token about to expire; reconnecting with a fresh one")));
}

TEST(MirrorTest, Sameness) {
  protocol::Agent claude;
  claude.name = "claude";
  EXPECT_TRUE(SameAgents({}, {}));
  EXPECT_FALSE(SameAgents({}, {claude}));
  EXPECT_TRUE(SameAgents({claude}, {claude}));

  using Chats = std::optional<std::vector<protocol::LocalChat>>;
  EXPECT_TRUE(SameChats(std::nullopt, std::nullopt));
  // No list at all and an empty list are different states, so going from one to the other counts
  // as a change.
  EXPECT_FALSE(SameChats(std::nullopt, Chats(std::vector<protocol::LocalChat>{})));
  EXPECT_TRUE(SameChats(Chats(std::vector<protocol::LocalChat>{}), Chats(std::vector<protocol::LocalChat>{})));
}

TEST(DraftsTest, OfferNeedsARunningPumpAndRoom) {
  auto drafts = NewDrafts();
  const protocol::JobDraft draft{"job_a", 3, 0, "hel"};
  // No pump is counted yet, so the draft is turned away although the queue is empty.
  EXPECT_FALSE(drafts->Offer(draft));
  drafts->pumps().fetch_add(1);
  for (size_t i = 0; i < kDraftQueue; ++i) EXPECT_TRUE(drafts->Offer(draft));
  // Equal drafts are not merged, so kDraftQueue of them fill the queue. The next is refused at
  // once, unlike an ack, which waits for room.
  EXPECT_FALSE(drafts->Offer(draft));
}

}  // namespace
}  // namespace vorn::connection
