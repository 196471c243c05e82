// The relay session end to end: Run against the relay stand-in over a real
// WebSocket on 127.0.0.1, with a real outbox and inbox on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/base/fake_clock.h"
#include "internal/chatcrypto/testpeer/console_peer.h"
#include "internal/runner/connection/internal.h"
#include "internal/runner/connection/testing.h"
#include "internal/testutil/testutil.h"
#include "tests/relay_standin/relay_standin.h"

namespace vorn::connection {
namespace {

using namespace std::chrono_literals;
using relaystandin::Frame;
using relaystandin::OfType;
using relaystandin::RelayStandin;

// Hands out the given tokens in turn, repeating the last; or fails with err.
class ListTokens final : public tokens::Source {
 public:
  // The list must not be empty: Token computes list_.size() - 1, which would wrap round to a huge
  // index for a list with nothing in it.
  explicit ListTokens(std::vector<std::string> list) : list_(std::move(list)) {}
  base::Result<std::string> Token(const base::Context&) override {
    std::lock_guard lock(mu_);
    if (err) return base::Fail(*err);
    // The index stops at the last entry while next_ goes on counting. With {first, second} the
    // calls yield first, second, second and so on, so a source never runs dry however often the
    // session dials.
    const std::string t = list_[std::min(next_, list_.size() - 1)];
    ++next_;
    return t;
  }
  std::optional<base::Error> err;

 private:
  std::mutex mu_;
  std::vector<std::string> list_;
  size_t next_ = 0;
};

// A relay token (unsigned JWT) expiring at exp.
std::string TokenExpiring(base::Time exp) {
  // Both halves use the unpadded URL alphabet that JWTs require. The signature part is a plain
  // placeholder: the tests need only an expiry that can be read back out of the claims.
  const std::string header = base::Base64Encode(R"({"alg":"none"})", base::kRawURLBase64);
  const std::string claims = base::Base64Encode(fmt::format(R"({{"exp":{}}})", exp.unix_sec), base::kRawURLBase64);
  return header + "." + claims + ".sig";
}

protocol::JobEvent Event(int64_t seq, std::string job = "job_a") {
  protocol::JobEvent e;
  e.job_id = std::move(job);
  e.seq = seq;
  e.type = "log";
  e.payload.bytes = fmt::format(R"({{"text":"line {}"}})", seq);
  return e;
}

// Keeps the order in which the relay received the events and skips the other frame types, so a
// comparison with Range checks loss, repetition and order at once. A frame that does not parse
// fails in value().
std::vector<int64_t> Seqs(const std::vector<Frame>& frames) {
  std::vector<int64_t> seqs;
  for (const auto& f : OfType(frames, protocol::kFrameJobEvent)) {
    seqs.push_back(base::FromJSON<protocol::JobEvent>(f.data).value().seq);
  }
  return seqs;
}

// Both ends are included: Range(1, 3) is {1, 2, 3}. When from is greater than to, the result is
// empty.
std::vector<int64_t> Range(int64_t from, int64_t to) {
  std::vector<int64_t> v;
  for (int64_t i = from; i <= to; ++i) v.push_back(i);
  return v;
}

// One runner and one relay stand-in, with short timings; Run goes on a
// thread of its own until Stop.
struct Harness {
  // The relay's expected token and runner id match those put into opts below. Tests that bring
  // their own tokens pass other relay options. Nothing starts here, so a test can still change
  // opts, machine and token_source before Start.
  explicit Harness(relaystandin::Options relay_options = {.token = "tok", .runner_id = "runner_1"})
      : relay(relay_options) {
    box = outbox::Outbox::Open((dir.path() / "outbox").string()).value();
    commands = inbox::Inbox::Open((dir.path() / "inbox").string(), base::Now()).value();
    durable = std::make_unique<DurableInbox>(*commands);
    token_source = std::make_shared<ListTokens>(std::vector<std::string>{"tok"});
    // opts takes plain pointers to members of this object, so Run must have returned before they
    // are destroyed; the destructor sees to that by stopping first.
    opts.snapshots = &machine;
    opts.relay_url = relay.URL();
    opts.runner_id = "runner_1";
    opts.tokens = token_source;
    opts.hello.version = "1.2.3";
    opts.hello.repos = std::vector<std::string>{"web"};
    opts.handler = &handler;
    opts.outbox = box.get();
    opts.inbox = durable.get();
    opts.log = logs.log();
    opts.timing.backoff_first = 20ms;
    opts.timing.backoff_max = 100ms;
    // Zero in place of a real interval, so that the check for a machine waking from sleep plays no
    // part in these tests.
    opts.timing.wake_check = base::Duration::zero();
  }
  ~Harness() { Stop(); }

