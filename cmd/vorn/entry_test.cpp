// End-to-end: the built executable's entry steps and exit statuses.
#include <signal.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "cmd/vorn/dispatch.h"
#include "internal/base/process.h"
#include "internal/testutil/build_paths.h"
#include "internal/testutil/testutil.h"

namespace vorn::cmd {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

// What one run left behind. A process that could not be run yields these defaults, and the status
// of -1 then fails a test that expects 0 or 2.
struct Outcome {
  int status = -1;
  int term_signal = 0;
  std::string out;
  std::string err;
};

// Each test has its own temporary tree. The program starts in work/a/b, deep enough for a test to
// put a .env above it, and cfg_ takes part only where a test passes it as XDG_CONFIG_HOME.
class EntryTest : public ::testing::Test {
 protected:
  // Runs the binary in work_ with a clean environment: a temporary user
  // home, no QUORVANE_HOME, and extra entries appended.
  Outcome Vorn(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
    base::ProcessSpec spec;
    spec.argv = {testutil::kVornBinary};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + (dir_.path() / "user").string()};
    for (const std::string& entry : extra_env) {
      // Splits at the first equals sign, so a value may hold more of them, but an entry needs at
      // least one. "QUORVANE_HOME=" sets the variable to an empty value, which differs from
      // leaving it out. The signal test relies on its PATH taking the place of the default one.
      const size_t eq = entry.find('=');
      base::SetEnv(env, entry.substr(0, eq), entry.substr(eq + 1));
    }
    spec.env = env;
    spec.dir = work_.string();
    spec.timeout = testutil::kDrivenWait;
    auto r = base::RunProcess(base::Background(), spec);
    // ASSERT_TRUE does not compile in a function that returns a value, so the failure is recorded
    // here and an empty Outcome handed back.
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return {};
    return {r->exit_code, r->term_signal, r->stdout_data, r->stderr_data};
  }

  // Declared before work_ and cfg_, which are built from its path: members are initialised in
  // declaration order.
  TempDir dir_;
  fs::path work_ = dir_.path() / "work" / "a" / "b";
  fs::path cfg_ = dir_.path() / "cfg";

  void SetUp() override { fs::create_directories(work_); }
};

TEST_F(EntryTest, MissingOrUnknownCommandPrintsUsageAndExits2) {
  // Covers no word at all, an empty one, a different case and a shortened word: names are neither
  // case-folded nor completed.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"Start"}, {"star"}, {"nope", "x"}, {""}}) {
    Outcome r = Vorn(args);
    EXPECT_EQ(r.status, 2) << (args.empty() ? "(none)" : args[0]);
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    // The expected text comes from the same command table as the program's, so a new command needs
    // no change here.
    EXPECT_TRUE(r.err.ends_with("\n" + UsageText(Commands()))) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(EntryTest, VersionPrintsTheBuildText) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"version"}, {"version", "--ignored"}}) {
    Outcome r = Vorn(args);
    EXPECT_EQ(r.status, 0);
    // The version is spelled out here and again in the worktree folder test; both must change
    // together.
    EXPECT_EQ(r.out, "0.52.2\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(EntryTest, LegacyHomeMovesOnceWithANote) {
  dir_.Write("cfg/quorvane/runner.json", "{}");
  Outcome first = Vorn({"version"}, {"XDG_CONFIG_HOME=" + cfg_.string()});
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.err,
            "moved vorn's folder from " + (cfg_ / "quorvane").string() + " to " + (cfg_ / "vorn").string() + "\n");
  // A link is left under the old name; with it in place, the second run has nothing to move and
  // stays silent.
  EXPECT_TRUE(fs::is_symlink(cfg_ / "quorvane"));
  EXPECT_EQ(testutil::ReadFile(cfg_ / "vorn" / "runner.json"), "{}");

  Outcome second = Vorn({"version"}, {"XDG_CONFIG_HOME=" + cfg_.string()});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.err, "");
}

