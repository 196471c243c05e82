// The terminal commands that work from this machine's files alone, through
// the built `vorn`: status, usage, approvals, chats, pipeline check, attach
// and open, each with a throw-away home.
#include <signal.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/vorn/dispatch.h"
#include "internal/base/process.h"
#include "internal/runner/credentials/credentials.h"
#include "internal/runner/joblock/joblock.h"
#include "internal/runner/journal/journal.h"
#include "internal/runner/localconfig/config.h"
#include "internal/testutil/build_paths.h"
#include "internal/testutil/testutil.h"
#include "tests/start/running_vorn.h"

namespace vorn {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the built binary as a child process for each command, so test and command share nothing but
// files under one temporary folder, the exit status and the two output streams. That folder serves
// as HOME, and its `home` subfolder as the program's own home. Everything a test wants the command
// to find must be on disk, or in extra_env_, before Vorn() is called.
class Machine : public ::testing::Test {
 protected:
  // Only `bin` is made here. `home` is left out, so a test starts without a runner.json and can
  // check that a command did not write one.
  void SetUp() override { std::filesystem::create_directories(tmp_.path() / "bin"); }

  std::string Home() const { return tmp_.str() + "/home"; }
  std::string ConfigFile() const { return Home() + "/runner.json"; }
  std::string Settings() const {
    return std::filesystem::exists(ConfigFile()) ? testutil::ReadFile(ConfigFile()) : "<none>";
  }
  // A load error is recorded without stopping the test, because gtest's ASSERT macros cannot be
  // used in a function that returns a value. The caller then goes on with an empty Config, so
  // later failures may only be the echo of this one.
  localconfig::Config Config() const {
    auto c = localconfig::Load(ConfigFile());
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : localconfig::Config{};
  }
  // A failing ASSERT leaves only this helper; the test that called it carries on.
  void SaveConfig(const localconfig::Config& c) const { ASSERT_TRUE(localconfig::Save(ConfigFile(), c)); }

  // The command's environment: its own home, HOME and TMPDIR inside the
  // test's folder, the test's bin folder first on PATH, no tmux around it.
  base::ProcessSpec Spec(std::vector<std::string> args) const {
    base::ProcessSpec spec;
    spec.argv = {testutil::kVornBinary};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    // These variables are dropped before anything is set, so the shell that started the tests
    // cannot steer the command: with an inherited TMUX, for example, `open` would run the agent
    // directly and not go through tmux.
    std::vector<std::string> env =
        base::FilterEnv(base::CurrentEnviron(), {"TMUX=", "CLAUDE_CONFIG_DIR=", "CODEX_HOME="});
    base::SetEnv(env, "QUORVANE_HOME", Home());
    base::SetEnv(env, "HOME", tmp_.str());
    base::SetEnv(env, "PATH", tmp_.str() + "/bin:" + base::LookupEnv(env, "PATH").value_or("/usr/bin:/bin"));
    // Applied last, so a test's own values win over those above and can even bring back a variable
    // that was filtered out, as the last `open` test does with TMUX.
    for (const auto& [k, v] : extra_env_) base::SetEnv(env, k, v);
    spec.env = env;
    // Relative file names on the command line resolve here, which lets the pipeline tests pass
    // plain names such as ship.json.
    spec.dir = tmp_.str();
    spec.timeout = e2e::kDrivenWork;
    return spec;
  }
  // A non-zero exit is an ordinary result that the caller checks; only a run that could not be
  // carried out takes the error branch, which fails the test and hands back an empty result.
  base::ProcessResult Vorn(std::vector<std::string> args) const {
    auto r = base::RunProcess(base::Background(), Spec(std::move(args)));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : base::ProcessResult{};
  }

