// Terminal chats through the engine: an import links the job and shows the
// chat's last exchange, turns typed later in the terminal arrive as job
// events, and the job's own turns are never mirrored back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/runner/chatsync/catalog.h"
#include "internal/runner/chatsync/importer.h"
#include "internal/runner/executor/harness_test.h"
#include "internal/runner/executor/script_worker_test.h"
#include "internal/runner/localchats/localchats.h"

namespace vorn::executor {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string ClaudeLine(std::string_view type, std::string_view content) {
  return fmt::format(
             R"({{"type":"{}","sessionId":"sess-1","cwd":"/w/app","timestamp":"2024-05-01T10:00:00Z","message":{{"role":"{}","content":{}}}}})",
             type, type, content) +
         "\n";
}
std::string User(std::string_view text) { return ClaudeLine("user", fmt::format(R"("{}")", text)); }
std::string Reply(std::string_view text) {
  return ClaudeLine("assistant", fmt::format(R"([{{"type":"text","text":"{}"}}])", text));
}
std::string CodexUser(std::string_view text) {
  return fmt::format(
             R"({{"type":"response_item","payload":{{"type":"message","role":"user","content":[{{"type":"input_text","text":"{}"}}]}}}})",
             text) +
         "\n";
}

void Append(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << bytes;
}

// The engine over the harness with the real chat catalog reading a Claude
// Code folder in the test's home, and the follow loop running.
struct Chats {
  Harness h;
  std::shared_ptr<chatsync::Catalog> catalog;
  std::string transcript;
  base::CancelFunc stop;
  std::jthread loop;