  void Start() {
    auto [c, cancel_run] = base::WithCancel(base::Background());
    ctx = c;
    cancel = cancel_run;
    // ctx and cancel are stored before the thread begins, since the thread reads ctx. It writes
    // result without a lock, so a test may look at result only after Stop has joined.
    runner = std::thread([this] { result = Run(ctx, opts); });
  }
  void Stop() {
    // Stop may be called repeatedly: a runner that never started or was already joined is left
    // alone. Tests and derived destructors rely on this, because ~Harness calls it once more.
    if (!runner.joinable()) return;
    cancel();
    runner.join();
  }
  void Put(int64_t from, int64_t to) {
    // An ASSERT in a helper leaves only the helper. After a failed Put the test itself goes on,
    // with the failure recorded.
    for (int64_t i = from; i <= to; ++i) ASSERT_TRUE(box->Put(Event(i)));
  }
  bool WaitRelay(const std::function<bool()>& pred) { return relay.WaitFor(pred, testutil::kDrivenWait); }
  // The outbox has no change event of its own: look at it again and again
  // until it holds n events or a generous deadline passes.
  bool WaitPending(size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + testutil::kDrivenWait;
    // Waits for exactly n, not for n or fewer. It therefore suits only counts at which the outbox
    // comes to rest; a count passed through between two looks could be missed.
    while (box->Pending().size() != n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }
  bool WaitOutboxEmpty() { return WaitPending(0); }

  testutil::TempDir dir;
  RelayStandin relay;
  std::unique_ptr<outbox::Outbox> box;
  std::unique_ptr<inbox::Inbox> commands;
  std::unique_ptr<DurableInbox> durable;
  std::shared_ptr<ListTokens> token_source;
  RecordingHandler handler;
  FakeMachine machine;
  LogCapture logs;
  Options opts;
  base::Context ctx;
  base::CancelFunc cancel;
  std::thread runner;
  std::optional<base::Status> result;
};

// The events are stored before Start, so they are ready when the connection opens and would show
// up ahead of the greeting if the order were not kept.
TEST(SessionTest, HelloComesFirstWithTheHandshakeHeaders) {
  Harness h;
  h.Put(1, 3);
  h.machine.clis = [] { return std::vector<std::string>{"claude", "echo"}; };
  protocol::Agent claude;
  claude.name = "claude";
  h.machine.agents = [claude] { return std::vector<protocol::Agent>{claude}; };
  protocol::Readiness ready;
  ready.checks = std::vector<protocol::Check>{{.id = "git", .status = "ok"}};
  h.machine.readiness = [ready] { return std::optional(ready); };
  h.Start();
  // An empty outbox means that all three events were acknowledged, so the relay must have recorded
  // the handshake, the greeting and the events by now. The checks below need no further waiting.
  ASSERT_TRUE(h.WaitOutboxEmpty());

  const auto handshakes = h.relay.Handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  EXPECT_EQ(handshakes[0].target, "/runner/connect");
  EXPECT_EQ(handshakes[0].authorization, "Bearer tok");
  EXPECT_EQ(handshakes[0].runner_id, "runner_1");

  const auto frames = h.relay.Frames(0);
  // One greeting and three events make four. Other frames may be mixed in, hence a lower bound and
  // the filtering in Seqs.
  ASSERT_GE(frames.size(), 4u);
  ASSERT_EQ(frames[0].type, "hello");
  auto hello = base::FromJSON<protocol::Hello>(frames[0].data).value();
  EXPECT_EQ(hello.version, "1.2.3");
  EXPECT_EQ(hello.clis, (std::vector<std::string>{"claude", "echo"}));
  ASSERT_EQ(hello.agents.size(), 1u);
  EXPECT_EQ(hello.agents[0].name, "claude");
  EXPECT_EQ(hello.readiness, ready);
  EXPECT_EQ(Seqs(frames), Range(1, 3));
  EXPECT_TRUE(h.logs.Has({"INFO", "connected to relay", "runner=runner_1", "repos=[web]", "clis=\"[claude echo]\""}));
}

// The pump lets 64 events go unacknowledged and sends more only once that number has fallen to
// half. The relay's automatic acknowledgements are off so that the test can move the count one
// event at a time.
TEST(SessionTest, SixtyFourInFlightThenRefillAtHalf) {
  Harness h;
  h.relay.SetAckEvents(false);
  h.Put(1, 100);
  h.Start();
  ASSERT_TRUE(h.WaitRelay([&] { return Seqs(h.relay.Frames(0)).size() == 64; }));
  EXPECT_EQ(Seqs(h.relay.Frames(0)), Range(1, 64));

  for (int64_t i = 1; i <= 31; ++i) ASSERT_TRUE(h.relay.AckEvent("job_a", i));
  // 100 stored less 31 acknowledged leaves 69. Waiting for that shows the acknowledgements were
  // processed before the relay's count is read; 64 - 31 = 33 are still in flight, one above the
  // half.
  ASSERT_TRUE(h.WaitPending(69));
  EXPECT_EQ(Seqs(h.relay.Frames(0)).size(), 64u);  // 33 in flight: no refill yet

  // This one brings the number in flight to 32, exactly half, and so triggers the refill: 32 more
  // go out, 65 to 96, and the relay's total becomes 96.
  ASSERT_TRUE(h.relay.AckEvent("job_a", 32));
  ASSERT_TRUE(h.WaitRelay([&] { return Seqs(h.relay.Frames(0)).size() == 96; }));
  EXPECT_EQ(Seqs(h.relay.Frames(0)), Range(1, 96));

  // Now 65 to 96 remain in flight, again 32, and the refill takes the last four events. It is
  // smaller than the room available because nothing else is stored.
  for (int64_t i = 33; i <= 64; ++i) ASSERT_TRUE(h.relay.AckEvent("job_a", i));
  ASSERT_TRUE(h.WaitRelay([&] { return Seqs(h.relay.Frames(0)).size() == 100; }));
  for (int64_t i = 65; i <= 100; ++i) ASSERT_TRUE(h.relay.AckEvent("job_a", i));
  ASSERT_TRUE(h.WaitOutboxEmpty());
  EXPECT_EQ(Seqs(h.relay.AllFrames()), Range(1, 100));  // nothing sent twice
  EXPECT_EQ(h.relay.Connections(), 1u);
}

// A rejection settles an event just as an acknowledgement does: it leaves the outbox, which can
// then become empty, but its content is kept in the dead folder.
TEST(SessionTest, RejectedEventMovesToTheDeadFolder) {
  Harness h;
  h.relay.RejectEvent("job_a", 2, "schema mismatch");
  h.Put(1, 3);
  h.Start();
  ASSERT_TRUE(h.WaitOutboxEmpty());
  std::vector<protocol::JobEvent> dead;
  for (const auto& f : std::filesystem::directory_iterator(h.dir.path() / "outbox" / "dead")) {
    dead.push_back(base::FromJSON<protocol::JobEvent>(testutil::ReadFile(f.path())).value());
  }
  ASSERT_EQ(dead.size(), 1u);
  // The whole event is compared, not just its number, so the dead folder must hold what was
  // stored, payload included.
  EXPECT_EQ(dead[0], Event(2));
  EXPECT_TRUE(h.logs.Has({"WARN", "relay rejected event; moved to the dead-letter folder", "job=job_a", "seq=2",
                          "reason=\"schema mismatch\""}));
  EXPECT_EQ(Seqs(h.relay.AllFrames()), Range(1, 3));
}

TEST(SessionTest, EventsThatCannotBeSentAreDeadLetteredAndTheRestGoOut) {
  Harness h;
  protocol::JobEvent huge = Event(1);
  // The text alone is as long as the largest frame allowed, so with the JSON around it the event
  // is bound to exceed the limit.
  huge.payload.bytes = R"({"text":")" + std::string(kMaxEventFrame, 'x') + R"("})";
  ASSERT_TRUE(h.box->Put(huge));
  protocol::JobEvent broken = Event(2);
  // Not valid JSON. The outbox takes it nevertheless, so the trouble appears only when the pump
  // builds the frame.
  broken.payload.bytes = R"({"text": oops)";
  ASSERT_TRUE(h.box->Put(broken));
  h.Put(3, 3);
  h.Start();
  ASSERT_TRUE(h.WaitOutboxEmpty());
  // The two unsendable events come first in the queue. Event 3 arriving shows that they neither
  // block those behind them nor, as the connection count below confirms, cost the connection.
  EXPECT_EQ(Seqs(h.relay.AllFrames()), std::vector<int64_t>{3});
  EXPECT_TRUE(h.logs.Has({"WARN", "event too large for the relay; moved to the dead-letter folder", "seq=1"}));
  EXPECT_TRUE(h.logs.Has({"WARN", "event cannot be encoded for the relay; moved to the dead-letter folder", "seq=2"}));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(h.dir.path() / "outbox" / "dead"),
                          std::filesystem::directory_iterator()),
            2);
  EXPECT_EQ(h.relay.Connections(), 1u);
}

TEST(SessionTest, RelayThatStopsAcknowledgingGetsTheEventsAgain) {
  Harness h;
  // Short enough to expire within the test. Without any acknowledgement in this time the session
  // ends and Run connects again.
  h.opts.timing.ack_wait = 300ms;
  h.relay.SetAckEvents(false);
  h.Put(1, 3);
  h.Start();
  // Waiting for three events on the second connection, not just for the connection, matters
  // because the resending happens some time after the handshake.
  ASSERT_TRUE(h.WaitRelay([&] { return h.relay.Connections() >= 2 && Seqs(h.relay.Frames(1)).size() == 3; }));
  EXPECT_EQ(Seqs(h.relay.Frames(0)), Range(1, 3));
  EXPECT_EQ(Seqs(h.relay.Frames(1)), Range(1, 3));
  EXPECT_TRUE(h.logs.Has({"WARN", "disconnected from relay; retrying"}));
  // Sending does not remove anything from the outbox; only an answer from the relay does. That is
  // what makes the second delivery possible.
  EXPECT_EQ(h.box->Pending().size(), 3u);

  // From here on events that arrive are acknowledged. Those already received without an answer may
  // need one more round of ack_wait and reconnecting before the outbox drains.
  h.relay.SetAckEvents(true);
  ASSERT_TRUE(h.WaitOutboxEmpty());
}

// Calls PumpOutbox directly on a connection without a relay behind it; the Harness lends only its
// outbox and options and is never started. Nothing feeds the acknowledgement queue, so the pump
// has to give up by itself.
TEST(SessionTest, PumpGivesUpWithTheNumberInFlight) {
  Harness h;
  h.opts.timing.ack_wait = 300ms;
  h.Put(1, 3);
  FakeConn conn;
  AckQueue acks(kAckQueue);
  auto [ctx, cancel] = base::WithCancelCause(base::Background());
  Options o = h.opts;
  const Link link{o, conn, ctx, cancel, acks};
  auto st = PumpOutbox(link);
  ASSERT_FALSE(st);
  // The number is what was in flight at the time, here all three stored events, and the time is
  // the ack_wait set above.
  EXPECT_EQ(st.error().Message(), "no ack for 3 events within 300ms");
}

TEST(SessionTest, StrayAcknowledgementsNeverHoldTheReader) {
  Harness h;
  h.Start();
  ASSERT_TRUE(h.WaitRelay([&] { return h.relay.Connections() == 1; }));
  // Nothing is in flight: none of these settles anything, and more of them
  // than the acknowledgement queue holds must not stop the reading.
  for (int64_t i = 0; i <= static_cast<int64_t>(kAckQueue); ++i) ASSERT_TRUE(h.relay.AckEvent("job_x", i));
  // Frames on one connection are read in order, so this job can reach the handler only if the
  // reader got through all the acknowledgements before it. A reader blocked on a full queue would
  // never come to it.
  ASSERT_TRUE(h.relay.SendFrame(protocol::kFrameJobStart,
                                protocol::JobStart{.job = {.id = "job_s", .repo = "web", .prompt = "hi"}}));
  ASSERT_TRUE(h.handler.WaitFor([&] { return h.handler.Starts().size() == 1; }));
  EXPECT_EQ(h.handler.Starts()[0].job.id, "job_s");
  EXPECT_EQ(h.relay.Connections(), 1u);
}

TEST(SessionTest, LargeBacklogDrainsInOrderFromTheStoredEntries) {
  Harness h;
  h.relay.SetAckEvents(false);
  constexpr int64_t kBacklog = 4000;
  for (int64_t i = 1; i <= kBacklog; ++i) {
    protocol::JobEvent e = Event(i);
    // 4 KiB of text for each of 4000 events is about 16 MB in all, enough to make needless copies
    // costly.
    e.payload.bytes = fmt::format(R"({{"text":"{}"}})", std::string(4096, 'x'));
    ASSERT_TRUE(h.box->Put(std::move(e)));
  }
  h.Start();
  // With acknowledgements off the pump stops at its limit and keeps hold of these entries, which
  // gives the reference counts below a steady state to be read in.
  ASSERT_TRUE(h.WaitRelay([&] { return h.relay.Count(protocol::kFrameJobEvent) == kMaxInFlight; }));
  // What is in flight is the outbox's own entry (held here, by the outbox
  // and by the pump), not a copy of it.
  const auto pending = h.box->Pending(kMaxInFlight);
  for (const auto& entry : pending) EXPECT_GE(entry.use_count(), 3) << entry->event.seq;

  // Turned on before the manual acknowledgements, because those start the refill. In the opposite
  // order, refilled events could arrive while the relay still kept silent and would stay
  // unanswered.
  h.relay.SetAckEvents(true);
  for (int64_t i = 1; i <= static_cast<int64_t>(kMaxInFlight); ++i) ASSERT_TRUE(h.relay.AckEvent("job_a", i));
  // Draining takes seconds under a sanitizer on a loaded machine: what must
  // not happen is that it stops, so each wait is for the next event.
  for (size_t sent = h.relay.Count(protocol::kFrameJobEvent); sent < static_cast<size_t>(kBacklog);) {
    ASSERT_TRUE(h.WaitRelay([&] { return h.relay.Count(protocol::kFrameJobEvent) > sent; })) << "stopped at " << sent;
    sent = h.relay.Count(protocol::kFrameJobEvent);
  }
  ASSERT_TRUE(h.WaitOutboxEmpty());
  // Each number once and in rising order over all connections: nothing was lost, repeated or
  // overtaken during the refills.
  EXPECT_EQ(Seqs(h.relay.AllFrames()), Range(1, kBacklog));
  EXPECT_EQ(h.relay.Connections(), 1u);
}

// An acknowledgement names only job and seq, so two copies of one event in flight could not be
// told apart. The pump therefore keeps at most one event per key on the way.
TEST(SessionTest, EventsSharingAKeyGoOutOneAtATime) {
  Harness h;
  h.relay.SetAckEvents(false);
  // More copies of event 1 than fit in flight, then event 2: while one copy
  // is in flight the others wait, and event 2 behind them still goes out.
  constexpr int64_t kCopies = 70;
  for (int64_t i = 0; i < kCopies; ++i) ASSERT_TRUE(h.box->Put(Event(1)));
  h.Put(2, 2);
  h.Start();
  // Two frames out of 71 stored events: the first copy of event 1, and event 2, which the pump
  // reaches only by looking past the 69 waiting copies.
  ASSERT_TRUE(h.WaitRelay([&] { return Seqs(h.relay.Frames(0)).size() == 2; }));
  EXPECT_EQ(Seqs(h.relay.Frames(0)), (std::vector<int64_t>{1, 2}));

  // The relay answers later events itself, but the two it already holds need acknowledging by
  // hand. Settling event 1 frees its key, the next copy goes out and is answered, and so on
  // through the remaining 69.
  h.relay.SetAckEvents(true);
  ASSERT_TRUE(h.relay.AckEvent("job_a", 2));
  ASSERT_TRUE(h.relay.AckEvent("job_a", 1));
  ASSERT_TRUE(h.WaitOutboxEmpty());
  const auto seqs = Seqs(h.relay.AllFrames());
  // 70 sends for 70 stored copies: one acknowledgement settles one copy and does not clear the
  // others with the same key.
  EXPECT_EQ(std::count(seqs.begin(), seqs.end(), 1), kCopies);
  EXPECT_EQ(std::count(seqs.begin(), seqs.end(), 2), 1);
  EXPECT_EQ(h.relay.Connections(), 1u);
}

TEST(SessionTest, PumpFailureIsLoggedBeforeTheConnectionEnds) {
  Harness h;
  h.opts.timing.ack_wait = 300ms;
  h.relay.SetAckEvents(false);
  h.Put(1, 2);
  h.Start();
  // The line must name the cause with its count, here the 2 unanswered events, since the general
  // retry message awaited next is the same for other failures.
  ASSERT_TRUE(h.logs.WaitFor({"WARN", "event delivery failed; ending the connection", "no ack for 2 events within 300ms"}));
  ASSERT_TRUE(h.logs.WaitFor({"WARN", "disconnected from relay; retrying"}));
}

// Accepts into the durable inbox, noting whether the relay had already seen
// an acknowledgement of the command by then; fails for one command id.
class WatchedInbox final : public CommandInbox {
 public:
  // Both references must outlive this object, and Run must have stopped before it goes, as it
  // calls Accept from its own thread.
  WatchedInbox(CommandInbox& inner, RelayStandin& relay) : inner_(inner), relay_(relay) {}
  base::Result<inbox::Decision> Accept(const protocol::JobCommandFrame& frame, base::Time now) override {
    // Fails ahead of the bookkeeping, so the refused id is neither noted in seen nor stored by the
    // inner inbox.
    if (frame.command_id == failing) return base::Failf("no space left on device");
    // Only the first delivery of an id is checked. On a repeat the relay rightly holds an
    // acknowledgement from the first time, which would otherwise count as one sent too early.
    if (!seen.insert(frame.command_id).second) return inner_.Accept(frame, now);
    for (const auto& f : OfType(relay_.AllFrames(), protocol::kFrameCommandAck)) {
      // A substring search in the raw frame, which works as long as no id in the test is part of
      // another; cmd_1 and cmd_10 would be confused.
      if (f.data.find(frame.command_id) != std::string::npos) acked_before_stored = true;
    }
    return inner_.Accept(frame, now);
  }
  std::string failing;
  std::atomic<bool> acked_before_stored = false;
  std::set<std::string> seen;

