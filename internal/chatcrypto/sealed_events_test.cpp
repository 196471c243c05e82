/*
 * Checks the sealing of events and set-up reports, the opening of controls, and the SSH key check
 * that comes before endpoint encryption. The event tests mostly go through SealAndOpen, which
 * seals with SealEvent, lets a test console open the result and returns the envelope so that its
 * readable fields can be compared. Controls travel the other way: the console seals them and
 * OpenControl decides whether to accept them. The SSH cases need no cipher, only temporary home
 * directories.
 */
#include "internal/chatcrypto/sealed_events.h"

#include <gtest/gtest.h>

#include "internal/chatcrypto/control.h"
#include "internal/chatcrypto/endpoint_access.h"
#include "internal/chatcrypto/testpeer/console_peer.h"
#include "internal/testutil/testutil.h"

namespace vorn::chatcrypto {
namespace {

using testpeer::ConsolePeer;

// The job id and time are fixed, and seq defaults to 3, the value expected back as sender_seq.
protocol::JobEvent Event(std::string type, std::string payload, int64_t seq = 3) {
  return protocol::JobEvent{"job_a", seq, std::move(type), base::RawJSON{std::move(payload)},
                            base::Time::FromUnixNano(1'700'000'000'000'000'000)};
}

// GoogleTest builds a new fixture for each test, so no test shares a console with another. Both
// sides use that console's key.
class SealedEventsTest : public ::testing::Test {
 protected:
  // The envelope of a sealed event after checking that the console opens its
  // payload back to the original bytes.
  EventEnvelope SealAndOpen(const protocol::JobEvent& event) {
    auto sealed = SealEvent(console.key(), event);
    EXPECT_TRUE(sealed) << sealed.error().Message();
    // EXPECT_TRUE does not stop the function, and ASSERT_TRUE cannot be used where a value is
    // returned, so this exit keeps a failed result from being dereferenced below.
    if (!sealed) return {};
    EXPECT_EQ(sealed->job_id, event.job_id);
    EXPECT_EQ(sealed->seq, event.seq);
    EXPECT_EQ(sealed->type, event.type);
    EXPECT_EQ(sealed->at, event.at);
    auto payload = console.OpenEvent(*sealed);
    EXPECT_TRUE(payload) << payload.error().Message();
    if (payload) {
      EXPECT_EQ(*payload, event.payload.bytes);
    }
    return base::FromJSON<EventEnvelope>(sealed->payload.bytes).value();
  }

