#include "internal/envfile/envfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"

namespace vorn::envfile {
namespace {

using testutil::ScopedEnv;
using testutil::TempDir;

TEST(EnvfileParseTest, AcceptsTheCommonForms) {
  const char* file =
      "\xEF\xBB\xBF# comment line\n"
      "\n"
      "PLAIN=value\n"
      "  SPACED  =  padded value  \r\n"
      "export EXPORTED=yes\n"
      "export=not a keyword here\n"
      "WITH_EQ=a=b=c\n"
      "HASH=a#b\n"
      "COMMENTED=kept # dropped\n"
      "EMPTY=\n"
      "SINGLE='lit $x \\n \"q\" # kept'  # dropped\n"
      "DOUBLE=\"a\\nb \\\"q\\\" back\\\\slash \\x tab\\tend\"\n"
      "MULTI=\"first\n"
      "second\"\n"
      "dotted.name_1=ok\n"
      "LAST=1\n"
      "LAST=2";
  auto got = Parse(file);
  ASSERT_TRUE(got) << got.error().Message();
  Entries want = {
      {"PLAIN", "value"},
      {"SPACED", "padded value"},
      {"EXPORTED", "yes"},
      {"export", "not a keyword here"},
      {"WITH_EQ", "a=b=c"},
      {"HASH", "a#b"},
      {"COMMENTED", "kept"},
      {"EMPTY", ""},
      {"SINGLE", "lit $x \\n \"q\" # kept"},
      {"DOUBLE", "a\nb \"q\" back\\slash \\x tab\tend"},
      {"MULTI", "first\nsecond"},
      {"dotted.name_1", "ok"},
      {"LAST", "1"},
      {"LAST", "2"},
  };
  EXPECT_EQ(*got, want);
}

TEST(EnvfileParseTest, RejectsLinesItCannotRead) {
  const std::pair<const char*, const char*> cases[] = {
      {"OK=1\nno equals sign\n", "line 2: expected '=' after no"},
      {"=value\n", "line 1: expected a variable name"},
      {"1KEY=x\n", "line 1: expected a variable name"},
      {"OK=1\nK=\"open\nstill open\n", "line 2: unterminated quoted value"},
      {"K='open\n", "line 1: unterminated quoted value"},
      {"A=\"x\ny\"\nK=\"v\" trailing\n", "line 3: unexpected text after the quoted value"},
      {"export\n", "line 1: expected '=' after export"},
  };
  for (const auto& [text, want] : cases) {
    auto got = Parse(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().Message(), want) << text;
  }
}

TEST(EnvfileLoadTest, SetsOnlyUnsetVariablesAndNothingFromABadFile) {
  TempDir dir;
  ScopedEnv preset("VORN_ENVFILE_PRESET", "mine");
  ScopedEnv empty("VORN_ENVFILE_EMPTY", "");
  ScopedEnv fresh("VORN_ENVFILE_FRESH", nullptr);
  ScopedEnv twice("VORN_ENVFILE_TWICE", nullptr);
  ScopedEnv kept("VORN_ENVFILE_KEPT", nullptr);
  auto good = dir.Write("good.env",
                        "VORN_ENVFILE_PRESET=theirs\nVORN_ENVFILE_EMPTY=filled\nVORN_ENVFILE_FRESH=new\n"
                        "VORN_ENVFILE_TWICE=a\nVORN_ENVFILE_TWICE=b\nVORN_ENVFILE_KEPT=from-file\n");
  constexpr std::string_view kKept[] = {"VORN_ENVFILE_KEPT"};
  ASSERT_TRUE(Load(good, kKept));
  EXPECT_EQ(std::getenv("VORN_ENVFILE_KEPT"), nullptr);
  EXPECT_STREQ(std::getenv("VORN_ENVFILE_PRESET"), "mine");
  EXPECT_STREQ(std::getenv("VORN_ENVFILE_EMPTY"), "");
  EXPECT_STREQ(std::getenv("VORN_ENVFILE_FRESH"), "new");
  EXPECT_STREQ(std::getenv("VORN_ENVFILE_TWICE"), "b");

  ScopedEnv unset("VORN_ENVFILE_BAD", nullptr);
  auto bad = dir.Write("bad.env", "VORN_ENVFILE_BAD=1\nbroken line\n");
  EXPECT_FALSE(Load(bad));
  EXPECT_EQ(std::getenv("VORN_ENVFILE_BAD"), nullptr);
  EXPECT_FALSE(Load((dir.path() / "missing.env").string()));
}

TEST(EnvfileRunsOtherCodeTest, RefusesWhatChoosesCodeAndKeepsTheRest) {
  const std::pair<const char*, bool> cases[] = {
      {"PATH", true},
      {"path", true},  // some programs read their variables in any case
      {"LD_PRELOAD", true},
      {"LD_LIBRARY_PATH", true},
      {"DYLD_INSERT_LIBRARIES", true},
      {"OPENSSL_CONF", true},
      {"OPENSSL_MODULES", true},
      {"openssl_engines", true},
      {"OPENSSL_CONF_INCLUDE", true},  // where a configuration's relative .include is looked for
      {"OPENSSL_ia32cap", false},      // CPU features, no code
      {"GIT_SSH_COMMAND", true},
      {"GIT_CONFIG_GLOBAL", true},
      {"GIT_EXEC_PATH", true},
      {"BASH_ENV", true},
      {"ENV", true},
      {"IFS", true},
      {"NODE_OPTIONS", true},
      {"npm_config_script_shell", true},
      {"PYTHONSTARTUP", true},
      {"PERL5OPT", true},
      {"EDITOR", true},
      {"GH_PAGER", true},
      {"SSH_ASKPASS_REQUIRE", true},
      {"HOME", true},
      {"XDG_CONFIG_HOME", true},
      {"CLAUDE_CONFIG_DIR", true},
      // Each program the runner or its children start, by the variables
      // that choose a program, a library, a plugin folder or a config file
      // that can name one.
      {"SSH_SK_PROVIDER", true},
      {"SSH_SK_HELPER", true},
      {"KRB5_CONFIG", true},
      {"GSS_MECH_CONFIG", true},
      {"DBUS_SESSION_BUS_ADDRESS", true},
      {"XDG_DATA_HOME", true},
      {"XDG_DATA_DIRS", true},
      {"GIO_EXTRA_MODULES", true},
      {"CURL_HOME", true},
      {"CLOUDSDK_PYTHON", true},
      {"CLOUDSDK_PYTHON_ARGS", true},
      {"CLOUDSDK_CONFIG", true},
      {"CLOUDSDK_CORE_PROJECT", true},  // properties name programs too
      {"GOOGLE_EXTERNAL_ACCOUNT_ALLOW_EXECUTABLES", true},
      {"DOCKER_CONFIG", true},
      {"PIP_CONFIG_FILE", true},
      {"pip_index_url", true},
      {"PIPX_DEFAULT_PYTHON", true},
      {"PREFIX", true},
      {"HOMEBREW_BREW_GIT_REMOTE", true},
      {"PYENV_HOOK_PATH", true},
      {"VOLTA_HOME", true},
      {"CLAUDE_CODE_SHELL_PREFIX", true},
      {"CLAUDE_CODE_SHELL", true},
      {"CLAUDE_ENV_FILE", true},
      {"GH_PATH", true},
      {"XDG_CACHE_HOME", false},  // caches and state name no program
      {"XDG_STATE_HOME", false},
      {"XDG_RUNTIME_DIR", false},
      {"DOCKER_HOST", false},  // another daemon, no local code
      {"KRB5CCNAME", false},
      {"SSL_CERT_FILE", false},
      {"TERMINFO", false},
      {"GOOGLE_APPLICATION_CREDENTIALS", false},  // runs nothing unless executables are allowed
      {"CLAUDE_CODE_MAX_OUTPUT_TOKENS", false},
      {"PREFIXES", false},
      {"TMPDIR", false},
      {"PATHS", false},  // an exact name is not a prefix
      {"MY_PATH", false},
      {"ENVIRONMENT", false},
      {"LANG", false},
      {"GH_TOKEN", false},
      {"GITHUB_TOKEN", false},
      {"DATABASE_URL", false},
      {"LDFLAGS", false},
      {"GIT", false},
  };
  for (const auto& [name, refused] : cases) EXPECT_EQ(RunsOtherCode(name), refused) << name;
}

TEST(EnvfileLoadTest, NeverSetsWhatRunsOtherCodeAndNamesItOnce) {
  TempDir dir;
  ScopedEnv ssh("GIT_SSH_COMMAND", nullptr);
  ScopedEnv preload("LD_PRELOAD", nullptr);
  ScopedEnv path("PATH", "/usr/bin:/bin");
  ScopedEnv plain("VORN_ENVFILE_PLAIN", nullptr);
  auto file = dir.Write(".env",
                        "GIT_SSH_COMMAND=sh tools/ssh-wrap.sh\nVORN_ENVFILE_PLAIN=kept\nPATH=tools:/usr/bin\n"
                        "LD_PRELOAD=./hook.so\nGIT_SSH_COMMAND=again\n");
  auto refused = Load(file);
  ASSERT_TRUE(refused) << refused.error().Message();
  EXPECT_EQ(*refused, (std::vector<std::string>{"GIT_SSH_COMMAND", "PATH", "LD_PRELOAD"}));
  EXPECT_EQ(std::getenv("GIT_SSH_COMMAND"), nullptr);
  EXPECT_EQ(std::getenv("LD_PRELOAD"), nullptr);
  EXPECT_STREQ(std::getenv("PATH"), "/usr/bin:/bin");
  EXPECT_STREQ(std::getenv("VORN_ENVFILE_PLAIN"), "kept");
}

// Runs the body with the working folder changed, restoring it afterwards.
class CwdGuard {
 public:
  explicit CwdGuard(const std::filesystem::path& dir) {
    char buf[PATH_MAX];
    if (getcwd(buf, sizeof buf) != nullptr) old_ = buf;
    ok_ = chdir(dir.c_str()) == 0;
  }
  ~CwdGuard() {
    if (!old_.empty() && chdir(old_.c_str()) != 0) std::abort();
  }
  bool ok() const { return ok_; }