 private:
  CommandInbox& inner_;
  RelayStandin& relay_;
};

TEST(SessionTest, CommandsAreStoredBeforeTheyAreAcknowledged) {
  Harness h;
  WatchedInbox watched(*h.durable, h.relay);
  watched.failing = "cmd_bad";
  h.opts.inbox = &watched;
  // Locals are destroyed in reverse order: this guard first, then watched, then h. Without it a
  // failed ASSERT would destroy watched while Run could still call it, since ~Harness stops the
  // thread only later.
  struct StopFirst {
    Harness& h;
    ~StopFirst() { h.Stop(); }  // before watched goes
  } stop_first{h};
  h.Start();
  ASSERT_TRUE(h.WaitRelay([&] { return h.relay.Connections() == 1; }));

  const auto frame = [](std::string id) {
    protocol::JobCommandFrame f;
    f.job.id = "job_c";
    f.command.kind = "message";
    f.command.text = "and the tests";
    f.command_id = std::move(id);
    return f;
  };
  const auto acks = [&] {
    std::vector<std::string> ids;
    for (const auto& f : OfType(h.relay.Frames(0), protocol::kFrameCommandAck)) {
      ids.push_back(base::FromJSON<protocol::CommandAck>(f.data).value().command_id);
    }
    return ids;
  };
  // Four deliveries cover the cases: a new command, the same one again, one that cannot be stored,
  // and a new one after the failure.
  ASSERT_TRUE(h.relay.SendFrame(protocol::kFrameJobCommand, frame("cmd_1")));
  ASSERT_TRUE(h.relay.SendFrame(protocol::kFrameJobCommand, frame("cmd_1")));
  ASSERT_TRUE(h.relay.SendFrame(protocol::kFrameJobCommand, frame("cmd_bad")));
  ASSERT_TRUE(h.relay.SendFrame(protocol::kFrameJobCommand, frame("cmd_2")));
  // cmd_2 was sent last and commands are handled in order, so once its acknowledgement is the
  // third, the one absent for cmd_bad is not merely late.
  ASSERT_TRUE(h.WaitRelay([&] { return acks().size() == 3; }));
  EXPECT_EQ(acks(), (std::vector<std::string>{"cmd_1", "cmd_1", "cmd_2"}));
  EXPECT_FALSE(watched.acked_before_stored);

  // The repeated cmd_1 was acknowledged twice but handed over once, and cmd_bad not at all: the
  // handler gets only commands newly stored.
  const auto handed = h.handler.Commands();
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_EQ(handed[0].command_id, "cmd_1");
  EXPECT_EQ(handed[1].command_id, "cmd_2");
  // The two commands are still pending because nothing in this test marks them as finished. An
  // acknowledgement to the relay does not take a command out of the inbox.
  const auto pending = h.commands->Pending();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].frame, frame("cmd_1"));
  EXPECT_TRUE(h.logs.Has({"command seen before; acked again, not run twice", "state=duplicate-pending"}));
  EXPECT_TRUE(h.logs.Has({"ERROR", "could not store command", "command=cmd_bad"}));
}