  testutil::TempDir tmp_;
  // Read again at each run, and entries stay until the test changes them: once FAKE_EXIT is set,
  // each later Vorn() call in that test gets it.
  std::map<std::string, std::string> extra_env_;
};

// Every usage error of these commands: "error: <problem>", the row's usage
// lines, status 2, nothing on standard output and runner.json untouched.
TEST_F(Machine, BadCommandLinesGetTheRowsUsageAndChangeNothing) {
  // The rows cover missing words, surplus words and wrong ones. On and off must be lower case, and
  // a day count must be a whole number above zero in a word of its own, so 0, -3, 3d and --days=3
  // are all turned down.
  struct Case {
    std::vector<std::string> args;
    std::string usage;
  } cases[] = {
      {{"usage"}, "vorn usage on|off <claude|codex|cursor>"},
      {{"usage", "on"}, "vorn usage on|off <claude|codex|cursor>"},
      {{"usage", "ON", "claude"}, "vorn usage on|off <claude|codex|cursor>"},
      {{"usage", "Off", "claude"}, "vorn usage on|off <claude|codex|cursor>"},
      {{"usage", "on", "claude", "x"}, "vorn usage on|off <claude|codex|cursor>"},
      {{"approvals", "dialog"}, "vorn approvals [console|local]"},
      {{"approvals", "local", "x"}, "vorn approvals [console|local]"},
      {{"chats", "--days"}, "vorn chats [--days N]"},
      {{"chats", "--days", "0"}, "vorn chats [--days N]"},
      {{"chats", "--days", "-3"}, "vorn chats [--days N]"},
      {{"chats", "--days", "x"}, "vorn chats [--days N]"},
      {{"chats", "--days", "3d"}, "vorn chats [--days N]"},
      {{"chats", "--days=3"}, "vorn chats [--days N]"},
      {{"chats", "--all"}, "vorn chats [--days N]"},
      {{"pipeline"}, "vorn pipeline check <plugin.json>"},
      {{"pipeline", "check"}, "vorn pipeline check <plugin.json>"},
      {{"pipeline", "lint", "p.json"}, "vorn pipeline check <plugin.json>"},
      {{"pipeline", "check", "p.json", "extra"}, "vorn pipeline check <plugin.json>"},
      {{"attach"}, "vorn attach [--no-follow] <job>"},
      {{"attach", "job_a", "job_b"}, "vorn attach [--no-follow] <job>"},
      {{"attach", "--bogus", "job_a"}, "vorn attach [--no-follow] <job>"},
      {{"open"}, "vorn open [--no-tmux] <job>"},
      {{"open", "--no-tmux", "job_a", "job_b"}, "vorn open [--no-tmux] <job>"},
  };
  // A real file is saved first because some of these commands, such as `usage on` and `approvals
  // local`, rewrite it when accepted; a bad line that slipped through would then show in the final
  // comparison.
  SaveConfig(localconfig::Default());
  const std::string before = Settings();
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const base::ProcessResult r = Vorn(c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.stdout_data, "");
    EXPECT_THAT(r.stderr_data, StartsWith("error: "));
    // The line breaks on both sides pin the usage as one complete, indented line straight after
    // "usage:", so a longer or shorter form of the same text does not match.
    EXPECT_THAT(r.stderr_data, HasSubstr("\nusage:\n  " + c.usage + "\n"));
  }
  // A flag after the job is a word too, and named as the problem.
  const base::ProcessResult r = Vorn({"attach", "job_a", "--no-follow"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_THAT(r.stderr_data, StartsWith("error: unexpected argument \"--no-follow\"\n"));
  // Compared once after all the runs, which is enough because the file is not saved again in
  // between.
  EXPECT_EQ(Settings(), before);
}

// A lone help request, to every visible row of the table: its usage lines
// on standard output and status 0, before any handler runs.
TEST_F(Machine, EveryCommandAnswersALoneHelpWithItsUsage) {
  // The commands to try are read out of the general help, so a new visible row is tested without
  // being added here.
  const std::string all = Vorn({"--help"}).stdout_data;
  ASSERT_THAT(all, StartsWith("usage:\n"));
  std::map<std::string, std::string> lines;  // command -> its usage lines
  // The pattern starts at a line break, so only indented lines that begin with `vorn` count.
  // Searching on from at + 1 moves past the match just handled; starting at `at` would find it
  // again without end.
  for (size_t at = all.find("\n  vorn "); at != std::string::npos; at = all.find("\n  vorn ", at + 1)) {
    const size_t end = all.find('\n', at + 1);
    // Starting at at + 1 drops the leading line break, and the length end - at keeps the closing
    // one, so several lines of one command can be joined as they are.
    const std::string line = all.substr(at + 1, end - at);
    // "  vorn " is 7 characters long, so the name starts at index 7. In "  vorn usage on|off ..."
    // the next space is at 12, and 12 - 7 = 5 characters give "usage". The line break is in the
    // search set for a command that takes no further words.
    const std::string name = line.substr(7, line.find_first_of(" \n", 7) - 7);
    // A command with more than one usage line collects them in the order printed, which is the
    // order its own help must repeat.
    lines[name] += line;
  }
  // Guards the loop below, which would pass without checking much if the parsing above found too
  // few names.
  for (const char* name : {"repo", "pipeline", "usage", "approvals", "chats", "status", "attach", "open", "watchdog",
                           "login", "start", "cleanup", "rename", "encryption"}) {
    EXPECT_TRUE(lines.contains(name)) << name;
  }
  for (const auto& [name, usage] : lines) {
    const base::ProcessResult r = Vorn({name, "--help"});
    SCOPED_TRACE(name);
    EXPECT_EQ(r.exit_code, 0) << r.stderr_data;
    // Only the start is compared, since a command's help may go on after its usage, as
    // app-preview's does with its flags.
    EXPECT_THAT(r.stdout_data, StartsWith("usage:\n" + usage));
    EXPECT_EQ(r.stderr_data, "");
  }
  EXPECT_FALSE(std::filesystem::exists(ConfigFile()));
}

// Help for a command reads the same whichever way it is asked, for every
// row of the table, the hidden ones too: never empty, never the general
// list, and never the command itself (the guard would judge standard input).
TEST_F(Machine, EveryCommandsHelpIsTheSameAskedEitherWay) {
  // Walks the table itself and not the printed list, because the general help leaves the hidden
  // rows out.
  for (const cmd::Command& row : cmd::Commands()) {
    SCOPED_TRACE(row.name);
    const base::ProcessResult flag = Vorn({row.name, "--help"});
    const base::ProcessResult asked = Vorn({"help", row.name});
    EXPECT_EQ(flag.exit_code, 0) << flag.stderr_data;
    EXPECT_EQ(asked.exit_code, 0) << asked.stderr_data;
    EXPECT_THAT(flag.stdout_data, StartsWith("usage:\n  vorn " + row.name));
    EXPECT_EQ(asked.stdout_data, flag.stdout_data);
    EXPECT_EQ(flag.stderr_data + asked.stderr_data, "");
  }
  const std::string guard = Vorn({"guard", "--help"}).stdout_data;
  EXPECT_THAT(guard, HasSubstr("reads the call as JSON on standard\ninput"));
  EXPECT_THAT(Vorn({"app-preview", "--help"}).stdout_data, HasSubstr("\nflags:\n  --appearance "));
  EXPECT_FALSE(std::filesystem::exists(ConfigFile()));
}

// -- status -------------------------------------------------------------------

TEST_F(Machine, StatusOfAMachineThatNeverLoggedInStillListsEverything) {
  localconfig::Config c = localconfig::Default();
  // The long name is wider than the name column and pushes its path to the right uncut, while the
  // short one is padded. The expected list is in name order although web is given first.
  c.repos = {{"web", "/src/web"}, {"a-very-long-project-name", "/src/long"}};
  c.repo_settings["web"].gates = {"make test", "go vet ./..."};
  // Set so that the exact comparison below shows it is left out: only the gates appear as "check:"
  // lines.
  c.repo_settings["web"].ci = {"make ci"};
  SaveConfig(c);
  // Extra words change nothing.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"status"}, {"status", "--json", "x"}}) {
    const base::ProcessResult r = Vorn(args);
    EXPECT_EQ(r.exit_code, 0) << r.stderr_data;
    EXPECT_EQ(r.stdout_data, "config dir: " + Home() +
                                 "\n"
                                 "login:      not logged in: run `vorn login --server <your console address>` first\n"
                                 "clis:       [echo]\n"
                                 "worktrees:  " +
                                 Home() +
                                 "/worktrees\n"
                                 "repos:\n"
                                 "  a-very-long-project-name /src/long\n"
                                 "  web              /src/web\n"
                                 "                     check: make test\n"
                                 "                     check: go vet ./...\n");
  }
}

TEST_F(Machine, StatusShowsTheLinkAndAgentsAndFailsOnBrokenSettingsAfterTheLink) {
  // The runner's name contains quotes to show that the login line prints them escaped. Because the
  // whole output is compared, the runner_credential value must not appear in it either.
  ASSERT_TRUE(credentials::Save(Home() + "/credentials.json", {.server_url = "https://console.test",
                                                               .relay_url = "wss://relay.test",
                                                               .runner_credential = "secret",
                                                               .runner_id = "run_1",
                                                               .runner_name = "Desk \"2\""}));
  // A program of this name on PATH is enough to turn the clis line from [echo] into [codex echo].
  tmp_.Write("bin/codex", "#!/bin/sh\nexit 0\n", 0755);
  localconfig::Config c = localconfig::Default();
  // Replaces the default worktrees folder under the program's home in the output.
  c.work_dir = "/data/jobs";
  SaveConfig(c);
  base::ProcessResult r = Vorn({"status"});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_data;
  // Kept apart because both runs must print it: status writes these lines before it loads
  // runner.json, so with broken settings they are still there and nothing follows them.
  const std::string link = "config dir: " + Home() +
                           "\n"
                           "login:      runner \"Desk \\\"2\\\"\" (run_1)\n"
                           "server:     https://console.test\n"
                           "relay:      wss://relay.test\n";
  EXPECT_EQ(r.stdout_data, link + "clis:       [codex echo]\nworktrees:  /data/jobs\nrepos:\n");

  tmp_.Write("home/runner.json", "{\"repos\": [", 0600);
  r = Vorn({"status"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stdout_data, link);
  EXPECT_THAT(r.stderr_data, StartsWith("error: parse " + ConfigFile() + ": "));
}

// -- usage and approvals ---------------------------------------------------------

TEST_F(Machine, UsageWritesTheSwitchAndSaysWhatLeavesTheMachine) {
  // The rows run in order against one home that starts without a runner.json. Claude is switched
  // on first and off last, so the saved value checked afterwards comes from the last row, and
  // cursor's must have survived the writes that came after it.
  struct Case {
    std::string word, agent, out;
  } cases[] = {
      {"on", "claude",
       "Claude usage on. The runner reads Claude Code's login on this machine to ask Anthropic for your limits;\n"
       "only the percentages and reset times are sent to the console. On macOS, choose Always Allow when asked.\n"},
      {"on", "cursor",
       "Cursor usage on. The runner reads cursor-agent's login on this machine to ask Cursor for your plan's use;\n"
       "only the percentage and the billing cycle's end are sent to the console. On macOS, choose Always Allow when "
       "asked.\n"},
      {"on", "codex", "codex usage on.\n"},
      {"off", "claude", "claude usage off.\n"},
  };
  for (const Case& c : cases) {
    const base::ProcessResult r = Vorn({"usage", c.word, c.agent});
    EXPECT_EQ(r.exit_code, 0) << r.stderr_data;
    EXPECT_EQ(r.stdout_data, c.out);
  }
  const localconfig::Config saved = Config();
  EXPECT_EQ(saved.workers.at("claude").usage, std::optional<bool>(false));  // written, not removed
  EXPECT_EQ(saved.workers.at("cursor").usage, std::optional<bool>(true));
}

// The console text is fixed, but the text for local mode depends on whether a dialog program can
// be found, so that mode is tried both without and with one on PATH.
TEST_F(Machine, ApprovalsShowsOrSetsTheMode) {
  const std::string console =
      "Projects allowed in the console are added at once (only this machine's own suggestions).\n";
  const std::string local = "Projects allowed in the console also need your OK in a dialog on this machine.\n";
  // This machine has no dialog program, so the dialog is never shown here,
  // and only that is said of local mode.
  const std::string no_dialog =
      "No dialog can be shown on this machine, so projects allowed in the console are refused here, and the console "
      "says why. Add them with `vorn repo add <name> <path>`, or go back with `vorn approvals console`.\n";
  // With no settings file the mode reported is the console one.
  base::ProcessResult r = Vorn({"approvals"});
  EXPECT_EQ(r.stdout_data, console);
  EXPECT_FALSE(std::filesystem::exists(ConfigFile()));  // asking writes nothing

  // The order matters: the bare `approvals` in the middle is a new process, so it can only answer
  // with local mode if the command before it saved the choice.
  for (const auto& [args, out] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"approvals", "local"}, no_dialog}, {{"approvals"}, no_dialog}, {{"approvals", "console"}, console}}) {
    r = Vorn(args);
    EXPECT_EQ(r.exit_code, 0) << r.stderr_data;
    EXPECT_EQ(r.stdout_data, out);
  }
  EXPECT_EQ(Config().project_approvals, "console");  // written explicitly

  // Where the dialog program is, the dialog is promised alone.
  tmp_.Write("bin/osascript", "#!/bin/sh\nexit 1\n", 0755);
  r = Vorn({"approvals", "local"});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_data;
  EXPECT_EQ(r.stdout_data, local);
  EXPECT_EQ(Config().project_approvals, "local");
}