TEST_F(EntryTest, EnvFileAboveIsLoadedFirstWithoutReplacingTheEnvironment) {
  // The .env two folders up names the home, so the legacy folder beside
  // the configuration stays where it is: it was loaded before the move.
  dir_.Write("work/.env", "QUORVANE_HOME=" + (dir_.path() / "from-file").string() + "\n");
  dir_.Write("cfg/quorvane/x", "");
  Outcome loaded = Vorn({"version"}, {"XDG_CONFIG_HOME=" + cfg_.string()});
  EXPECT_EQ(loaded.err, "");
  EXPECT_FALSE(fs::is_symlink(cfg_ / "quorvane"));

  // A variable already set, even to nothing, wins over the file.
  Outcome preset = Vorn({"version"}, {"XDG_CONFIG_HOME=" + cfg_.string(), "QUORVANE_HOME="});
  // The empty value also counts as no home, so the move goes ahead. Had the file's value been
  // taken, nothing would have moved, as in the first run.
  EXPECT_EQ(preset.err,
            "moved vorn's folder from " + (cfg_ / "quorvane").string() + " to " + (cfg_ / "vorn").string() + "\n");
}

TEST_F(EntryTest, ADotEnvInAJobsFolderIsPassedOverAndTheOwnersAboveStillLoads) {
  // The home comes from XDG_CONFIG_HOME; its runner.json puts job folders
  // under work_dir, named through a link. Each job's .env would name
  // another home; the owner's files name homes of their own.
  const fs::path top = fs::canonical(dir_.path());
  fs::create_directories(top / "jobs");
  fs::create_symlink(top / "jobs", top / "jobs-link");
  dir_.Write("cfg/vorn/runner.json",
             R"({"repos": {}, "default_cli": "echo", "work_dir": ")" + (top / "jobs-link").string() + "\"}\n");
  const std::string agents = "QUORVANE_HOME=" + (top / "agent-home").string() + "\n";
  dir_.Write("cfg/vorn/worktrees/job_a/.env", agents);
  dir_.Write("jobs/job_b/.env", agents);
  dir_.Write("qhome/worktrees/job_c/.env", agents);
  dir_.Write(".env", "QUORVANE_HOME=" + (top / "owner-home").string() + "\n");
  dir_.Write("owner/project/.env", "QUORVANE_HOME=" + (top / "project-home").string() + "\n");
  struct Case {
    fs::path cwd;
    std::vector<std::string> env;
    std::string home;    // the home status prints
    std::string passed;  // the job's .env named on standard error, "" for none
  };
  const std::vector<std::string> xdg = {"XDG_CONFIG_HOME=" + (top / "cfg").string()};
  // From job_a/src the search passes over job_a/.env and climbs on to the .env at the top, which
  // gives owner-home. The second case needs the configured work_dir link resolved to recognise
  // jobs/job_b. In the third the home is already set, so no file replaces it, yet the job's file
  // is still named in the warning. In the last the nearest file wins over the one at the top,
  // without a warning.
  const Case cases[] = {
      {top / "cfg/vorn/worktrees/job_a/src", xdg, (top / "owner-home").string(), "cfg/vorn/worktrees/job_a/.env"},
      {top / "jobs/job_b", xdg, (top / "owner-home").string(), "jobs/job_b/.env"},
      {top / "qhome/worktrees/job_c",
       {"QUORVANE_HOME=" + (top / "qhome").string()},
       (top / "qhome").string(),
       "qhome/worktrees/job_c/.env"},
      {top / "owner/project", xdg, (top / "project-home").string(), ""},
  };
  for (const Case& c : cases) {
    fs::create_directories(c.cwd);
    // Vorn starts the program in work_, so changing it moves the next run into this case's folder.
    work_ = c.cwd;
    Outcome r = Vorn({"status"}, c.env);
    EXPECT_EQ(r.status, 0) << c.cwd << ": " << r.err;
    EXPECT_TRUE(r.out.starts_with("config dir: " + c.home + "\n")) << c.cwd << ": " << r.out;
    EXPECT_EQ(r.err, c.passed.empty() ? ""
                                      : "warning: " + (top / c.passed).string() +
                                            " was not loaded: it lies in a job's folder, where an agent writes\n")
        << c.cwd;
  }
}