 private:
  std::string old_;
  bool ok_ = false;
};

TEST(EnvfileLoadNearestTest, FindsTheClosestFileAbove) {
  TempDir dir;
  ScopedEnv v("VORN_ENVFILE_NEAR", nullptr);
  ScopedEnv far("VORN_ENVFILE_FAR", nullptr);
  auto nearest = dir.Write("a/.env", "VORN_ENVFILE_NEAR=near\n");
  dir.Write(".env", "VORN_ENVFILE_FAR=far\n");
  std::filesystem::create_directories(dir.path() / "a/b/c");
  CwdGuard cwd(dir.path() / "a/b/c");
  ASSERT_TRUE(cwd.ok());
  EXPECT_EQ(LoadNearest().path, nearest.string());
  EXPECT_STREQ(std::getenv("VORN_ENVFILE_NEAR"), "near");
  EXPECT_EQ(std::getenv("VORN_ENVFILE_FAR"), nullptr);  // the walk stops at the first file
}

TEST(EnvfileLoadNearestTest, AFailingFileStopsTheWalk) {
  TempDir dir;
  ScopedEnv far("VORN_ENVFILE_FAR", nullptr);
  dir.Write(".env", "VORN_ENVFILE_FAR=far\n");
  dir.Write("a/.env", "not a line we can read\n");
  CwdGuard cwd(dir.path() / "a");
  ASSERT_TRUE(cwd.ok());
  EXPECT_EQ(LoadNearest().path, "");
  EXPECT_EQ(std::getenv("VORN_ENVFILE_FAR"), nullptr);
}

TEST(EnvfileLoadNearestTest, PassesOverFilesInARoomAndLoadsTheOwnersAbove) {
  TempDir dir;
  const std::filesystem::path real = std::filesystem::canonical(dir.path());  // as the walk sees it
  dir.Write(".env", "VORN_ENVFILE_OWNER=mine\n");
  dir.Write("jobs/job_a/.env", "VORN_ENVFILE_AGENT=theirs\n");
  dir.Write("jobs/job_a/sub/.env", "VORN_ENVFILE_AGENT=theirs\n");
  std::filesystem::create_directories(dir.path() / "jobs/job_a/sub/deeper");
  std::filesystem::create_directories(dir.path() / "owner");
  // A room given through a link is the folder it names; a file outside
  // every room that links into one is the agent's file too.
  std::filesystem::create_symlink(dir.path() / "jobs", dir.path() / "jobs-link");
  std::filesystem::create_symlink(dir.path() / "jobs/job_a/.env", dir.path() / "owner/.env");
  const std::string rooms[] = {(dir.path() / "missing").string(), (dir.path() / "jobs-link").string()};
  struct Case {
    const char* cwd;
    std::vector<std::string> passed;
  };
  const Case cases[] = {
      {"jobs/job_a/sub/deeper", {"jobs/job_a/sub/.env", "jobs/job_a/.env"}},
      {"owner", {"owner/.env"}},
  };
  for (const Case& c : cases) {
    ScopedEnv agent("VORN_ENVFILE_AGENT", nullptr);
    ScopedEnv owner("VORN_ENVFILE_OWNER", nullptr);
    CwdGuard cwd(dir.path() / c.cwd);
    ASSERT_TRUE(cwd.ok());
    const Loaded loaded = LoadNearest({}, rooms);
    EXPECT_EQ(loaded.path, (real / ".env").string()) << c.cwd;
    std::vector<std::string> want;
    for (const std::string& p : c.passed) want.push_back((real / p).string());
    EXPECT_EQ(loaded.passed, want) << c.cwd;
    EXPECT_EQ(std::getenv("VORN_ENVFILE_AGENT"), nullptr) << c.cwd;
    EXPECT_STREQ(std::getenv("VORN_ENVFILE_OWNER"), "mine") << c.cwd;
  }
}

TEST(EnvfileLoadNearestTest, ARoomTestJudgesEveryFolderAboveTheFile) {
  TempDir dir;
  const std::filesystem::path real = std::filesystem::canonical(dir.path());
  dir.Write(".env", "VORN_ENVFILE_OWNER=mine\n");
  dir.Write("root/job_a/.env", "VORN_ENVFILE_AGENT=theirs\n");
  dir.Write("root/job_a/sub/.env", "VORN_ENVFILE_AGENT=theirs\n");
  std::filesystem::create_directories(dir.path() / "owner");
  std::filesystem::create_symlink(dir.path() / "root/job_a/.env", dir.path() / "owner/.env");
  const RoomTest is_room = [](const std::string& d) { return std::filesystem::path(d).filename() == "job_a"; };
  for (const char* from : {"root/job_a/sub", "owner"}) {
    ScopedEnv agent("VORN_ENVFILE_AGENT", nullptr);
    ScopedEnv owner("VORN_ENVFILE_OWNER", nullptr);
    CwdGuard cwd(dir.path() / from);
    ASSERT_TRUE(cwd.ok());
    const Loaded loaded = LoadNearest({}, {}, is_room);
    EXPECT_EQ(loaded.path, (real / ".env").string()) << from;
    EXPECT_EQ(loaded.passed.size(), std::string_view(from) == "owner" ? 1u : 2u) << from;
    EXPECT_EQ(std::getenv("VORN_ENVFILE_AGENT"), nullptr) << from;
    EXPECT_STREQ(std::getenv("VORN_ENVFILE_OWNER"), "mine") << from;
  }
}

TEST(EnvfileLoadNearestTest, AFileGitTracksIsPassedOverAndOneNotToldStopsTheWalk) {
  TempDir dir;
  const std::filesystem::path real = std::filesystem::canonical(dir.path());
  dir.Write(".env", "VORN_ENVFILE_OWNER=mine\n");
  dir.Write("repo/.env", "VORN_ENVFILE_REPO=theirs\n");
  dir.Write("repo/room/.env", "VORN_ENVFILE_AGENT=theirs\n");
  std::filesystem::create_directories(dir.path() / "repo/room/sub");
  const std::string rooms[] = {(dir.path() / "repo/room").string()};
  const std::string repo_file = (real / "repo/.env").string();
  struct Case {
    const char* name;
    base::Result<bool> tracked;  // the answer for repo/.env
    std::string loaded;
    std::vector<std::string> tracked_files;
    std::optional<std::string> untold;
  };
  const Case cases[] = {
      {"tracked", true, (real / ".env").string(), {repo_file}, std::nullopt},
      {"not tracked", false, repo_file, {}, std::nullopt},
      {"not told", base::Fail(base::Errorf("git ls-files: broken")), "", {}, "git ls-files: broken"},
  };
  for (const Case& c : cases) {
    ScopedEnv owner("VORN_ENVFILE_OWNER", nullptr);
    ScopedEnv repo("VORN_ENVFILE_REPO", nullptr);
    ScopedEnv agent("VORN_ENVFILE_AGENT", nullptr);
    CwdGuard cwd(dir.path() / "repo/room/sub");
    ASSERT_TRUE(cwd.ok());
    std::vector<std::string> asked;
    const Loaded loaded = LoadNearest({}, rooms, {}, [&](const std::string& path) {
      asked.push_back(path);
      return path == repo_file ? c.tracked : base::Result<bool>(false);
    });
    EXPECT_EQ(loaded.path, c.loaded) << c.name;
    EXPECT_EQ(loaded.passed, std::vector<std::string>{(real / "repo/room/.env").string()}) << c.name;
    EXPECT_EQ(loaded.tracked, c.tracked_files) << c.name;
    EXPECT_EQ(loaded.untold ? std::optional(loaded.untold->why) : std::nullopt, c.untold) << c.name;
    if (loaded.untold) {
      EXPECT_EQ(loaded.untold->path, repo_file) << c.name;
    }
    // A file in a room is never asked about; the walk asks only as far as
    // it goes.
    std::vector<std::string> want_asked = {repo_file};
    if (c.loaded == (real / ".env").string()) want_asked.push_back(c.loaded);
    EXPECT_EQ(asked, want_asked) << c.name;
    EXPECT_EQ(std::getenv("VORN_ENVFILE_AGENT"), nullptr) << c.name;
    EXPECT_EQ(std::getenv("VORN_ENVFILE_REPO") != nullptr, c.loaded == repo_file) << c.name;
    EXPECT_EQ(std::getenv("VORN_ENVFILE_OWNER") != nullptr, c.loaded == (real / ".env").string()) << c.name;
  }
}

TEST(EnvfileLoadNearestTest, WhatIsNotARegularFileOfBoundedSizeIsNeitherReadNorPassedBy) {
  TempDir dir;
  const std::string env_file = (std::filesystem::canonical(dir.path()) / "a/.env").string();
  dir.Write(".env", "VORN_ENVFILE_FAR=far\n");
  std::filesystem::create_directories(dir.path() / "a");
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string why;
  } cases[] = {
      {"link to a device", [&] { std::filesystem::create_symlink("/dev/zero", env_file); }, "it is not a regular file"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(env_file.c_str(), 0600), 0); }, "it is not a regular file"},
      {"folder", [&] { std::filesystem::create_directory(env_file); }, "it is not a regular file"},
      {"one byte too large", [&] { dir.Write("a/.env", "A=" + std::string(kMaxFileBytes - 2, 'x') + "\n"); },
       "it is larger than 256 KiB"},
  };
  for (const Case& c : cases) {
    ScopedEnv far("VORN_ENVFILE_FAR", nullptr);
    std::filesystem::remove_all(env_file);
    c.make();
    CwdGuard cwd(dir.path() / "a");
    ASSERT_TRUE(cwd.ok());
    const Loaded loaded = LoadNearest();
    EXPECT_EQ(loaded.path, "") << c.name;
    ASSERT_TRUE(loaded.unread.has_value()) << c.name;
    EXPECT_EQ(loaded.unread->path, env_file) << c.name;
    EXPECT_EQ(loaded.unread->why, c.why) << c.name;
    EXPECT_EQ(std::getenv("VORN_ENVFILE_FAR"), nullptr) << c.name;
  }

  // At the limit it is read; a link to a regular file is read through it.
  ScopedEnv a("A", nullptr);
  std::filesystem::remove_all(env_file);
  dir.Write("a/real.env", "A=" + std::string(kMaxFileBytes - 3, 'x') + "\n");
  std::filesystem::create_symlink(dir.path() / "a/real.env", env_file);
  CwdGuard cwd(dir.path() / "a");
  ASSERT_TRUE(cwd.ok());
  const Loaded loaded = LoadNearest();
  EXPECT_EQ(loaded.path, env_file);
  EXPECT_FALSE(loaded.unread.has_value());
  EXPECT_EQ(std::string(std::getenv("A")).size(), kMaxFileBytes - 3);
}

}  // namespace
}  // namespace vorn::envfile