// The settings are loaded before the words are judged: `approvals dialog` is a usage error with
// status 2 when runner.json is readable, but here it fails with status 1 and the parse error. A
// command that fell back to defaults and saved them would wipe out the user's text, which the last
// check rules out.
TEST_F(Machine, BrokenSettingsFailTheSettingsCommandsAndStayAsTheyWere) {
  tmp_.Write("home/runner.json", "not json", 0600);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"usage", "on", "codex"}, {"approvals"}, {"approvals", "dialog"}, {"approvals", "local"}, {"chats"}}) {
    SCOPED_TRACE(args[0]);
    const base::ProcessResult r = Vorn(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.stderr_data, StartsWith("error: parse " + ConfigFile() + ": "));
    EXPECT_EQ(Settings(), "not json");
  }
}

// -- chats ------------------------------------------------------------------------

TEST_F(Machine, ChatsReportsWhereItLookedAndThatNothingIsRecent) {
  // Only one of the two chat folders is made, so a single run shows both forms of the line, the
  // plain one and the one marked "(not there)".
  std::filesystem::create_directories(tmp_.path() / ".claude/projects");
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"chats"}, {"chats", "--days", "30"}}) {
    const base::ProcessResult r = Vorn(args);
    EXPECT_EQ(r.exit_code, 0) << r.stderr_data;
    // One word means no --days was given, and the sentence must then name the default of 7 days;
    // with three words it names the 30 that was asked for.
    EXPECT_EQ(r.stdout_data, "Looked in " + tmp_.str() + "/.claude/projects\nLooked in " + tmp_.str() +
                                 "/.codex/sessions (not there)\nNo chats in the last " +
                                 (args.size() == 1 ? "7" : "30") + " days.\n");
  }
}