// A Harness whose waits between connections run on a fake clock.
struct FakeTimeHarness : Harness {
  explicit FakeTimeHarness(relaystandin::Options relay_options = {.token = "tok", .runner_id = "runner_1"})
      : Harness(relay_options) {
    // The base constructor has already filled opts and starts nothing, so these values replace the
    // short real-time ones before Run can see them.
    opts.clock = &clock;
    opts.timing.backoff_first = 1s;
    opts.timing.backoff_max = 10s;
  }
  ~FakeTimeHarness() { Stop(); }  // Run sleeps on the clock, which goes first
  // Waits for Run to sleep between connections and returns how long.
  base::Duration NextWait() {
    // EXPECT and not ASSERT, because ASSERT needs a function returning void. The clock is not
    // moved here: the caller must Advance it, or Run stays in the same sleep.
    EXPECT_TRUE(clock.WaitForSleepers(1));
    auto sleeps = clock.Sleeps();
    return sleeps.empty() ? base::Duration::zero() : sleeps.back();
  }
  base::FakeClock clock;
};

TEST(SessionTest, BackOffDoublesToTenSecondsAndResetsAfterALongConnection) {
  FakeTimeHarness h;
  h.relay.RefuseHandshakes(401);
  h.opts.console_url = "https://console.example";
  h.Start();
  // Doubling from 1 s gives 1, 2, 4, 8, then 16, which is cut to the limit of 10 s; the second 10
  // shows that it stays there.
  const base::Duration waits[] = {1s, 2s, 4s, 8s, 10s, 10s};
  for (const base::Duration& want : waits) {
    ASSERT_EQ(h.NextWait(), want);
    // The loop variable is a reference into waits, so comparing addresses finds the sixth round
    // even though its value equals the fifth. The relay is opened while Run sleeps, before the
    // Advance that sets off the dial.
    if (&want == &waits[5]) h.relay.RefuseHandshakes(0);  // the next dial gets through
    h.clock.Advance(want);
  }
  EXPECT_TRUE(h.logs.Has({"WARN", "the relay refused this machine's sign-in; retrying",
                          "sign in again with `vorn login --server https://console.example`",
                          "err=\"dial relay: HTTP 401\"", "in=10s"}));
  ASSERT_TRUE(h.WaitRelay([&] { return h.relay.Connections() == 1; }));
  h.clock.Advance(11s);  // the connection has now lasted longer than 10 s
  ASSERT_TRUE(h.relay.CloseLatest(1000));
  // Back to the first step. Had the connection not counted as a lasting one, the wait would have
  // been 10 s again.
  EXPECT_EQ(h.NextWait(), 1s);
}

TEST(SessionTest, CloseStatus4001RedialsAtOnce) {
  struct Case {
    int code;
    bool at_once;
  };
  // A new harness for each case, so that neither the back-off nor the limit on immediate redials
  // carries over from the case before.
  for (const Case c : {Case{4001, true}, Case{4000, false}, Case{1000, false}}) {
    FakeTimeHarness h;
    h.Start();
    // The stand-in must have recorded the connection before it can close it.
    ASSERT_TRUE(h.WaitRelay([&] { return h.relay.Connections() == 1; }));
    ASSERT_TRUE(h.relay.CloseLatest(c.code, "bye"));
    if (c.at_once) {
      ASSERT_TRUE(h.WaitRelay([&] { return h.relay.Connections() == 2; })) << c.code;
      EXPECT_TRUE(h.clock.Sleeps().empty()) << c.code;
      EXPECT_TRUE(h.logs.Has({"INFO", "reconnecting to the relay at once", "status 4001"}));
      EXPECT_FALSE(h.logs.Has({"disconnected from relay"}));
    } else {
      // The clock stands still, so Run remains in this sleep and the connection count on the next
      // line cannot change while it is read.
      EXPECT_EQ(h.NextWait(), 1s) << c.code;
      EXPECT_EQ(h.relay.Connections(), 1u) << c.code;
    }
  }
}

TEST(SessionTest, ImmediateRedialsAreAtMostOnePerSecond) {
  FakeTimeHarness h;
  h.Start();
  ASSERT_TRUE(h.WaitRelay([&] { return h.relay.Connections() == 1; }));
  ASSERT_TRUE(h.relay.CloseLatest(4001));
  ASSERT_TRUE(h.WaitRelay([&] { return h.relay.Connections() == 2; }));
  // The first redial has no earlier one to keep its distance from, so it happens without any
  // sleep.
  EXPECT_TRUE(h.clock.Sleeps().empty());
  // The second one follows at once on the (stopped) clock: it waits out the
  // rest of the second.
  ASSERT_TRUE(h.relay.CloseLatest(4001));
  // No time has passed on the clock since the first redial, so the rest of the second is the full
  // 1 s.
  EXPECT_EQ(h.NextWait(), 1s);
  EXPECT_EQ(h.relay.Connections(), 2u);
  h.clock.Advance(1s);
  ASSERT_TRUE(h.WaitRelay([&] { return h.relay.Connections() == 3; }));
  // The wait above has the same length as the first back-off step, so its duration alone proves
  // little. Two lines for an immediate redial and none for a disconnection show which of the two
  // it was.
  EXPECT_EQ(h.logs.Count({"INFO", "reconnecting to the relay at once", "status 4001"}), 2u);
  EXPECT_FALSE(h.logs.Has({"disconnected from relay"}));
}