  ConsolePeer console;
};

TEST_F(SealedEventsTest, OnlyTheAgreedFactsStayReadable) {
  EventEnvelope status = SealAndOpen(Event("status", R"({"status":"running","reason":"secret reason"})"));
  EXPECT_EQ(status.status, "running");
  EXPECT_EQ(status.sender_seq, 3);
  EXPECT_TRUE(status.work.bytes.empty());

  EventEnvelope user = SealAndOpen(Event("user", R"({"text":"private words","queued":true})"));
  EXPECT_TRUE(user.queued);

  EventEnvelope title = SealAndOpen(Event("title", R"({"title":"Login page"})"));
  EXPECT_EQ(console.OpenTitle("job_a", title.title).value(), "Login page");

  EventEnvelope pr = SealAndOpen(Event(
      "pr", R"({"url":"https://gh/pr/1","branch":"agent/secret","opened":true,"draft":true,"ci":"failing","failed_checks":["lint"]})"));
  // Comparing the whole text shows that branch and failed_checks are gone without leaving empty
  // keys behind, and that no other field came through.
  EXPECT_EQ(pr.work.bytes, R"({"url":"https://gh/pr/1","opened":true,"draft":true,"ci":"failing"})");

  EventEnvelope diff = SealAndOpen(
      Event("diff", R"({"files":2,"insertions":10,"deletions":1,"branch":"b","changes":[{"path":"secret.go"}]})"));
  EXPECT_EQ(diff.work.bytes, R"({"files":2,"insertions":10,"deletions":1})");

  EventEnvelope merged = SealAndOpen(
      Event("merged", R"({"method":"squash","url":"u","base":"main","local_updated":true,"note":"n","branch":"b"})"));
  EXPECT_EQ(merged.work.bytes, R"({"method":"squash","url":"u","base":"main","local_updated":true})");

  EventEnvelope closed = SealAndOpen(
      Event("log", R"({"text":"pull request closed on GitHub without merging: https://gh/pr/1","message_id":"m"})"));
  // The message_id is missing because WorkSummary rebuilds the record from its text.
  EXPECT_EQ(closed.work.bytes, R"({"text":"pull request closed on GitHub without merging: https://gh/pr/1"})");

  // Also a log event, but without the fixed prefix, so it gets no summary.
  EventEnvelope log = SealAndOpen(Event("log", R"({"text":"ran the tests"})"));
  EXPECT_TRUE(log.work.bytes.empty());
  EventEnvelope assistant = SealAndOpen(Event("assistant", R"({"text":"done"})"));
  EXPECT_TRUE(assistant.work.bytes.empty());
  EXPECT_EQ(assistant.status, "");
}

TEST_F(SealedEventsTest, ASealedPayloadIsBoundToItsPlace) {
  auto sealed = SealEvent(console.key(), Event("assistant", R"({"text":"done"})", 3)).value();
  protocol::JobEvent moved = sealed;
  // Only seq changes here, and only type further down, while the sealed bytes stay the same. The
  // refusals therefore come from the event binding.
  moved.seq = 4;
  EXPECT_FALSE(console.OpenEvent(moved));
  moved = sealed;
  moved.type = "user";
  EXPECT_FALSE(console.OpenEvent(moved));
}

TEST_F(SealedEventsTest, ABadPayloadOfAReadableTypeFailsTheEvent) {
  for (const char* type : {"title", "status", "user"}) {
    // One payload is wrong for all three types: title and status are numbers where text is
    // expected, and queued is text where a flag is expected. The error comes from reading these
    // fields for the envelope, since sealing does not look inside the payload.
    EXPECT_FALSE(SealEvent(console.key(), Event(type, R"({"title":5,"status":5,"queued":"x"})"))) << type;
  }
}

TEST_F(SealedEventsTest, TheSetupReportIsSealedWholeWithTheNonce) {
  EXPECT_EQ(SealSetup(console.key(), "run_1", "n1", std::nullopt).error().Message(), "missing setup report");

  protocol::RunnerSetup report;
  report.os = "darwin";
  report.arch = "arm64";
  report.worktree_root = "/Users/me/worktrees";
  // A leftover that SealSetup has to clear before sealing; the opened report below must show it
  // empty.
  report.encrypted = "stale";
  auto sealed = SealSetup(console.key(), "run_1", "nonce-1", report);
  ASSERT_TRUE(sealed) << sealed.error().Message();
  EXPECT_EQ(sealed->os, "");
  EXPECT_EQ(sealed->worktree_root, "");
  EXPECT_EQ(sealed->control_nonce, "");

  auto inner = console.OpenSetup("run_1", *sealed);
  ASSERT_TRUE(inner) << inner.error().Message();
  EXPECT_EQ(inner->control_nonce, "nonce-1");
  EXPECT_EQ(inner->encrypted, "");
  EXPECT_EQ(inner->worktree_root, "/Users/me/worktrees");
  // The report was sealed for run_1, so it must not open under another runner id.
  EXPECT_FALSE(console.OpenSetup("run_2", *sealed));
}

TEST(OpenControl, AcceptsOnlyAFreshControlForThisConnection) {
  ConsolePeer console;
  // Half a second past now_sec. A control expiring at now_sec is still accepted below although it
  // lies 0.5 s back, so expiry has to be judged in whole seconds.
  const base::Time now = base::Time::FromUnixNano(1'700'000'000'500'000'000);
  const int64_t now_sec = 1'700'000'000;
  auto control = [&](std::string id, int64_t expires, std::string nonce = "nonce-1") {
    return Control{std::move(id), std::move(nonce), expires, "repo", base::RawJSON{R"({"name":"shop"})"}};
  };
  const std::string id16(16, 'i');
  struct Case {
    std::string name;
    Control control;
    std::string task_id;
    std::string nonce;
    bool ok;
  };
  // The cases sit on both sides of each limit: 300 s passes and 301 s fails, and ids of 16 and 128
  // bytes pass while 15 and 129 fail. In the last case both nonces are empty and so equal, yet the
  // control must be refused: a connection without a nonce accepts none.
  const std::vector<Case> cases = {
      {"expires now", control(id16, now_sec), "t1", "nonce-1", true},
      {"expires in 300 s", control(id16, now_sec + 300), "t1", "nonce-1", true},
      {"id of 128 bytes", control(std::string(128, 'i'), now_sec + 60), "t1", "nonce-1", true},
      {"expires in 301 s", control(id16, now_sec + 301), "t1", "nonce-1", false},
      {"expired a second ago", control(id16, now_sec - 1), "t1", "nonce-1", false},
      {"id of 15 bytes", control(std::string(15, 'i'), now_sec + 60), "t1", "nonce-1", false},
      {"id of 129 bytes", control(std::string(129, 'i'), now_sec + 60), "t1", "nonce-1", false},
      {"nonce of an earlier connection", control(id16, now_sec + 60, "nonce-0"), "t1", "nonce-1", false},
      {"no nonce on this connection", control(id16, now_sec + 60, ""), "t1", "", false},
  };
  for (const auto& c : cases) {
    // Sealed for the same runner and task that every case opens with, so a refusal in this loop
    // comes from the control's content and not from its binding.
    const std::string sealed = console.SealControl("run_1", "t1", c.control);
    auto opened = OpenControl(console.key(), "run_1", c.task_id, sealed, c.nonce, now);
    ASSERT_EQ(opened.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*opened, c.control) << c.name;
    } else {
      EXPECT_TRUE(base::Is(opened.error(), OpeningError())) << c.name;
    }
  }
  // This control is good in every field, so the two refusals below come only from the changed task
  // id or runner id.
  const std::string sealed = console.SealControl("run_1", "t1", control(id16, now_sec + 60));
  EXPECT_FALSE(OpenControl(console.key(), "run_1", "t2", sealed, "nonce-1", now));
  EXPECT_FALSE(OpenControl(console.key(), "run_2", "t1", sealed, "nonce-1", now));
}

TEST(CheckEndpointAccess, RefusesTheConsoleKeyOnly) {
  const std::string refused =
      "remove the console-managed SSH key from this machine before pairing or starting endpoint encryption; the "
      "console must not retain access to its recovery key";
  struct Case {
    std::string content;
    bool ok;
  };
  // The first two cases are refused because the marker word directly follows the key data and is
  // itself followed by a host name. The second also puts that line after another key, with an
  // indent, a tab, doubled spaces and a CRLF ending. The marker passes when it comes after another
  // comment word, stands alone or is written with a capital.
  const std::vector<Case> cases = {
      {"ssh-ed25519 AAAAC3Nz quorvane host-1\n", false},
      {"ssh-rsa AAAAB3 me@laptop\n  ssh-ed25519\tAAAAC3Nz  quorvane  build-box  \r\n", false},
      {"ssh-ed25519 AAAAC3Nz me@laptop quorvane\n", true},
      {"ssh-ed25519 AAAAC3Nz quorvane\n", true},
      {"ssh-ed25519 AAAAC3Nz Quorvane host\n", true},
      {"", true},
  };
  for (const auto& c : cases) {
    testutil::TempDir home;
    home.Write(".ssh/authorized_keys", c.content);
    auto st = CheckEndpointAccess(home.path());
    EXPECT_EQ(st.has_value(), c.ok) << c.content;
    if (!st) {
      EXPECT_EQ(st.error().Message(), refused);
    }
  }
  // With no .ssh directory at all there is no console key to find, so the check passes.
  testutil::TempDir empty;
  EXPECT_TRUE(CheckEndpointAccess(empty.path()));
  testutil::TempDir odd;
  // A directory in place of the file cannot be read as a key list. The check must then fail,
  // because it could not establish that the console key is absent.
  std::filesystem::create_directories(odd.path() / ".ssh" / "authorized_keys");
  EXPECT_EQ(CheckEndpointAccess(odd.path()).error().Message(),
            "could not inspect SSH access before enabling endpoint encryption");
}

}  // namespace
}  // namespace vorn::chatcrypto