// -- pipeline check ------------------------------------------------------------------

constexpr std::string_view kPipeline = R"({
  "name": "ship", "version": "1.2.0", "description": "How we ship.",
  "extensions": {"com.vorn": {"schema_version": 1, "action": "delivery.pipeline", "pipeline": {
    "steps": [
      {"id": "lint", "phase": "after_turn", "run": "make lint"},
      {"id": "review", "phase": "before_review", "prompt": "Review the change against {base}."},
      {"id": "notes", "phase": "after_turn", "run": "make notes"},
      {"id": "fetch", "phase": "preflight", "run": "git fetch"}
    ],
    "cleanup": {"clean_merged": true, "docker": ["images", "volumes"], "commands": ["make clean"]}
  }}}
})";

// The file gives lint, review, notes, fetch. The output is ordered by phase, so fetch comes first
// and review last, and within one phase the file's order holds, so lint stays before notes.
TEST_F(Machine, PipelineCheckListsStepsByPhaseAndTheCleanup) {
  const std::string file = tmp_.Write("ship.json", std::string(kPipeline)).string();
  const base::ProcessResult r = Vorn({"pipeline", "check", file});  // no runner.json: the default policy
  EXPECT_EQ(r.exit_code, 0) << r.stderr_data;
  // The cleanup line prints settings the file leaves out as 0h or false, lists the docker kinds by
  // name and gives the commands only as a number.
  EXPECT_EQ(r.stdout_data,
            "ship 1.2.0 is a valid pipeline with 4 steps:\n"
            "  preflight     fetch\n"
            "  after_turn    lint\n"
            "  after_turn    notes\n"
            "  before_review review\n"
            "  cleanup       cutoff=0h clean_merged=true adaptive=false worktrees=false stash=false prune=false "
            "residue=false docker=[images volumes] commands=1\n");
  EXPECT_FALSE(std::filesystem::exists(ConfigFile()));
}