// A connection whose pings wait for the test, and whose reads are scripted:
// messages and failures in the order pushed.
class ScriptedConn final : public Conn {
 public:
  void Push(base::Result<std::string> item) { incoming_.Put(std::move(item)); }

  base::Result<std::string> Read(const base::Context& ctx) override {
    {
      std::lock_guard lock(mu_);
      // The read loop reads with the session's context.
      if (!session_) session_ = ctx;
    }
    // Taken after mu_ is released: this can block for long, and Session needs the lock meanwhile.
    auto item = incoming_.Take(ctx);
    // Two layers of failure: this one is the mailbox itself, ended by the context or by Close. A
    // scripted failure arrives as a successfully taken item and is passed on by the return below.
    if (!item) return base::Fail(item.error());
    return std::move(*item);
  }
  base::Status Write(const base::Context&, std::string) override { return base::Ok(); }
  base::Status Ping(const base::Context& ctx) override {
    pinged_.Close();
    const base::Event events[] = {fail_pings_, ctx.Done()};
    // Index 0 is the failure scripted by the test; otherwise the caller's context ended, which is
    // how a ping runs out of time.
    if (base::WaitAny(events) == 0) return base::Fail(ping_error_);
    return base::Fail(base::Wrap(ctx.Err().error(), "ping"));
  }
  void Close() override { incoming_.Close(); }

  // Closed once a ping waits for its pong.
  const base::Event& Pinged() const { return pinged_; }
  // Every ping waiting now or later fails with err.
  void FailPings(base::Error err) {
    // The error is set before the event closes, because a ping that wakes up reads it straight
    // away.
    ping_error_ = std::move(err);
    fail_pings_.Close();
  }
  base::Context Session() const {
    std::lock_guard lock(mu_);
    // Before the first Read there is no session to return, and a background context is never done.
    // The test asks only after a frame has been handled, hence after a Read.
    return session_.value_or(base::Background());
  }

 private:
  base::Mailbox<base::Result<std::string>> incoming_;
  base::Event pinged_;
  base::Event fail_pings_;
  base::Error ping_error_ = base::Errorf("unset");
  mutable std::mutex mu_;
  std::optional<base::Context> session_;
};

// Holds the reading task in Start until released.
class HeldHandler final : public Handler {
 public:
  void Start(const protocol::JobStart&) override {
    // Signals first, then blocks the caller. Since the caller is the task that reads the
    // connection, whatever was pushed after the job stays unread until release closes.
    entered.Close();
    release.Wait();
  }
  void Command(const protocol::JobCommandFrame&) override {}
  base::Event entered;
  base::Event release;
};

// Two things end the session here, a ping that gave up and the relay's close, and the close is
// read last. It must still be the reported reason, since status 4001 decides that Run redials at
// once.
TEST(SessionTest, CloseWithAPingOutstandingIsTheClose) {
  const base::Error closed = base::Error::WithDetail("websocket closed by the peer: status 4001", CloseStatus{4001, ""});
  struct Case {
    std::string name;
    bool ping_fails;  // with the closed connection; else it outlives its limit
  };
  for (const Case& c : {Case{"ping fails with the close", true}, Case{"ping runs out of time", false}}) {
    testutil::TempDir dir;
    auto box = outbox::Outbox::Open(dir.str()).value();
    HeldHandler handler;
    LogCapture logs;
    Options o;
    o.handler = &handler;
    o.outbox = box.get();
    o.log = logs.log();
    o.timing.ping_interval = 1ms;
    // One hour rules out a timeout in the first case, so only FailPings can end the ping; 50 ms in
    // the second lets the ping end by itself.
    o.timing.ping_limit = c.ping_fails ? 1h : 50ms;
    ScriptedConn conn;
    WakeSlot wake;
    std::optional<base::Error> ended;
    std::jthread session([&] { ended = Serve(base::Background(), wake, o, conn, "tok"); });

    // The relay's close arrives while a ping is outstanding, and is read
    // only after the keep-alive has given up on the ping: the reading task
    // is busy with a job until then.
    conn.Push(protocol::EncodeRaw(protocol::kFrameJobStart, R"({"job":{"id":"job_h"},"next_seq":1})").value());
    conn.Push(base::Fail(closed));
    ASSERT_TRUE(handler.entered.WaitFor(testutil::kDrivenWait)) << c.name;
    ASSERT_TRUE(conn.Pinged().WaitFor(testutil::kDrivenWait)) << c.name;
    if (c.ping_fails) conn.FailPings(closed);
    // This wait fixes the order: the keep-alive has cancelled the session before the reader is
    // released, so the close is found in a session already ending.
    ASSERT_TRUE(conn.Session().Done().WaitFor(testutil::kDrivenWait)) << c.name;
    handler.release.Close();
    session.join();

    // ended is written by the session thread and read only after the join.
    ASSERT_TRUE(ended) << c.name;
    EXPECT_EQ(CloseCodeOf(*ended), 4001) << c.name << ": " << ended->Message();
    EXPECT_TRUE(ReconnectsAtOnce(*ended)) << c.name;
  }
}

// Pings run in real time although this harness has a fake clock, which the test never advances;
// only the wait between connections uses it. A relay gone silent counts as a failure and gets the
// first back-off step.
TEST(SessionTest, UnansweredPingsEndTheConnection) {
  FakeTimeHarness h;
  h.opts.timing.ping_interval = 100ms;
  h.opts.timing.ping_limit = 200ms;
  h.Start();
  ASSERT_TRUE(h.WaitRelay([&] { return h.relay.Connections() == 1; }));
  h.relay.StopAnsweringPings();
  EXPECT_EQ(h.NextWait(), 1s);
  EXPECT_TRUE(h.logs.Has({"WARN", "disconnected from relay; retrying", "the relay stopped answering pings"}));
}

TEST(SessionTest, TokenNearExpirySaysLeavingAndRedials) {
  FakeTimeHarness h(relaystandin::Options{});
  // Expiries are reckoned from the fake clock, which is what the session measures them against.
  // The first token is close to its end, the second has an hour left.
  const std::string first = TokenExpiring(h.clock.Now().Add(46s));
  const std::string second = TokenExpiring(h.clock.Now().Add(1h));
  h.token_source = std::make_shared<ListTokens>(std::vector<std::string>{first, second});
  // opts holds its own shared pointer, copied in the constructor, so replacing token_source alone
  // would leave the old list in use.
  h.opts.tokens = h.token_source;
  h.Start();
  ASSERT_TRUE(h.WaitRelay([&] { return h.relay.Connections() == 2; }));
  const auto leaving = OfType(h.relay.Frames(0), protocol::kFrameRunnerLeaving);
  ASSERT_EQ(leaving.size(), 1u);
  EXPECT_EQ(leaving[0].data, R"({"reason":"token"})");
  // The redial must carry the new token; the old one would bring the session straight back to the
  // same point.
  EXPECT_EQ(h.relay.Handshakes()[1].authorization, "Bearer " + second);
  EXPECT_TRUE(h.clock.Sleeps().empty());
  EXPECT_TRUE(h.logs.Has({"reconnecting to the relay at once", "token about to expire"}));
}