  Chats() {
    const std::string home = h.home();
    chatsync::Settings s;
    s.worktree_root = h.spaces_dir();
    s.config_file = home + "/runner.json";
    s.cache_file = home + "/chats-cache.json";
    s.claude_dir = home + "/.claude";
    s.codex_home = home + "/.codex";
    s.home = home;
    s.claude_accounts = [] { return std::map<std::string, std::string>{}; };
    s.find_checkouts = [](const std::string&) { return std::vector<std::string>{}; };
    catalog = std::make_shared<chatsync::Catalog>(s, chatsync::FileSessions(home + "/sessions"), nullptr);
    transcript = s.claude_dir + "/projects/" + localchats::ClaudeProjectDir("/w/app") + "/sess-1.jsonl";
    EXPECT_TRUE(base::MkdirAll(std::filesystem::path(transcript).parent_path().string()));
    Append(transcript, User("hello") + Reply("hi there"));

    h.chats = chatsync::ImporterOf(catalog);
    h.follows = std::make_shared<chatfollow::FileStore>(home + "/followed-chats.json");
    h.timings.follow_period = std::chrono::milliseconds(20);
    h.timings.follow_quiet = std::chrono::milliseconds(600);
  }
  ~Chats() {
    if (stop) stop();
  }
  void Follow() {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    stop = cancel;
    loop = std::jthread([this, ctx] { h.engine().FollowChats(ctx); });
  }
  bool WaitLines(const std::string& job_id, std::vector<std::string> tail) {
    return h.WaitFor(job_id, [&](const std::vector<protocol::JobEvent>& events) {
      std::vector<std::string> lines = Lines(events);
      return lines.size() >= tail.size() && std::equal(tail.begin(), tail.end(), lines.end() - tail.size());
    });
  }
};

protocol::JobCommand Command(protocol::CommandKind kind, std::string text = "") {
  protocol::JobCommand c;
  c.kind = kind;
  c.text = std::move(text);
  return c;
}

TEST(ChatImport, LinksTheJobAndMirrorsTerminalTurnsAsTheyAreWritten) {
  Chats c;
  c.h.Build();
  c.Follow();
  protocol::Job job = c.h.Job("job_a", "claude");
  job.origin = std::string(protocol::kOriginTerminal);
  c.h.Send(job, Command(protocol::CommandKind::kImport, "sess-1"), "cmd_1");
  ASSERT_TRUE(c.h.WaitStatus("job_a", "done", "imported"));
  EXPECT_THAT(Lines(c.h.Events("job_a")), ElementsAre("reminder:linked:2 messages, last active May 1", "history",
                                                      "status:running:imported", "status:done:imported"));
  auto history = base::FromJSON<protocol::HistoryPayload>(c.h.Events("job_a")[1].payload.bytes);
  ASSERT_TRUE(history);
  EXPECT_TRUE(history->latest);
  ASSERT_EQ(history->items.value_or(std::vector<protocol::HistoryItem>{}).size(), 2u);
  EXPECT_EQ((*history->items)[1].text, "hi there");
  EXPECT_EQ(c.catalog->BoundSession("claude", "job_a"), "sess-1");

  // A line still being written waits for its end.
  const std::string next = User("and now?");
  Append(c.transcript, next.substr(0, 20));
  const int64_t before = c.h.engine().follower().Get("job_a")->offset;
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // several passes
  EXPECT_EQ(c.h.Events("job_a").size(), 4u);
  EXPECT_EQ(c.h.engine().follower().Get("job_a")->offset, before);

  // The line's end and the reply come in one write: written apart, a busy
  // machine can let the quiet pass between them and close the turn early.
  Append(c.transcript, next.substr(20) + Reply("done that"));
  // Quiet closes the terminal turn.
  ASSERT_TRUE(c.WaitLines("job_a",
                          {"user:and now?", "status:running:terminal", "assistant:done that", "status:done:terminal"}));

  // The place is kept on disk for the next start.
  auto saved = base::ReadFile(c.h.home() + "/followed-chats.json");
  ASSERT_TRUE(saved);
  EXPECT_THAT(*saved, HasSubstr(fmt::format(R"("offset": {})", std::filesystem::file_size(c.transcript))));
}

TEST(ChatImport, HistoryAndItsErrors) {
  {
    Chats c;
    c.h.Build();
    protocol::Job job = c.h.Job("job_a", "claude");
    c.h.Send(job, Command(protocol::CommandKind::kHistory), "cmd_1");
    ASSERT_TRUE(c.h.WaitFor("job_a", [](const auto& events) { return !events.empty(); }));
    EXPECT_THAT(Lines(c.h.Events("job_a")), ElementsAre("error:this session is not linked to a local chat"));

    // An import or a history is refused while the run before it is still
    // ending after its last event.
    const auto idle = [&] { return c.h.WaitFor("job_a", [&](const auto&) { return !c.h.engine().JobBusy("job_a"); }); };
    ASSERT_TRUE(idle());
    c.h.Send(job, Command(protocol::CommandKind::kImport, "no-such-session"), "cmd_2");
    ASSERT_TRUE(c.h.WaitStatus("job_a", "failed", "that chat is no longer on this machine"));
    EXPECT_EQ(c.catalog->BoundSession("claude", "job_a"), std::nullopt);

    ASSERT_TRUE(idle());
    c.h.Send(job, Command(protocol::CommandKind::kImport, "sess-1"), "cmd_3");
    ASSERT_TRUE(c.h.WaitStatus("job_a", "done", "imported"));
    ASSERT_TRUE(idle());
    c.h.Send(job, Command(protocol::CommandKind::kHistory), "cmd_4");
    ASSERT_TRUE(c.h.WaitFor("job_a", [](const auto& events) { return Lines(events).back() == "history"; }));
    auto history = base::FromJSON<protocol::HistoryPayload>(c.h.Events("job_a").back().payload.bytes);
    ASSERT_TRUE(history);
    EXPECT_FALSE(history->latest);
    EXPECT_EQ(history->items.value_or(std::vector<protocol::HistoryItem>{}).size(), 2u);
  }
  {
    Harness h;  // no chat catalog
    h.Build();
    h.Send(h.Job("job_b", "claude"), Command(protocol::CommandKind::kImport, "sess-1"), "cmd_1");
    ASSERT_TRUE(h.WaitFor("job_b", [](const auto& events) { return !events.empty(); }));
    EXPECT_THAT(Lines(h.Events("job_b")), ElementsAre("error:this runner cannot open local chats"));
  }
}

TEST(ChatImport, TheJobsOwnTurnIsNotMirroredAndLaterTurnsGetThePreamble) {
  Chats c;
  auto w = std::make_shared<ScriptWorker>();
  base::Event written;
  std::string codex = c.h.home() + "/rollout.jsonl";
  Append(codex, CodexUser("typed before"));
  // The agent writes its own turn to the transcript while the job runs.
  w->on_turn = [&](const base::Context&, const workers::Turn&, workers::Emitter& emitter,
                   int) -> base::Result<workers::Outcome> {
    Append(codex, CodexUser("the runner's own prompt"));
    EXPECT_FALSE(c.h.engine().MirrorTerminalTurns("job_a", {{"user", "x", ""}}, 0, 1)) << "the job is busy";
    emitter.Assistant("ok");
    return workers::Outcome{};
  };
  c.h.workers = {w};
  c.h.Build();
  protocol::Job job = c.h.Job("job_a", "script");
  job.origin = std::string(protocol::kOriginTerminal);
  c.h.StartJob(job);
  ASSERT_TRUE(c.h.WaitStatus("job_a", "done"));
  c.h.engine().follower().Start("job_a", "script", codex);

  c.h.Send(job, Harness::Message("again", "m1"), "cmd_1");
  ASSERT_TRUE(c.h.WaitFor("job_a", [](const auto& e) { return Count(e, "status:done") == 2; }));
  while (c.h.engine().JobBusy("job_a")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // After the run the follow moved past what the agent wrote.
  EXPECT_EQ(c.h.engine().follower().Get("job_a")->offset, static_cast<int64_t>(std::filesystem::file_size(codex)));
  c.h.engine().follower().FollowOnce();
  EXPECT_EQ(Count(c.h.Events("job_a"), "user:the runner's own prompt"), 0u);

  ASSERT_TRUE(w->WaitTurns(2));
  EXPECT_EQ(w->Turns()[0].preamble, "");
  EXPECT_THAT(w->Turns()[1].preamble,
              HasSubstr("[Vorn: this conversation now continues in the git worktree " + c.h.spaces_dir() + "/job_a."));
}

}  // namespace
}  // namespace vorn::executor