TEST_F(Machine, PipelineCheckRefusesWithTheSentenceOfEachFault) {
  const std::string no_cleanup = R"({"name": "tiny", "version": "0.1.0", "description": "d",
    "extensions": {"com.vorn": {"schema_version": 1, "action": "delivery.pipeline",
      "pipeline": {"steps": [{"id": "t", "phase": "after_merge", "run": "make t"}]}}}})";
  const std::string sign_in = R"({"name": "aws", "version": "1.0.0", "description": "AWS sign-in.",
    "extensions": {"com.vorn": {"schema_version": 1, "action": "cli.signin",
      "sign_in": {"id": "aws", "label": "AWS", "login": ["aws", "sso", "login"], "check": ["aws", "sts", "get-caller-identity"],
                  "hint": "aws says the token expired"}}}})";
  const std::string bad_version = R"({"name": "ship", "version": "one", "description": "d",
    "extensions": {"com.vorn": {"schema_version": 1, "action": "delivery.pipeline", "pipeline": {"steps": []}}}})";
  const std::string missing = tmp_.str() + "/missing.json";
  struct Case {
    // `error` is only the start of the expected message; for bad.json the JSON parser's own words
    // follow it.
    std::string name, content, error;
  } cases[] = {
      {"ship.json", std::string(kPipeline),
       "valid, but this machine's plugin policy refuses it: step lint runs a command"},
      {"bad.json", "{\"name\": ", "bad.json is not JSON: "},
      {"version.json", bad_version, "plugin version must be three numbers, e.g. 1.0.0"},
      {"aws.json", sign_in, "aws is a cli.signin plugin, not a pipeline"},
  };
  localconfig::Config c = localconfig::Default();
  protocol::PluginPolicy policy = protocol::DefaultPluginPolicy();
  // Makes a well-formed pipeline fail on policy alone. The step named is lint, the first command
  // in the file, although fetch would come first by phase. The same policy is in force for the
  // other three files, which must still report their own fault.
  policy.allow_commands = false;
  c.plugin_policy = policy;
  SaveConfig(c);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    tmp_.Write(k.name, k.content);
    // The bare name works because the command starts in the test's folder, where the file was just
    // written.
    const base::ProcessResult r = Vorn({"pipeline", "check", k.name});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.stdout_data, "");
    EXPECT_THAT(r.stderr_data, StartsWith("error: " + k.error)) << r.stderr_data;
  }
  // Only the path is looked for in this message, so the wording around it is free to change.
  base::ProcessResult r = Vorn({"pipeline", "check", missing});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.stderr_data, HasSubstr(missing));

  // Without a cleanup record there is no cleanup line; a policy that allows
  // commands lets the same kind of step through.
  SaveConfig(localconfig::Default());
  tmp_.Write("tiny.json", no_cleanup);
  r = Vorn({"pipeline", "check", "tiny.json"});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_data;
  EXPECT_EQ(r.stdout_data, "tiny 0.1.0 is a valid pipeline with 1 steps:\n  after_merge   t\n");
}

