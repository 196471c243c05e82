// The command table, its usage text and the dispatch of a command line.
#include "cmd/vorn/dispatch.h"

#include <sstream>

#include <gtest/gtest.h>

#include "cmd/vorn/version.h"

namespace vorn::cmd {
namespace {

// Tests the pieces that take a command line to its table row: usage text, name lookup, help
// detection and the dispatch itself, plus the failure status and version helpers. The plain tests
// call free functions directly, on this small table or on the program's real one. The tests on the
// DispatchRunTest fixture send whole command lines through Dispatch and compare the returned
// status, the text on two string streams and the arguments the handlers recorded. An empty record
// shows that a line was answered without running a handler.
std::vector<Command> SampleTable() {
  // The tests that use this table read only its names and usage lines, so this handler is never
  // run.
  auto ok = [](const base::Context&, Args) -> CommandResult { return kExitOK; };
  return {
      {.name = "service", .usage = {"vorn service install|uninstall|status"}, .handler = ok},
      {.name = "guard", .usage = {}, .handler = ok},
      {.name = "repo", .usage = {"vorn repo add <name> <path>", "vorn repo ci <name> <command>"}, .handler = ok},
      {.name = "start", .usage = {"vorn start [--log-format text|json]"}, .handler = ok},
  };
}

// The guard row has no usage lines and so adds nothing, while repo adds two: four rows give four
// lines under the heading.
TEST(DispatchTest, UsageTextListsVisibleRowsInOrder) {
  EXPECT_EQ(UsageText(SampleTable()),
            "usage:\n"
            "  vorn service install|uninstall|status\n"
            "  vorn repo add <name> <path>\n"
            "  vorn repo ci <name> <command>\n"
            "  vorn start [--log-format text|json]\n");
  // Pins the whole text of the real table, so a visible row that is added, moved or reworded must
  // be changed here too. A hidden row leaves no trace: version is in Commands(), as the lookup
  // test checks, but not in this text.
  EXPECT_EQ(UsageText(Commands()),
            "usage:\n"
            "  vorn encryption pair\n"
            "  vorn encryption pair --key-file PATH\n"
            "  vorn setup --server URL\n"
            "  vorn login [--server URL] [--relay URL] [--name NAME]\n"
            "  vorn service install|uninstall|status\n"
            "  vorn rename <name>\n"
            "  vorn repo add <name> <path>\n"
            "  vorn repo account <name> [github-login]\n"
            "  vorn repo gate <name> <command>\n"
            "  vorn repo ci <name> <command>\n"
            "  vorn watchdog set [--every 1h] [--timeout 10m] <repo> <command>\n"
            "  vorn watchdog off|run|status <repo>\n"
            "  vorn watchdog repair --key KEY --prompt-file PATH [--cli codex] <repo>\n"
            "  vorn watchdog repair-status [--job ID] <repo>\n"
            "  vorn pipeline check <plugin.json>\n"
            "  vorn cleanup [--dry-run] [--repo <name>] [--root <dir>] [--cutoff 24h] [--docker TARGETS]\n"
            "  vorn start [--log-format text|json]\n"
            "  vorn usage on|off <claude|codex|cursor>\n"
            "  vorn approvals [console|local]\n"
            "  vorn doctor [--json]\n"
            "  vorn chats [--days N]\n"
            "  vorn status\n"
            "  vorn attach [--no-follow] <job>\n"
            "  vorn open [--no-tmux] <job>\n");
}

TEST(DispatchTest, LookupMatchesWholeNamesExactly) {
  // Lookup returns a pointer into the table it searched, so the table has to outlive the results.
  // Comparing with &table[1] shows that the row itself comes back, not a copy.
  const auto table = SampleTable();
  ASSERT_NE(Lookup(table, "start"), nullptr);
  EXPECT_EQ(Lookup(table, "start")->name, "start");
  EXPECT_EQ(Lookup(table, "guard"), &table[1]);  // hidden rows are still commands
  // Wrong case, a prefix, a longer word, the empty name and a leading blank: each must miss,
  // because nothing is folded, trimmed or completed.
  for (const char* name : {"Start", "star", "starts", "", " start"}) EXPECT_EQ(Lookup(table, name), nullptr) << name;
  ASSERT_NE(Lookup(Commands(), "version"), nullptr);
}

TEST(DispatchTest, ArgsOnlyPassesTheArgumentsThrough) {
  std::vector<std::string> seen;
  Handler h = ArgsOnly([&](Args args) -> CommandResult {
    // Args is only a view of the caller's strings, so the words are copied to be compared after
    // the call.
    seen.assign(args.begin(), args.end());
    return base::Fail(base::Error("refused"));
  });
  const std::vector<std::string> args = {"add", "x"};
  auto result = h(base::Background(), args);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "refused");
  EXPECT_EQ(seen, args);
}

TEST(DispatchTest, AHelpFlagAnywhereBeforeTheEndOfFlagsIsAHelpRequest) {
  using V = std::vector<std::string>;
  // The position does not matter, nor does a repeated flag or the words around it, as long as no
  // "--" comes first.
  for (const V& args : {V{"-h"}, V{"--help"}, V{"-help"}, V{"--h"}, V{"--help", "x"}, V{"x", "-h"}, V{"-h", "-h"},
                        V{"add", "web", ".", "--help"}}) {
    EXPECT_TRUE(IsHelpRequest(args)) << ::testing::PrintToString(args);
  }
  // The bare word "help" is not a flag; Dispatch handles it in the command's place. After "--"
  // even "--help" is an ordinary word, and near misses such as "---help" or "-H" do not count.
  for (const V& args : {V{}, V{"help"}, V{"---help"}, V{"-H"}, V{"--", "-h"}, V{"x", "--", "--help"}, V{"--helps"}}) {
    EXPECT_FALSE(IsHelpRequest(args)) << ::testing::PrintToString(args);
  }
}

// A table whose rows record how they were called, for Dispatch.
class DispatchRunTest : public ::testing::Test {
 protected:
  DispatchRunTest() {
    // Builds a handler that notes its arguments and then returns the given result. The handlers
    // hold a pointer to this fixture, so they may be run only while it lives.
    auto recorder = [this](CommandResult result) {
      return [this, result](const base::Context&, Args args) {
        calls_.emplace_back(args.begin(), args.end());
        return result;
      };
    };
    // One row for each way of being answered: a plain row, one that answers help itself, a hidden
    // one with its purpose, one whose handler fails, and one where only the verb "pair" answers
    // help itself.
    table_ = {
        {.name = "rename", .usage = {"vorn rename <name>"}, .handler = recorder(kExitOK)},
        {.name = "login", .usage = {"vorn login [--name NAME]"}, .handler = recorder(kExitOK), .own_help = true},
        {.name = "guard", .usage = {}, .handler = recorder(2), .about = "Judges a hook call."},
        {.name = "fail", .usage = {"vorn fail"}, .handler = recorder(base::Fail(base::Error("it broke")))},
        {.name = "enc", .usage = {"vorn enc pair"}, .handler = recorder(kExitOK), .own_help_verbs = {"pair"}},
    };
  }

