// The per-turn extras through the engine: attachments written into the
// worktree before the agent runs, and archive links that fail the turn.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/runner/executor/harness_test.h"
#include "internal/runner/executor/script_worker_test.h"
#include "internal/runner/workspace/interfaces.h"

namespace vorn::executor {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Messages keep the journal's order. An error event whose payload does not decode is left out, so
// a test that counts messages sees one fewer.
std::vector<std::string> ErrorsOf(const std::vector<protocol::JobEvent>& events) {
  std::vector<std::string> texts;
  for (const auto& e : events) {
    if (e.type != protocol::EventType::kError) continue;
    if (auto t = base::FromJSON<protocol::ErrorPayload>(e.payload.bytes)) texts.push_back(t->message);
  }
  return texts;
}

// Sends two pictures of different types with one start. The turn must still end "done", with the
// png on disk and the bmp named in an error event, so one refused picture does not cost the agent
// the other.
TEST(Attachments, PicturesAreSavedAndAnUnsupportedOneIsReportedWhileTheTurnRuns) {
  Harness h;
  auto w = std::make_shared<ScriptWorker>();
  h.workers = {w};
  h.Build();
  protocol::JobStart start{.job = h.Job("job_a", "script"), .next_seq = 1};
  start.images = {{"image/png", "iVBORw0KGgo="}, {"image/bmp", "Qk0="}};
  h.engine().Start(start);
  ASSERT_TRUE(h.WaitStatus("job_a", "done"));
  // Turns()[0] below needs a recorded turn, so this has to hold first.
  ASSERT_TRUE(w->WaitTurns(1));

  const std::vector<std::string> images = w->Turns()[0].images;
  ASSERT_EQ(images.size(), 1u);
  const std::string folder = h.spaces_dir() + "/job_a/.vorn/attachments/";
  EXPECT_TRUE(images[0].starts_with(folder)) << images[0];
  EXPECT_TRUE(images[0].ends_with(".png")) << images[0];
  struct stat st {};
  ASSERT_EQ(::stat(images[0].c_str(), &st), 0);
  // The mask drops the file type bits and keeps the nine permission bits. 0600 is read and write
  // for the owner and nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // ElementsAre also fixes the count: one error for the bmp and none for the png.
  EXPECT_THAT(ErrorsOf(h.Events("job_a")),
              ElementsAre(HasSubstr("could not save the images for the agent: \"image/bmp\"")));
}

// The reason is part of the status line waited for, so a turn that failed for another cause would
// not satisfy the wait. The empty turn list then shows that the worker was not run.
TEST(Attachments, AnArchiveThatCannotBeFetchedFailsTheTurnBeforeTheAgent) {
  Harness h;
  auto w = std::make_shared<ScriptWorker>();
  h.workers = {w};
  h.Build();
  h.StartJob(h.Job("job_a", "script", "read [plan](vorn-archive:arc_abcdefghijklmnop)"));
  ASSERT_TRUE(h.WaitStatus("job_a", "failed", "ZIP downloads are unavailable on this runner"));
  EXPECT_TRUE(w->Turns().empty());
}

// Job folders that are git repositories holding one committed file, a.txt.
class GitSpaces final : public workspace::Workspaces {
 public:
  explicit GitSpaces(std::string root) : root_(std::move(root)) {}
  // A folder that already has a .git is returned untouched. Preparing the same job again therefore
  // keeps the worker's edits instead of writing "one" over them.
  base::Result<std::string> Prepare(const std::string&, const std::string& job_id) const override {
    const std::string dir = root_ + "/" + job_id;
    if (std::filesystem::exists(dir + "/.git")) return dir;
    VORN_RETURN_IF_ERROR(base::MkdirAll(dir));
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before git add reads it. No newline is written, which is why Read can be compared with a
    // plain "one".
    std::ofstream(dir + "/a.txt") << "one";
    // Passing the identity with -c keeps the commit independent of the machine's git settings. The
    // && chain stops at the first failing step, and its non-zero status becomes the error below.
    // The cd affects the shell that system starts, not the test process.
    const std::string cmd = "cd '" + dir +
                            "' && git init -q && git add a.txt && "
                            "git -c user.name=t -c user.email=t@example.com commit -qm init";
    if (std::system(cmd.c_str()) != 0) return std::unexpected(base::Errorf("git init failed in {}", dir));
    return dir;
  }