// -- attach -------------------------------------------------------------------------

using e2e::Lines;

// Adds a job's record and events file, written straight to the program's home, so attach and open
// can be tested with no runner at work.
class Jobs : public Machine {
 protected:
  // The same id is spelled out in AppendEvents, in Event and in the tests' command lines, so a new
  // value has to be changed there as well.
  static constexpr std::string_view kJob = "job_a1";

  // May be called again for the same job to change its cli, as the refusal cases for open do.
  void SaveJob(std::string cli) const {
    protocol::Job job;
    job.id = std::string(kJob);
    job.repo = "web";
    job.cli = std::move(cli);
    job.prompt = "Fix the login page";
    ASSERT_TRUE((journal::Journal{.dir = Home() + "/jobs"}.SaveJob(job)));
  }
  // Appends raw bytes to the job's events file, as the runner's sink does.
  void AppendEvents(std::string_view bytes) const {
    // Append mode creates a missing file but not its folder, so SaveJob has to come first.
    std::FILE* f = std::fopen((Home() + "/jobs/job_a1/events.jsonl").c_str(), "a");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    // Closing flushes the buffer, so the bytes are there for a running command to read once this
    // returns, even a piece with no line break.
    std::fclose(f);
  }
  // Type and payload go in as they are, so the payload must already be valid JSON. The doubled
  // braces are how fmt writes a literal one. Event(1, "user", R"({"text":"go"})") gives
  // {"job_id":"job_a1","seq":1,"type":"user","payload":{"text":"go"}} and a line break.
  static std::string Event(int seq, std::string_view type, std::string_view payload) {
    return fmt::format("{{\"job_id\":\"job_a1\",\"seq\":{},\"type\":\"{}\",\"payload\":{}}}\n", seq, type, payload);
  }
};

TEST_F(Jobs, AttachWithoutFollowingPrintsTheHeaderAndTheReadableEvents) {
  SaveJob("claude");
  base::ProcessResult r = Vorn({"attach", "--no-follow", "job_a1"});  // no events yet
  EXPECT_EQ(r.exit_code, 0) << r.stderr_data;
  const std::string header = "job_a1 \u00b7 web \u00b7 claude\ntask \u203a Fix the login page\n\n";
  EXPECT_EQ(r.stdout_data, header);

  // The line that is no event sits between two good ones, to show that it is skipped and reading
  // goes on after it.
  AppendEvents(Event(1, "user", R"({"text":"Fix the login page"})") + "not an event\n" +
               Event(2, "tool", R"({"name":"Edit","detail":"login.tsx"})") +
               Event(3, "diff", R"({"files":2,"insertions":10,"deletions":3})"));
  r = Vorn({"attach", "--no-follow", "job_a1"});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_data;
  // The deletions carry the minus sign U+2212 and not a hyphen, so a plain "-3" would not match.
  EXPECT_EQ(r.stdout_data, header +
                               "you  \u203a Fix the login page\n"
                               "  \u00b7 Edit login.tsx\n"
                               "  2 files +10 \u22123\n");
}

// An unknown id and one shaped like a path both end with status 1 and nothing on standard output,
// so the header must not be printed before the job has been found.
TEST_F(Jobs, AttachRefusesWhatIsNotAJobOfThisMachine) {
  for (const auto& [id, error] : std::vector<std::pair<std::string, std::string>>{
           {"job_zz", "this runner has no record of that job"}, {"../etc", ""}}) {
    const base::ProcessResult r = Vorn({"attach", "--no-follow", id});
    EXPECT_EQ(r.exit_code, 1) << id;
    EXPECT_EQ(r.stdout_data, "");
    EXPECT_THAT(r.stderr_data, StartsWith("error: " + error));
  }
}