TEST(SessionTest, FailedRotationIsLoggedOnceAndTheConnectionGoesOn) {
  base::FakeClock clock;  // outlives the runner
  Harness h(relaystandin::Options{});
  h.opts.clock = &clock;
  struct OnceThenFail final : tokens::Source {
    explicit OnceThenFail(std::string t) : token(std::move(t)) {}
    base::Result<std::string> Token(const base::Context&) override {
      // The first call serves the dial, the second is the attempt to renew, and any later one
      // would fail as well. The counter is atomic because the runner's thread raises it while the
      // test reads it.
      if (calls++ == 0) return token;
      return base::Failf("console unreachable");
    }
    std::string token;
    std::atomic<int> calls = 0;
  };
  // Near enough to its end to start a renewal, but the clock stands still, so the token never
  // actually expires and the connection can stay up on it.
  auto source = std::make_shared<OnceThenFail>(TokenExpiring(clock.Now().Add(46s)));
  h.opts.tokens = source;
  h.Start();
  ASSERT_TRUE(h.logs.WaitFor({"could not fetch a fresh relay token ahead of expiry"}));
  // A frame the runner answers shows the connection still serves.
  ASSERT_TRUE(h.relay.SendFrame(protocol::kFrameJobCommand, protocol::JobCommandFrame{
                                                                .job = {.id = "job_r"}, .command_id = "cmd_r"}));
  ASSERT_TRUE(h.WaitRelay([&] { return !OfType(h.relay.Frames(0), protocol::kFrameCommandAck).empty(); }));
  EXPECT_EQ(h.relay.Connections(), 1u);
  // One call for the dial and one for the renewal: after the failure the session did not keep
  // asking on this connection.
  EXPECT_EQ(source->calls, 2);
  EXPECT_EQ(h.logs.Count({"could not fetch a fresh relay token ahead of expiry", "console unreachable"}), 1u);
}

TEST(SessionTest, TokenValidForCenturiesNeverRotates) {
  // Counts pings, so that the test knows the keep-alive kept going.
  struct PingCounter final : Conn {
    base::Result<std::string> Read(const base::Context& ctx) override {
      // Blocks until the context ends, as a quiet connection would, so no traffic or read failure
      // disturbs the keep-alive.
      ctx.Done().Wait();
      return base::Fail(ctx.Err().error());
    }
    base::Status Write(const base::Context&, std::string) override { return base::Ok(); }
    base::Status Ping(const base::Context&) override {
      Note([this] { ++pings; });
      return base::Ok();
    }
    void Close() override {}
    // Changes the counters under the lock and notifies after releasing it, so the waiting test
    // cannot miss a change between checking its condition and going to sleep.
    void Note(const std::function<void()>& f) {
      {
        std::lock_guard lock(mu);
        f();
      }
      cv.notify_all();
    }
    std::mutex mu;
    std::condition_variable cv;
    int pings = 0;
    bool ended = false;
  } conn;
  LogCapture logs;
  Options o;
  o.log = logs.log();
  o.timing.ping_interval = 5ms;
  base::Time far;
  // About eight thousand years ahead. A signed 64-bit count of nanoseconds reaches only some 292
  // years, so a remaining time computed that way would overflow and could look like a token
  // already expired.
  far.unix_sec = 253402300799;  // 9999-12-31
  o.tokens = std::make_shared<ListTokens>(std::vector<std::string>{"fresh"});
  AckQueue acks(kAckQueue);
  WakeSlot wake;
  auto [ctx, cancel] = base::WithCancelCause(base::Background());
  const Link link{o, conn, ctx, cancel, acks};
  std::thread keep([&] {
    KeepAlive(link, TokenExpiring(far), wake);
    // Noted as soon as KeepAlive returns, so that a rotation by mistake ends the wait below early
    // and does not use up the whole deadline.
    conn.Note([&] { conn.ended = true; });
  });
  {
    std::unique_lock lock(conn.mu);
    conn.cv.wait_for(lock, testutil::kDrivenWait, [&] { return conn.pings >= 3 || conn.ended; });
    EXPECT_GE(conn.pings, 3);
  }
  // The message is evaluated only if the check fails, and only then does Cause hold an error to
  // read.
  EXPECT_FALSE(ctx.IsDone()) << ctx.Cause().error().Message();
  // KeepAlive returns only when its context ends, so the join would hang without this.
  cancel(base::Canceled());
  keep.join();
}

TEST(SessionTest, StoppingSaysLeavingAndReturnsOk) {
  Harness h;
  h.Start();
  // There must be a working connection first, or there would be nobody to tell about leaving.
  ASSERT_TRUE(h.logs.WaitFor({"connected to relay"}));
  h.Stop();
  ASSERT_TRUE(h.result);
  EXPECT_TRUE(*h.result);
  // Run may return before the relay has recorded the last frame, hence a wait here although the
  // runner is already joined.
  ASSERT_TRUE(h.WaitRelay([&] { return !OfType(h.relay.Frames(0), protocol::kFrameRunnerLeaving).empty(); }));
  EXPECT_EQ(OfType(h.relay.Frames(0), protocol::kFrameRunnerLeaving)[0].data, R"({"reason":"stop"})");
}

TEST(SessionTest, RevokedLoginEndsRun) {
  Harness h;
  h.token_source->err = base::Wrap(tokens::ErrLoginRevoked(), "relay token");
  // Run is called on the test's own thread with a context that nobody cancels, so it comes back
  // only if it treats the revoked login as final and does not retry.
  const base::Status st = connection::Run(base::Background(), h.opts);
  ASSERT_FALSE(st);
  // The source wraps the error in another message; Is has to find it beneath that. No handshake
  // took place, as the token is fetched before dialling.
  EXPECT_TRUE(base::Is(st.error(), tokens::ErrLoginRevoked()));
  EXPECT_EQ(h.relay.Handshakes().size(), 0u);
}

TEST(SessionTest, UnusableOptionsAreRefused) {
  // Run refuses default options, and goes on refusing when only a token source is filled in,
  // because the other required parts are still unset.
  Options o;
  EXPECT_FALSE(connection::Run(base::Background(), o));
  o.tokens = std::make_shared<ListTokens>(std::vector<std::string>{"t"});
  EXPECT_FALSE(connection::Run(base::Background(), o));
}

TEST(SessionTest, MirrorsSendOnlyChangesAtOnceOnTheSignal) {
  // The snapshots the runner reads; declared first so that they outlive it.
  std::mutex mu;
  protocol::Agent claude, codex;
  claude.name = "claude";
  codex.name = "codex";
  std::vector<protocol::Agent> agents{claude};
  protocol::RunnerRepos repos;
  repos.repos = std::vector<std::string>{"web"};
  protocol::Readiness ready;
  ready.checks = std::vector<protocol::Check>{{.id = "git", .status = "ok"}};
  Harness h;
  // With a tick of one hour, no mirror frame after the start can be the work of the timer; it must
  // come from the signal.
  h.opts.timing.mirror_tick = 1h;
  h.opts.changed = nudge::New();
  // Previews go out every 20 ms; each one makes the waits below look again
  // and raise the signal again, so a raise before the mirrors started is
  // not the only one.
  h.opts.timing.previews_tick = 20ms;
  h.machine.previews = [] { return protocol::RunnerPreviews{}; };
  h.machine.agents = [&] {
    std::lock_guard lock(mu);
    return agents;
  };
  h.machine.repos = [&] {
    std::lock_guard lock(mu);
    return std::optional(repos);
  };
  h.machine.readiness = [&] {
    std::lock_guard lock(mu);
    return std::optional(ready);
  };
  h.Start();
  const auto count = [&](std::string_view type) { return OfType(h.relay.Frames(0), type).size(); };
  ASSERT_TRUE(h.WaitRelay([&] { return h.relay.Connections() == 1; }));

  {
    std::lock_guard lock(mu);
    // Readiness already went out with the greeting. If a new time alone counted as a change, an
    // extra readiness frame with one check would appear and the final comparison, which expects
    // two checks in the first frame, would fail.
    ready.checked_at = base::Now();  // only the time of checking changed
  }
  ASSERT_TRUE(h.WaitRelay([&] {
    h.opts.changed.Notify();
    // The list of repositories goes out once although it did not change, whereas agents and
    // readiness, already in the greeting, are not repeated.
    return count(protocol::kFrameRunnerRepos) == 1;
  }));

  {
    std::lock_guard lock(mu);
    // All three snapshots change under one lock, the same one their readers take, because the
    // runner calls those functions from its own threads.
    agents.push_back(codex);
    repos.repos->push_back("api");
    ready.checks->push_back({.id = "gh", .status = "warn"});
  }
  h.opts.changed.Notify();
  ASSERT_TRUE(h.WaitRelay([&] {
    h.opts.changed.Notify();
    return count(protocol::kFrameRunnerRepos) == 2 && count(protocol::kFrameRunnerAgents) == 1 &&
           count(protocol::kFrameRunnerReadiness) == 1;
  }));
  const auto frames = h.relay.Frames(0);
  EXPECT_EQ(OfType(frames, protocol::kFrameRunnerRepos)[1].data, R"({"repos":["web","api"],"suggested":null})");
  auto sent_agents = base::FromJSON<protocol::RunnerAgents>(OfType(frames, protocol::kFrameRunnerAgents)[0].data);
  ASSERT_TRUE(sent_agents && sent_agents->agents);
  EXPECT_EQ(sent_agents->agents->size(), 2u);
  auto sent_ready = base::FromJSON<protocol::RunnerReadiness>(OfType(frames, protocol::kFrameRunnerReadiness)[0].data);
  ASSERT_TRUE(sent_ready);
  EXPECT_EQ(sent_ready->readiness.checks->size(), 2u);
  EXPECT_TRUE(h.logs.WaitFor({"INFO", "sent updated agents to relay"}));
}