  // Clears the streams and the record first, so the checks after a call see that call alone and
  // counts do not add up over several runs.
  int Run(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    calls_.clear();
    return Dispatch(table_, base::Background(), args, out_, err_);
  }

  std::vector<Command> table_;
  // One entry per handler call, holding the arguments after the command's name.
  std::vector<std::vector<std::string>> calls_;
  std::ostringstream out_, err_;
};

// An empty string as the command is an unknown command named "", not a missing one. For "help
// nope" the problem names "nope", the command asked about.
TEST_F(DispatchRunTest, NoOrUnknownCommandIsNamedBeforeTheUsageText) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "error: a command is needed\n"},
      {{"Rename"}, "error: unknown command \"Rename\"\n"},
      {{"renam", "x"}, "error: unknown command \"renam\"\n"},
      {{""}, "error: unknown command \"\"\n"},
      {{"help", "nope"}, "error: unknown command \"nope\"\n"},
  };
  for (const auto& [args, problem] : cases) {
    EXPECT_EQ(Run(args), kExitUsage);
    EXPECT_EQ(err_.str(), problem + UsageText(table_));
    EXPECT_EQ(out_.str(), "");
    EXPECT_TRUE(calls_.empty());
  }
}

// "-h rename" shows the text of all commands because the flag stands where the command would,
// whereas "help rename" shows that row only.
TEST_F(DispatchRunTest, HelpInPlaceOfACommandIsTheUsageTextOnStandardOutput) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"help"}, UsageText(table_)},
      {{"--help"}, UsageText(table_)},
      {{"-h", "rename"}, UsageText(table_)},
      // A hidden row is named, with what it is for.
      {{"help", "guard"}, "usage:\n  vorn guard\n\nJudges a hook call.\n"},
      {{"help", "rename"}, "usage:\n  vorn rename <name>\n"},
  };
  for (const auto& [args, want] : cases) {
    EXPECT_EQ(Run(args), kExitOK);
    EXPECT_EQ(out_.str(), want);
    EXPECT_EQ(err_.str(), "");
    EXPECT_TRUE(calls_.empty());
  }
  // A row with its own help gets the request.
  EXPECT_EQ(Run({"help", "login"}), kExitOK);
  // The row is given "--help", not the word "help", so its handler sees the same arguments as for
  // "login --help".
  EXPECT_EQ(calls_, (std::vector<std::vector<std::string>>{{"--help"}}));
}