TEST_F(EntryTest, QuorvaneHomeMeansNoMove) {
  dir_.Write("cfg/quorvane/x", "");
  Outcome r = Vorn({"version"}, {"XDG_CONFIG_HOME=" + cfg_.string(), "QUORVANE_HOME=" + (dir_.path() / "h").string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // is_directory follows links, so it would also hold after a move that left a link; the second
  // check rules that out.
  EXPECT_TRUE(fs::is_directory(cfg_ / "quorvane") && !fs::is_symlink(cfg_ / "quorvane"));
}

TEST_F(EntryTest, AWorktreeFolderThatCannotBeListedOnlyWarns) {
  fs::create_directories(cfg_ / "quorvane");
  // The relative target makes the link point to itself, before the move and after it, so opening
  // it fails with ELOOP. The message expected below ends in the system's text for that error.
  fs::create_symlink("worktrees", cfg_ / "quorvane" / "worktrees");
  Outcome r = Vorn({"version"}, {"XDG_CONFIG_HOME=" + cfg_.string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "0.52.2\n");
  EXPECT_EQ(r.err, "moved vorn's folder from " + (cfg_ / "quorvane").string() + " to " + (cfg_ / "vorn").string() +
                       "\nwarning: repair worktrees: open " + (cfg_ / "vorn" / "worktrees").string() +
                       ": Too many levels of symbolic links\n");
}

TEST_F(EntryTest, ASignalDuringTheLegacyMoveEndsTheProgramAtOnce) {
  // The worktree repair runs this git, which signals vorn in the middle of
  // the move: before the interrupt context exists, a signal has its usual
  // effect, and the command never runs.
  dir_.Write("bin/git", "#!/bin/sh\nkill -s \"$SIGNAL\" \"$PPID\"\n", 0755);
  for (const char* sig : {"INT", "TERM"}) {
    // The pass before may have moved the folder already, so each signal starts from a newly built
    // one.
    fs::remove_all(cfg_);
    fs::create_directories(dir_.path() / "repo" / ".git" / "worktrees" / "job_a");
    // A linked worktree has a .git file naming its folder inside the repository; this one gives
    // the repair a reason to run git.
    dir_.Write("cfg/quorvane/worktrees/job_a/.git",
               "gitdir: " + (dir_.path() / "repo" / ".git" / "worktrees" / "job_a").string() + "\n");
    Outcome r = Vorn({"version"}, {"XDG_CONFIG_HOME=" + cfg_.string(), "SIGNAL=" + std::string(sig),
                                   "PATH=" + (dir_.path() / "bin").string() + ":/usr/bin:/bin"});
    // Expects death by the signal itself, not an exit status the program chose; the empty output
    // shows that version did not print.
    EXPECT_EQ(r.term_signal, std::string(sig) == "INT" ? SIGINT : SIGTERM) << sig << " " << r.err;
    EXPECT_EQ(r.out, "") << sig;
  }
}

TEST_F(EntryTest, ALoneHelpRequestIsAnsweredForEveryVisibleCommand) {
  for (const Command& row : Commands()) {
    // Rows without usage lines are the hidden commands, and usage[0] below needs at least one
    // line.
    if (row.usage.empty()) continue;
    Outcome r = Vorn({row.name, "--help"});
    EXPECT_EQ(r.status, 0) << row.name;
    EXPECT_TRUE(r.out.starts_with("usage:\n  " + row.usage[0] + "\n")) << row.name << ": " << r.out;
    EXPECT_EQ(r.err, "") << row.name;
  }
}

}  // namespace
}  // namespace vorn::cmd