 private:
  std::string root_;
};

// Gives the rewind test both things it checks: an edit to a committed file that can be undone, and
// a count of the StartOver calls.
class RewindingWorker final : public workers::Worker, public workers::Rewinder {
 public:
  std::string Name() const override { return "script"; }
  base::Result<workers::Outcome> RunTurn(const base::Context&, workers::Turn turn, workers::Emitter& emitter) override {
    // Opening the stream truncates the file, so a.txt goes from "one" to exactly "two".
    std::ofstream(turn.repo_path + "/a.txt") << "two";
    emitter.Assistant("edited");
    return workers::Outcome{};
  }
  base::Status StartOver(const std::string&, const std::string&, const std::string&) override {
    started_over.fetch_add(1);
    return {};
  }
  // Atomic so that the test can read it while the engine calls StartOver from another thread.
  std::atomic<int> started_over{0};
};

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails.
std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One turn changes a.txt from "one" to "two", then a rewind command goes through the inbox to the
// engine. Afterwards the file must read "one" again and the worker must have been asked to start
// over once.
TEST(Checkpoints, ARewindThroughTheEnginePutsTheFilesBack) {
  Harness h;
  auto w = std::make_shared<RewindingWorker>();
  h.workers = {w};
  // Has to be set before Build, which otherwise uses plain folders without a git repository.
  h.spaces = std::make_shared<GitSpaces>(h.spaces_dir());
  h.Build();
  const protocol::Job job = h.Job("job_a", "script", "edit a.txt");
  h.StartJob(job);
  ASSERT_TRUE(h.WaitStatus("job_a", "done"));
  const std::string file = h.spaces_dir() + "/job_a/a.txt";
  // Proves there is an edit to undo. Without it, the final check for "one" would also pass if the
  // turn had changed nothing.
  ASSERT_EQ(Read(file), "two");
  // A rewind is refused while the turn is still ending after its status.
  ASSERT_TRUE(h.WaitFor("job_a", [&](const auto&) { return !h.engine().JobBusy("job_a"); }));

  protocol::JobCommand rewind;
  rewind.kind = protocol::CommandKind::kRewind;
  rewind.rewind_to = 0;
  h.Send(job, rewind, "c1");
  // Lines adds no detail to a "rewound" event, so the bare type is the whole line that Count
  // compares.
  ASSERT_TRUE(h.WaitFor("job_a", [](const std::vector<protocol::JobEvent>& events) {
    return Count(events, "rewound") == 1;
  }));
  EXPECT_EQ(Read(file), "one");
  EXPECT_EQ(w->started_over.load(), 1);
}

TEST(ReplyPictures, APictureTheReplyNamesBecomesAnImageEventAfterIt) {
  constexpr std::string_view kPixel =
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";
  Harness h;
  auto w = std::make_shared<ScriptWorker>();
  w->on_turn = [&](const base::Context&, const workers::Turn& turn, workers::Emitter& emitter, int) {
    const std::string file = turn.repo_path + "/pic.png";
    // The picture must be complete on disk before the reply names it; the temporary stream closes
    // it here.
    std::ofstream(file, std::ios::binary) << *base::Base64Decode(kPixel);
    emitter.Assistant("here it is: ![pic](" + file + ")");
    // Emitted straight after the reply, so the order check can tell whether the image event is
    // placed ahead of later output.
    emitter.Log("after the picture");
    return base::Result<workers::Outcome>(workers::Outcome{});
  };
  h.workers = {w};
  h.Build();
  h.StartJob(h.Job("job_a", "script"));
  ASSERT_TRUE(h.WaitStatus("job_a", "done"));
  const auto events = h.Events("job_a");
  std::vector<std::string> types;
  // Other types, such as status, are dropped so that the order check covers these three alone.
  for (const std::string& t : Types(events)) {
    if (t == "assistant" || t == "image" || t == "log") types.push_back(t);
  }
  // The worktree line, the reply, its picture, then the log that waited.
  EXPECT_THAT(types, ElementsAre("log", "assistant", "image", "log"));
  for (const auto& e : events) {
    if (e.type != protocol::EventType::kImage) continue;
    auto image = base::FromJSON<protocol::ImagePayload>(e.payload.bytes);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->media_type, "image/png");
  }
}

// Runs two turns over the same command file and expects a single commands event in the journal.
TEST(SlashCommands, TheProjectsCommandsAreSentOnceWhileUnchanged) {
  Harness h;
  auto w = std::make_shared<ScriptWorker>("claude");
  h.workers = {w};
  h.Build();
  // This is the folder the default store prepares for job_a, so the file is in place before the
  // first turn starts.
  const std::string commands = h.spaces_dir() + "/job_a/.claude/commands";
  ASSERT_TRUE(base::MkdirAll(commands));
  std::ofstream(commands + "/zz-vorn-test.md") << "---\ndescription: say hello\n---\nbody\n";
  const protocol::Job job = h.Job("job_a", "claude");
  h.StartJob(job);
  ASSERT_TRUE(h.WaitStatus("job_a", "done"));
  h.Send(job, Harness::Message("again", "m1"), "c1");
  ASSERT_TRUE(w->WaitTurns(2));
  // WaitTurns(2) shows only that the second turn began. Waiting for two "done" lines makes the
  // journal cover both turns before the events are counted.
  ASSERT_TRUE(h.WaitFor("job_a", [](const std::vector<protocol::JobEvent>& events) {
    return Count(events, "status:done") == 2;
  }));

  std::vector<protocol::CommandsPayload> sent;
  for (const auto& e : h.Events("job_a")) {
    if (e.type != protocol::EventType::kCommands) continue;
    auto payload = base::FromJSON<protocol::CommandsPayload>(e.payload.bytes);
    ASSERT_TRUE(payload && payload->commands);
    sent.push_back(*payload);
  }
  ASSERT_EQ(sent.size(), 1u);
  // The list may hold other commands too, so the test looks for its own by name; the flag makes a
  // missing entry fail instead of skipping the checks.
  bool found = false;
  for (const protocol::SlashCommand& c : *sent[0].commands) {
    if (c.name != "zz-vorn-test") continue;
    found = true;
    EXPECT_EQ(c.description, "say hello");
    EXPECT_EQ(c.source, "project");
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace vorn::executor