TEST(SessionTest, TheSetUpReportIsSentAgainOnlyWhenWhatAPersonSeesChanged) {
  // Each snapshot reads the release, pull requests and job folders again;
  // only from the sixth on does a person see something new.
  std::atomic<int> calls = 0;
  Harness h;
  h.opts.timing.mirror_tick = 20ms;
  h.machine.setup = [&] {
    const int n = calls++;
    protocol::RunnerSetup report;
    // Calls 0 to 4 say darwin, call 5 and later say linux. The times below move with every call,
    // so a plain comparison of whole reports would find a difference each time.
    report.os = n < 5 ? "darwin" : "linux";
    const base::Time read = base::Time{.unix_sec = 1700000000 + n};
    protocol::ProjectRelease release{.repo = "app", .checked_at = read};
    // latest is optional and has to exist before its ci can be filled in.
    release.latest.emplace();
    release.latest->ci = protocol::ReleaseCI{.checked_at = read};
    report.projects = {release};
    report.pull_requests = {protocol::ProjectPullRequests{.repo = "app", .checked_at = read}};
    report.worktrees = protocol::WorktreeCatalog{.items = std::vector<protocol::WorktreeInfo>{{.inspected_at = read}},
                                                 .sampled_at = read};
    return std::optional(report);
  };
  h.Start();
  // More than ten snapshots leave several unchanged ones after the switch at the sixth, so a
  // needless repeat would have had time to appear. Two frames are due: the first report and the
  // first with linux.
  ASSERT_TRUE(h.WaitRelay([&] { return calls > 10; }));
  const auto sent = OfType(h.relay.Frames(0), protocol::kFrameRunnerSetup);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(base::FromJSON<protocol::RunnerSetup>(sent[0].data).value().os, "darwin");
  EXPECT_EQ(base::FromJSON<protocol::RunnerSetup>(sent[1].data).value().os, "linux");
}

TEST(SessionTest, TimedSendersAndTheDraftPump) {
  std::atomic<int> chats_calls = 0;
  Harness h;
  h.opts.timing.mirror_tick = 200ms;
  h.opts.timing.previews_tick = 50ms;
  h.machine.chats = [&]() -> std::optional<std::vector<protocol::LocalChat>> {
    // Absent at first (nothing to send), then an empty list.
    if (chats_calls++ < 2) return std::nullopt;
    return std::vector<protocol::LocalChat>{};
  };
  h.machine.previews = [] { return protocol::RunnerPreviews{.previews = std::vector<protocol::SessionPreview>{}}; };
  h.machine.load = [] { return std::optional<protocol::RunnerLoad>(); };
  h.opts.drafts = NewDrafts();
  h.Start();
  ASSERT_TRUE(h.WaitRelay([&] {
    const auto frames = h.relay.Frames(0);
    // Previews repeat on each tick even when their content is unchanged, so their number grows,
    // whereas the chats are sent on change and stay at one.
    return OfType(frames, protocol::kFrameRunnerPreviews).size() >= 3 &&
           OfType(frames, protocol::kFrameRunnerChats).size() == 1;
  }));
  const auto frames = h.relay.Frames(0);
  EXPECT_EQ(frames[1].type, protocol::kFrameRunnerPreviews);  // at once, before its first tick
  EXPECT_EQ(OfType(frames, protocol::kFrameRunnerChats)[0].data, R"({"chats":[]})");
  EXPECT_TRUE(OfType(frames, protocol::kFrameRunnerLoad).empty());

  const protocol::JobDraft draft{"job_a", 4, 0, "Hello"};
  // Offer succeeds only while a session is pumping drafts, so the test waits for the pump; an
  // earlier offer could be turned down.
  ASSERT_TRUE(h.WaitRelay([&] { return h.opts.drafts->pumps() > 0; }));
  ASSERT_TRUE(h.opts.drafts->Offer(draft));
  ASSERT_TRUE(h.WaitRelay([&] { return !OfType(h.relay.Frames(0), protocol::kFrameJobDraft).empty(); }));
  EXPECT_EQ(OfType(h.relay.Frames(0), protocol::kFrameJobDraft)[0].data, base::ToJSON(draft).value());

  h.Stop();
  // Stop has joined the runner, so the count is final. With no pump left an offer is refused and
  // not kept for a later connection.
  EXPECT_EQ(h.opts.drafts->pumps(), 0);
  EXPECT_FALSE(h.opts.drafts->Offer(draft));
}

TEST(SessionTest, ChangedAgentProgramsReconnectAtOnceWithANewGreetingAndTheSetUpReport) {
  std::atomic<int> greetings = 0;
  FakeTimeHarness h;
  h.opts.reconnect = nudge::New();
  h.opts.timing.mirror_tick = 1h;  // the report comes with each greeting, never from a tick
  // Numbers the greetings: the first connection announces cli0 and the second cli1. The check for
  // cli1 below thus also shows that the programs are read afresh, once per greeting.
  h.machine.clis = [&] { return std::vector<std::string>{fmt::format("cli{}", greetings++)}; };
  h.machine.setup = [] {
    protocol::RunnerSetup report;
    report.os = "darwin";
    return std::optional(report);
  };
  h.opts.timing.previews_tick = 20ms;
  h.machine.previews = [] { return protocol::RunnerPreviews{}; };
  h.Start();
  // Raised until the watcher of the first connection has seen it.
  ASSERT_TRUE(h.WaitRelay([&] {
    // Raised only while there is a single connection, so that the test does not itself ask for a
    // third one after the second has opened.
    if (h.relay.Connections() == 1) h.opts.reconnect.Notify();
    return h.relay.Connections() >= 2 && h.relay.Frames(1).size() >= 2;
  }));
  for (size_t connection : {0, 1}) {
    const auto frames = h.relay.Frames(connection);
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[0].type, protocol::kFrameHello);
    EXPECT_EQ(frames[1].type, protocol::kFrameRunnerSetup);
    EXPECT_EQ(frames[1].data, base::ToJSON(h.machine.setup()).value());
  }
  auto hello = base::FromJSON<protocol::Hello>(h.relay.Frames(1)[0].data).value();
  EXPECT_EQ(hello.clis, std::vector<std::string>{"cli1"});
  // Asked for, not a failure: no back-off and no warning.
  EXPECT_TRUE(h.clock.Sleeps().empty());
  EXPECT_TRUE(h.logs.Has({"INFO", "reconnecting to announce changed agents"}));
  EXPECT_TRUE(h.logs.Has({"INFO", "reconnecting to the relay at once", "reconnecting to announce changed agents"}));
  EXPECT_FALSE(h.logs.Has({"disconnected from relay"}));
}

