/*
 * Checks the credentials record against real files in temporary directories: the exact bytes and
 * modes Save leaves, what survives a save that fails part-way, and how Load sorts records into
 * logged in, not logged in and broken. Directory listings are compared as well, so that a leftover
 * temporary file fails a test. The last group covers the login advice, both as ConsoleCommand
 * prints it and as Load's errors carry it.
 */
#include "internal/runner/credentials/credentials.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"

namespace vorn::credentials {
namespace {

using testutil::TempDir;

namespace fs = std::filesystem;

// Masking with 0777 drops the file type and keeps the permission bits. stat follows links, so a
// link reports its target's mode. If stat fails, the test is marked failed and the zeroed struct
// gives 0.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Sorted because directory_iterator promises no order, and callers compare the whole list.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Saves creds in a forked child whose files may not grow past limit bytes,
// as on a full disk; returns the child's exit code: 0 when Save failed with
// EFBIG, 1 when it failed otherwise, 2 when it succeeded.
int SaveUnderSizeLimit(const fs::path& path, const Credentials& creds, rlim_t limit) {
  // The limit applies to a whole process, and a lowered hard limit cannot be raised again without
  // privilege, so only a child takes it on. The parent goes on to read the file without any limit.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG
    struct rlimit lim {};
    lim.rlim_cur = lim.rlim_max = limit;
    ::setrlimit(RLIMIT_FSIZE, &lim);
    // The child must leave through _exit with the result as its code; returning would carry on
    // with the tests in a second process.
    auto st = Save(path.string(), creds);
    ::_exit(st ? 2 : base::ErrnoOf(st.error()) == EFBIG ? 0 : 1);
  }
  int status = 0;
  // -1 stands for a failed fork or wait, or a child ended by a signal, and cannot be confused with
  // the codes 0 to 2.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(CredentialsTest, SaveWritesIndentedKeysInOrderWithOneNewlinePrivately) {
  TempDir dir;
  // Neither home nor nested exists yet, so Save has to create both levels.
  const auto path = dir.path() / "home" / "nested" / "credentials.json";
  Credentials creds{.server_url = "https://console.example",
                    .relay_url = "wss://relay.example",
                    .runner_credential = "cred<&>",
                    .session_token = "",
                    .runner_id = "run_1",
                    .runner_name = "Mac"};
  ASSERT_TRUE(Save(path.string(), creds));

  EXPECT_EQ(testutil::ReadFile(path),
            "{\n"
            "  \"server_url\": \"https://console.example\",\n"
            "  \"relay_url\": \"wss://relay.example\",\n"
            "  \"runner_credential\": \"cred\\u003c\\u0026\\u003e\",\n"
            "  \"runner_id\": \"run_1\",\n"
            "  \"runner_name\": \"Mac\"\n"
            "}\n");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(path.parent_path()), 0700u);

  auto back = Load(path.string());
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, creds);
}

TEST(CredentialsTest, SaveRewritesTheRecordDroppingTheSessionTokenAfterExchange) {
  TempDir dir;
  const auto path = dir.path() / "credentials.json";
  Credentials creds{.session_token = "sess", .runner_id = "run_1"};
  ASSERT_TRUE(Save(path.string(), creds));
  // Makes sure the token was really written, since its absence after the second save would
  // otherwise prove nothing.
  ASSERT_NE(testutil::ReadFile(path).find("session_token"), std::string::npos);

  Credentials upgraded = creds.WithRunnerCredential("cred");
  EXPECT_EQ(creds.session_token, "sess");  // the original is untouched
  ASSERT_TRUE(Save(path.string(), upgraded));
  const std::string text = testutil::ReadFile(path);
  EXPECT_EQ(text.find("session_token"), std::string::npos) << text;
  EXPECT_NE(text.find("\"runner_credential\": \"cred\""), std::string::npos) << text;
}

TEST(CredentialsTest, ASaveCutShortLeavesThePreviousRecordLoggedIn) {
  TempDir dir;
  const auto path = dir.path() / "credentials.json";
  const Credentials linked{.server_url = "https://console.example",
                           .relay_url = "wss://relay.example",
                           .runner_credential = "cred",
                           .runner_id = "run_1",
                           .runner_name = "Mac"};
  ASSERT_TRUE(Save(path.string(), linked));
  Credentials renamed = linked;
  // The name alone takes 4000 bytes, so the JSON cannot fit into the 1024 allowed below.
  renamed.runner_name = std::string(4000, 'n');

  // The limit lets the write start and stops it part-way through.
  ASSERT_EQ(SaveUnderSizeLimit(path, renamed, 1024), 0);
  auto back = Load(path.string());
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, linked);
  // The failed save must also clean up: no partly written file may remain beside the record.
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"credentials.json"});
}