// The runner appends while attach follows: a line still being written is
// printed once its line break arrives, exactly once; Ctrl-C ends with 0.
TEST_F(Jobs, AttachFollowsAndPrintsAHalfWrittenLineOnceItEnds) {
  SaveJob("codex");
  const std::string second = Event(2, "assistant", R"({"text":"Done: the form posts again."})");
  // The first 30 characters of the second event end inside its "type" key, at `"ty`, so the file
  // stops in the middle of a line that cannot be parsed yet.
  AppendEvents(Event(1, "user", R"({"text":"go"})") + second.substr(0, 30));

  // The output callback holds a reference to this, so it is declared before the process and
  // outlives it.
  Lines out;
  base::ProcessSpec spec = Spec({"attach", "job_a1"});
  spec.keep_output = false;
  spec.on_stdout_line = [&out](std::string_view line) { out.Add(line); };
  // Started and not run through Vorn(), which would wait for the end, while this test has to
  // append to the file and send a signal as the command runs.
  auto vorn = base::Process::Start(spec);
  ASSERT_TRUE(vorn) << vorn.error().Message();
  // The first pass has read past the first line and stopped at the torn one.
  ASSERT_TRUE(out.WaitFor("you  \u203a go\n")) << out.Text();

  AppendEvents(second.substr(30) + Event(3, "status", R"({"status":"done","reason":"finished"})"));
  // The last event has to be seen before the signal goes out; otherwise the command could be
  // stopped before it had printed the lines compared below.
  ASSERT_TRUE(out.WaitFor("\u2500\u2500 done finished\n")) << out.Text();
  ASSERT_TRUE((*vorn)->Signal(SIGINT));
  const base::ProcessResult r = (*vorn)->Wait(base::Background());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(out.Text(),
            "job_a1 \u00b7 web \u00b7 codex\ntask \u203a Fix the login page\n\n"
            "you  \u203a go\n"
            "agent\u203a Done: the form posts again.\n"
            "\u2500\u2500 done finished\n");
}

// -- open ---------------------------------------------------------------------------

class Open : public Jobs {
 protected:
  void SetUp() override {
    Jobs::SetUp();
    // The agent program records its arguments, folder and account variable,
    // and says hello on the terminal it was given.
    tmp_.Write("bin/claude",
               "#!/bin/sh\n"
               "case \"$1\" in --version|--help) echo 2.1.5; exit 0 ;; esac\n"
               "printf '%s\\n' \"$*\" \"$(pwd)\" \"${CLAUDE_CODE_DISABLE_BACKGROUND_TASKS:-}\" > \"$HOME/claude.ran\"\n"
               "echo \"claude here\"\n"
               "exit ${FAKE_EXIT:-0}\n",
               0755);
    // `open` expects the job's worktree to exist and does not make it; without this folder it
    // refuses, as the last refusal case shows.
    std::filesystem::create_directories(Worktree());
    SaveConfig(localconfig::Default());
  }
  std::string Worktree() const { return Home() + "/worktrees/job_a1"; }
  // Empty means that the agent was not run; otherwise this is the record of the latest run only.
  std::string Ran() const {
    return std::filesystem::exists(tmp_.path() / "claude.ran") ? testutil::ReadFile(tmp_.path() / "claude.ran") : "";
  }
};

TEST_F(Open, RunsTheAgentOnTheTerminalInTheWorktreeAndReleasesTheLock) {
  SaveJob("claude");
  // The session id saved for this job. The agent must be started with `--resume sess-42`, without
  // the line break that ends the file.
  tmp_.Write("home/sessions/claude/job_a1", "sess-42\n", 0600);
  base::ProcessResult r = Vorn({"open", "--no-tmux", "job_a1"});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_data;
  EXPECT_EQ(r.stdout_data, "Opening claude in " + Worktree() +
                               " (branch agent/job_a1).\n"
                               "The web app cannot start turns for this job until you exit.\n\n"
                               "claude here\n");
  // The three recorded lines: the resume arguments, the worktree as the working folder, and 1 for
  // the variable that turns off background tasks.
  EXPECT_EQ(Ran(), "--resume sess-42\n" + Worktree() + "\n1\n");
  auto lock = joblock::Locks{.dir = Home() + "/locks"}.TryLock("job_a1");
  // Getting the lock here proves that the command gave it up. The test must then release its own
  // hold, or the second `open` below would be refused.
  ASSERT_TRUE(lock) << lock.error().Message();
  (*lock)();

  // The agent's failure is the command's, and the lock still goes.
  extra_env_["FAKE_EXIT"] = "3";
  r = Vorn({"open", "--no-tmux", "job_a1"});
  // The agent's status 3 is not passed through as the exit status: the command ends with 1 and
  // names the 3 in its message.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.stderr_data, HasSubstr("exit status 3"));
  lock = joblock::Locks{.dir = Home() + "/locks"}.TryLock("job_a1");
  EXPECT_TRUE(lock);
}