// A paired machine end to end: the console's side is played by the test
// peer, opening what the relay receives and sealing what it sends.
struct PairedHarness : Harness {
  PairedHarness() {
    guard_store = commandguard::Guard::Open("", base::Now()).value();
    guard = std::make_unique<DurableGuard>(*guard_store);
    opts.guard = guard.get();
    // Runner and test peer share this key, which lets the peer open what the runner seals and seal
    // controls that the runner accepts.
    opts.chat_key = std::make_shared<const chatcrypto::Key>(peer.key());
    protocol::Agent claude;
    claude.name = "claude";
    machine.agents = [claude] { return std::vector<protocol::Agent>{claude}; };
    machine.setup = [] {
      protocol::RunnerSetup report;
      report.os = "darwin";
      return std::optional(report);
    };
    // Controls that pass the checks end up in a mailbox, where NextControl can wait for them; the
    // ones refused leave only a log line.
    machine.on_control = [this](const std::string& control) { controls.Put(control); };
    opts.controls = &machine;
  }

  // The set-up report opened from the i-th connection's first "runner.setup".
  protocol::RunnerSetup OpenedSetup(size_t connection) {
    const auto sent = OfType(relay.Frames(connection), protocol::kFrameRunnerSetup);
    EXPECT_FALSE(sent.empty());
    // The EXPECT above does not leave the function, so this return keeps sent[0] from being read
    // out of an empty list.
    if (sent.empty()) return {};
    auto sealed = base::FromJSON<protocol::RunnerSetup>(sent[0].data).value();
    EXPECT_EQ(sealed.os, "");  // nothing but the sealed text is readable
    return peer.OpenSetup("runner_1", sealed).value();
  }
  bool SendControl(const std::string& nonce, std::string id, std::string name) {
    // The control expires a minute from now by the real clock, which this harness also uses. The
    // name is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
    const chatcrypto::Control control{.id = std::move(id),
                                      .nonce = nonce,
                                      .expires = base::Now().unix_sec + 60,
                                      .kind = "repo",
                                      .data = base::RawJSON{R"({"name":")" + name + R"("})"}};
    // The id "t1" stands both in the readable frame and in the seal, and the two must agree for
    // the control to be opened.
    return relay.SendFrame(protocol::kFrameEndpointControl,
                           protocol::PrivateControl{"t1", peer.SealControl("runner_1", "t1", control)});
  }
  std::optional<std::string> NextControl() {
    // Bounded, so that a control that never comes gives nullopt and a failed comparison, not a
    // hanging test. Taking removes the entry, so successive calls return successive controls.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), testutil::kDrivenWait);
    auto got = controls.Take(ctx);
    cancel();
    if (!got) return std::nullopt;
    return *got;
  }

  testpeer::ConsolePeer peer;
  std::unique_ptr<commandguard::Guard> guard_store;
  std::unique_ptr<DurableGuard> guard;
  base::Mailbox<std::string> controls{16};
};

TEST(PairedSessionTest, WhatLeavesIsSealedAndControlsNeedThisConnectionsNonce) {
  PairedHarness h;
  h.Put(1, 1);
  h.Start();
  ASSERT_TRUE(h.WaitOutboxEmpty());
  ASSERT_TRUE(h.WaitRelay([&] { return !OfType(h.relay.Frames(0), protocol::kFrameRunnerSetup).empty(); }));

  const auto frames = h.relay.Frames(0);
  ASSERT_EQ(frames[0].type, "hello");
  EXPECT_EQ(base::FromJSON<protocol::Hello>(frames[0].data).value().chat_key_id, h.peer.key().ID());

  // The first set-up report carries the nonce and the private agent list,
  // sealed.
  const protocol::RunnerSetup first = h.OpenedSetup(0);
  EXPECT_EQ(first.os, "darwin");
  EXPECT_EQ(first.control_nonce.size(), 64u);
  ASSERT_EQ(first.private_agents.size(), 1u);
  EXPECT_EQ(first.private_agents[0].name, "claude");

  // The event left sealed; the console opens the payload the engine wrote.
  const auto events = OfType(frames, protocol::kFrameJobEvent);
  ASSERT_EQ(events.size(), 1u);
  // The readable text must not occur anywhere in the frame. Job and seq stay in the clear, since
  // acknowledgements depend on them.
  EXPECT_EQ(events[0].data.find("line 1"), std::string::npos);
  auto sent = base::FromJSON<protocol::JobEvent>(events[0].data).value();
  EXPECT_EQ(sent.seq, 1);
  EXPECT_EQ(h.peer.OpenEvent(sent).value(), R"({"text":"line 1"})");

  // A control sealed with this connection's nonce runs once.
  ASSERT_TRUE(h.SendControl(first.control_nonce, "control-0000000001", "web"));
  EXPECT_EQ(h.NextControl(), "repo.request web");
  // The very same control again, nonce and id included. The nonce is still valid, so it is the id
  // already used that makes the runner refuse it.
  ASSERT_TRUE(h.SendControl(first.control_nonce, "control-0000000001", "web"));
  EXPECT_TRUE(h.logs.WaitFor({"WARN", "private machine control rejected"}));
  // A plain control is refused.
  ASSERT_TRUE(h.relay.SendFrame(protocol::kFrameLoadClose, protocol::CloseProgram{"node", std::nullopt}));
  EXPECT_TRUE(h.logs.WaitFor({"WARN", "unauthenticated machine control rejected"}));

  // After a reconnect the old nonce is worthless and a new one was sent.
  ASSERT_TRUE(h.relay.CloseLatest(4001));
  ASSERT_TRUE(h.WaitRelay([&] {
    return h.relay.Connections() == 2 && !OfType(h.relay.Frames(1), protocol::kFrameRunnerSetup).empty();
  }));
  const protocol::RunnerSetup second = h.OpenedSetup(1);
  EXPECT_NE(second.control_nonce, first.control_nonce);
  ASSERT_TRUE(h.SendControl(first.control_nonce, "control-0000000002", "old"));
  ASSERT_TRUE(h.SendControl(second.control_nonce, "control-0000000003", "new"));
  // The control named old was sent first, so had it been accepted it would be the next in the
  // mailbox. Getting new here proves that it was dropped.
  EXPECT_EQ(h.NextControl(), "repo.request new");
  // The two are the repeated id and the outdated nonce. The plain control was logged under a
  // message of its own and does not count here.
  EXPECT_EQ(h.logs.Count({"WARN", "private machine control rejected"}), 2u);
}

TEST(PairedSessionTest, APairedMachineNeedsItsStoresAndASafeRelay) {
  struct Case {
    std::string name;
    std::function<void(PairedHarness&)> edit;
    std::string want;
  };
  const Case cases[] = {
      {"no inbox", [](PairedHarness& h) { h.opts.inbox = nullptr; }, "encrypted chats require the durable command inbox"},
      {"no guard", [](PairedHarness& h) { h.opts.guard = nullptr; }, "encrypted chats require the command guard"},
      {"plain relay elsewhere", [](PairedHarness& h) { h.opts.relay_url = "http://relay.example.com"; },
       "encrypted chats require an HTTPS relay outside localhost"},
      {"relay with a query", [](PairedHarness& h) { h.opts.relay_url = "https://relay.example.com/?a=b"; },
       "invalid encrypted chat relay URL"},
  };
  for (const Case& c : cases) {
    PairedHarness h;
    // Each case spoils one option of an otherwise complete paired setup, so the message can be
    // traced to that option alone.
    c.edit(h);
    // Called directly, with a context that is never cancelled: the refusal has to come from
    // checking the options, before any attempt to connect.
    const base::Status st = connection::Run(base::Background(), h.opts);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.want) << c.name;
    EXPECT_TRUE(h.relay.Handshakes().empty()) << c.name;
  }
}

}  // namespace
}  // namespace vorn::connection