TEST(CredentialsTest, SaveWritesThroughALinkKeepingTheFilesMode) {
  TempDir dir;
  // The owner keeps the record elsewhere and made it group-readable.
  const auto target = dir.Write("dotfiles/credentials.json", "{}", 0640);
  const auto path = dir.path() / "home" / "credentials.json";
  fs::create_directories(path.parent_path());
  // A relative link target is resolved from the link's own directory, so from home this leads to
  // dotfiles/credentials.json.
  fs::create_symlink("../dotfiles/credentials.json", path);

  const Credentials creds{.runner_credential = "cred", .runner_id = "run_1"};
  ASSERT_TRUE(Save(path.string(), creds));
  // Renaming a new file over path would turn the link into a regular file. Save has to replace the
  // target instead and keep its 0640, not the 0600 a newly created record gets.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path)));
  EXPECT_EQ(ModeOf(target), 0640u);
  EXPECT_EQ(Load(target.string()).value(), creds);
  EXPECT_EQ(Names(target.parent_path()), std::vector<std::string>{"credentials.json"});
}

TEST(CredentialsTest, LoadDecidesWhetherTheMachineIsLoggedIn) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    bool logged_in;
    bool needs_exchange;
  };
  // Being logged in takes a runner id plus a secret, so either one alone fails. With both secrets
  // present the credential wins and no exchange is needed.
  const Case cases[] = {
      {"missing file", nullptr, false, false},
      {"runner id only", R"({"runner_id":"run_1"})", false, false},
      {"secret without runner id", R"({"runner_credential":"c"})", false, false},
      {"session token", R"({"runner_id":"run_1","session_token":"s"})", true, true},
      {"credential and token", R"({"runner_id":"run_1","session_token":"s","runner_credential":"c"})", true,
       false},
      {"unknown keys ignored", R"({"runner_id":"run_1","runner_credential":"c","extra":[1]})", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so that "missing file" cannot find a record written by
    // another one.
    TempDir dir;
    const auto path = dir.path() / "credentials.json";
    if (c.content) dir.Write("credentials.json", c.content);
    auto got = Load(path.string());
    if (!c.logged_in) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), ErrNotLoggedIn()));
      // No failing case has a server_url, so each gets the placeholder address.
      EXPECT_EQ(got.error().Message(), "not logged in: run `vorn login --server <your console address>` first");
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->NeedsExchange(), c.needs_exchange);
  }
}

TEST(CredentialsTest, ACommandAgainstAConsoleRunsAsPrinted) {
  // Trailing slashes are dropped before anything else. The characters ? and & are outside the set
  // that passes unquoted, so that address is quoted whole; in the last case the quote itself is
  // spliced in as '\'', with the backslash doubled only for C++.
  const std::pair<std::string, std::string> cases[] = {
      {"https://console.example", "vorn login --server https://console.example"},
      {"https://console.example//", "vorn login --server https://console.example"},
      {"", "vorn login --server <your console address>"},
      {"http://c.example/x?a=1&b=2", "vorn login --server 'http://c.example/x?a=1&b=2'"},
      {"http://c.example/it's", "vorn login --server 'http://c.example/it'\\''s'"},
  };
  for (const auto& [server, want] : cases) EXPECT_EQ(ConsoleCommand("login", server), want) << server;
  EXPECT_EQ(ConsoleCommand("setup", "https://console.example"), "vorn setup --server https://console.example");
}

TEST(CredentialsTest, ARecordWithoutASecretNamesItsConsoleInTheLoginAdvice) {
  TempDir dir;
  // The runner id is there but no secret, so LoggedIn is false; the server_url then replaces the
  // placeholder in the advice, and the error still has to match ErrNotLoggedIn.
  dir.Write("credentials.json", R"({"server_url":"https://console.example","runner_id":"run_1"})");
  auto got = Load((dir.path() / "credentials.json").string());
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrNotLoggedIn()));
  EXPECT_EQ(got.error().Message(), "not logged in: run `vorn login --server https://console.example` first");
}

TEST(CredentialsTest, LoadKeepsTheWordingOfJsonFailures) {
  TempDir dir;
  dir.Write("credentials.json", "{not json");
  auto got = Load((dir.path() / "credentials.json").string());
  ASSERT_FALSE(got);
  // A damaged file must not pass for a logged-out machine: the parse error comes through as it is,
  // so advice to log in does not hide the real cause.
  EXPECT_FALSE(base::Is(got.error(), ErrNotLoggedIn()));
  EXPECT_NE(got.error().Message().find("json"), std::string::npos) << got.error().Message();
}

}  // namespace
}  // namespace vorn::credentials