TEST_F(Open, RefusesAJobWhoseTurnHoldsTheLock) {
  SaveJob("claude");
  const std::string locks = Home() + "/locks";
  // The callback takes the job's lock and reports whether it got it. That is asserted before
  // `open` runs, since without a held lock there would be nothing to refuse.
  testutil::HoldingChild turn([&] {
    static joblock::Release held;  // dropping it would release the lock
    auto lock = joblock::Locks{.dir = locks}.TryLock("job_a1");
    if (lock) held = *lock;
    return lock.has_value();
  });
  ASSERT_TRUE(turn.took());
  const base::ProcessResult r = Vorn({"open", "--no-tmux", "job_a1"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.stdout_data, "");
  EXPECT_EQ(r.stderr_data,
            "error: the agent is running a turn for this job; wait for it to finish (watch with `vorn attach "
            "job_a1`)\n");
  // Together with the empty standard output, this shows that the refusal comes before the
  // "Opening" lines and before the agent.
  EXPECT_EQ(Ran(), "");
}

TEST_F(Open, RefusesWhatCannotBeOpenedBeforeAnythingRuns) {
  // The cases share one home and run in order, so what one `arrange` leaves on disk is still there
  // for the next. It runs after SaveJob and just before the command.
  struct Case {
    std::string cli;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"echo", [] {}, "the echo CLI cannot be opened interactively on this machine"},
      {"cursor", [] {}, "the cursor CLI cannot be opened interactively on this machine"},  // not installed
      {"claude", [this] { tmp_.Write("home/worktrees/.vorn-state/job_a1.json", R"({"continued_to":"job_b2"})"); },
       "this task continued in chat job_b2; open that chat instead"},
      {"claude",
       [this] {
         // Removes the record left by the case before; with it in place the command would again
         // answer that the task continued elsewhere and never get as far as the missing worktree.
         std::filesystem::remove_all(tmp_.path() / "home/worktrees/.vorn-state");
         std::filesystem::remove_all(Worktree());
       },
       "worktree " + Worktree() + " is missing"},
  };
  // A tmux on PATH is never reached when the target cannot be resolved.
  tmp_.Write("bin/tmux", "#!/bin/sh\necho tmux ran >> \"$HOME/tmux.ran\"\n", 0755);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    SaveJob(c.cli);
    c.arrange();
    // Called without --no-tmux and with TMUX unset, the combination that goes to tmux when nothing
    // is refused.
    const base::ProcessResult r = Vorn({"open", "job_a1"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.stderr_data, "error: " + c.error + "\n");
  }
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() / "tmux.ran"));
  EXPECT_EQ(Ran(), "");
}

TEST_F(Open, RunsItselfInsideATmuxSessionNamedAfterTheJob) {
  SaveJob("claude");
  tmp_.Write("bin/tmux", "#!/bin/sh\nprintf '%s\\n' \"$@\" \"$(pwd)\" > \"$HOME/tmux.ran\"\n", 0755);
  base::ProcessResult r = Vorn({"open", "job_a1"});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_data;
  EXPECT_EQ(r.stdout_data, "");
  // {0} is the worktree, expected both as the value after -c and as the folder tmux was started
  // in; {1} is the full path of the binary itself. The inner command carries --no-tmux, so it runs
  // the agent and does not ask for another session.
  EXPECT_EQ(testutil::ReadFile(tmp_.path() / "tmux.ran"),
            fmt::format("new-session\n-A\n-s\njob_a1\n-c\n{0}\n{1}\nopen\n--no-tmux\njob_a1\n{0}\n", Worktree(),
                        std::filesystem::canonical(testutil::kVornBinary).string()));
  EXPECT_EQ(Ran(), "");

  // Inside tmux already, the agent runs right here.
  extra_env_["TMUX"] = "/tmp/tmux-1000/default,1,0";
  r = Vorn({"open", "job_a1"});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_data;
  EXPECT_THAT(r.stdout_data, HasSubstr("claude here\n"));
}

}  // namespace
}  // namespace vorn