TEST_F(DispatchRunTest, HandlersGetTheRestAndEndWithTheirStatus) {
  EXPECT_EQ(Run({"rename", "a", "--", "--help"}), kExitOK);
  // The "--" is passed on as well, so the handler can still tell that the "--help" behind it is a
  // plain word.
  EXPECT_EQ(calls_, (std::vector<std::vector<std::string>>{{"a", "--", "--help"}}));
  // A status other than 0 that a handler chose is returned as it is and writes nothing; only an
  // error result produces the "error: " line.
  EXPECT_EQ(Run({"guard", "x"}), 2);
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(Run({"fail"}), kExitFailure);
  EXPECT_EQ(err_.str(), "error: it broke\n");
}

TEST_F(DispatchRunTest, AHelpRequestNeverReachesAPlainHandler) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"rename", "-h"}, {"rename", "--help"}, {"rename", "My", "Mac", "--help"}}) {
    EXPECT_EQ(Run(args), kExitOK);
    EXPECT_EQ(out_.str(), "usage:\n  vorn rename <name>\n");
    EXPECT_EQ(err_.str(), "");
    EXPECT_TRUE(calls_.empty()) << args.back();
  }
  // No listed verb comes before the flag, so the row's usage lines are the answer. With "enc pair
  // --help" further down, the verb is in own_help_verbs and the handler is called.
  EXPECT_EQ(Run({"enc", "--help"}), kExitOK);
  EXPECT_EQ(out_.str(), "usage:\n  vorn enc pair\n");
  EXPECT_TRUE(calls_.empty());
  // A hidden row is answered too: the guard would wait for a hook call.
  EXPECT_EQ(Run({"guard", "--help"}), kExitOK);
  EXPECT_EQ(out_.str(), "usage:\n  vorn guard\n\nJudges a hook call.\n");
  EXPECT_TRUE(calls_.empty());
  // A row with its own help and a verb with its own decide for themselves.
  EXPECT_EQ(Run({"login", "--help"}), kExitOK);
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_EQ(Run({"enc", "pair", "--help"}), kExitOK);
  EXPECT_EQ(calls_.size(), 1u);
  // Nothing is written by Dispatch when the handler answers help itself, and the recording handler
  // prints nothing.
  EXPECT_EQ(out_.str(), "");
}

// The name is matched exactly, so "Guard" and the empty name get the ordinary status 1.
TEST(DispatchTest, EntryFailureNeverLetsTheGuardHookGoAhead) {
  EXPECT_EQ(EntryFailureStatus("guard"), 2);
  for (const char* name : {"start", "version", "", "Guard"}) EXPECT_EQ(EntryFailureStatus(name), 1) << name;
}

// White space at both ends is cut before the test for emptiness, so " \t\n" gives "dev" just as ""
// does.
TEST(DispatchTest, VersionTextIsTrimmedOrDev) {
  const std::pair<const char*, const char*> cases[] = {
      {"0.52.2", "0.52.2"}, {" 1.0\n", "1.0"}, {"", "dev"}, {" \t\n", "dev"}};
  for (const auto& [built, want] : cases) EXPECT_EQ(VersionFrom(built), want);
  // Tied to the version that is built in, so this line changes along with it.
  EXPECT_EQ(VersionText(), "0.52.2");
}

}  // namespace
}  // namespace vorn::cmd
