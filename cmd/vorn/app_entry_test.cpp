// The app's launch entry against fake macOS programs on PATH: pbpaste,
// xattr (attributes kept as files in a store folder) and plutil (python's
// plistlib), with the real sqlite3 behind a wrapper that records its calls.
#include "cmd/vorn/app_entry.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/process.h"
#include "internal/runner/credentials/credentials.h"
#include "internal/runner/macapp/macapp.h"
#include "internal/runner/macsetup/address.h"
#include "internal/testutil/testutil.h"

namespace vorn::cmd {
namespace {

namespace fs = std::filesystem;
using macsetup::Entry;
using testutil::TempDir;

// Twenty characters including an underscore and a hyphen. The length also enters the 300-byte
// limit cases below.
const std::string kCode = "AbCdEfGh12345678_-xy";
const std::string kUUID = "0B7E4C9A-1F2D-4E3B-9A8C-7D6E5F4A3B2C";

// Arguments reach the script as $1, $2 and so on, because the second "sh" fills $0. A failed
// assertion here returns from this helper only; the calling test carries on.
void Sh(const std::string& script, const std::vector<std::string>& args = {}) {
  base::ProcessSpec spec;
  spec.argv = {"sh", "-c", script, "sh"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  auto r = base::RunProcess(base::Background(), spec);
  ASSERT_TRUE(r && r->Success()) << script << (r ? r->stderr_data : r.error().Message());
}

// Each test gets its own home folder, clipboard file, attribute store and call log inside one
// temporary folder. The fake programs read and write those files, so a test sets the scene by
// writing files and checks through Calls which programs were run.
class AppEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The probes here answer; a busy machine must not make them look silent.
    SetProbeLimit(std::chrono::minutes(2));
    const std::string store = (dir_.path() / "xattrs").string();
    const std::string calls = calls_.string();
    fs::create_directories(store);
    // Without a clipboard file cat fails, and the fake exits with an error. A test that writes no
    // clipboard therefore has a silent one.
    dir_.Write("bin/pbpaste", "#!/bin/sh\necho pbpaste >> " + calls + "\ncat " + clipboard_.string() + "\n", 0755);
    // xattr -p NAME PATH / xattr -px NAME PATH: the value is the file
    // <store>/<base name of PATH>.<NAME>.
    dir_.Write("bin/xattr",
               "#!/bin/sh\necho \"xattr $*\" >> " + calls + "\nf=\"" + store +
                   "/$(basename \"$3\").$2\"\n[ -f \"$f\" ] || exit 1\n"
                   "if [ \"$1\" = -px ]; then od -An -tx1 -v \"$f\"; else cat \"$f\"; fi\n",
               0755);
    // The assertion on the arguments makes the fake fail if the code calls plutil in another way,
    // and that would show up as a missing where-from list.
    dir_.Write("bin/plutil",
               "#!/usr/bin/env python3\nimport json, plistlib, sys\n"
               "assert sys.argv[1:] == ['-convert', 'json', '-o', '-', '-'], sys.argv\n"
               "json.dump(plistlib.loads(sys.stdin.buffer.read()), sys.stdout)\n",
               0755);
    // The absolute path is needed: a bare sqlite3 would find this wrapper again on PATH and loop.
    dir_.Write("bin/sqlite3", "#!/bin/sh\necho \"sqlite3 $*\" >> " + calls + "\nexec /usr/bin/sqlite3 \"$@\"\n", 0755);
  }

  // Records where-froms on a file (by its base name) as a binary plist.
  void SetWhereFroms(const std::string& name, const std::vector<std::string>& list) {
    // The file name joins the base name and the attribute with a dot, exactly as the fake xattr
    // looks it up. The binary format makes the test cover the hex step too.
    std::string py =
        "import plistlib, sys; open(sys.argv[1], 'wb').write(plistlib.dumps(sys.argv[2:], fmt=plistlib.FMT_BINARY))";
    std::vector<std::string> args = {
        (dir_.path() / "xattrs" / (name + ".com.apple.metadata:kMDItemWhereFroms")).string()};
    args.insert(args.end(), list.begin(), list.end());
    base::ProcessSpec spec;
    spec.argv = {"python3", "-c", py};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    auto r = base::RunProcess(base::Background(), spec);
    ASSERT_TRUE(r && r->Success()) << (r ? r->stderr_data : "");
  }
  // Tied to the name Vorn.app, the base name of both bundle_ and target_.
  void SetQuarantine(const std::string& value) { dir_.Write("xattrs/Vorn.app.com.apple.quarantine", value); }
  // The extra row with wrong.example shows that the query selects by identifier; reading the first
  // row would give the wrong console. The shell fills in $2 to $4 inside the double-quoted SQL.
  void MakeQuarantineDB(const std::string& id, const std::string& data_url, const std::string& origin_url) {
    const fs::path db = home_ / "Library/Preferences/com.apple.LaunchServices.QuarantineEventsV2";
    fs::create_directories(db.parent_path());
    Sh("/usr/bin/sqlite3 \"$1\" \"create table LSQuarantineEvent (LSQuarantineEventIdentifier text, "
       "LSQuarantineAgentName text, LSQuarantineDataURLString text, LSQuarantineOriginURLString text); "
       "insert into LSQuarantineEvent values ('other', 'Safari', 'https://wrong.example/x', 'https://wrong.example'); "
       "insert into LSQuarantineEvent values ('$2', 'Safari', '$3', '$4');\"",
       {db.string(), id, data_url, origin_url});
  }
  // The limit is global to the process, so it is put back for tests that run afterwards.
  void TearDown() override { SetProbeLimit(kProbeLimit); }
  std::string Calls() { return fs::exists(calls_) ? testutil::ReadFile(calls_) : ""; }

  // Declaration order matters: the members below build their values from dir_, and the environment
  // overrides are undone before the folder object is destroyed.
  TempDir dir_;
  fs::path home_ = dir_.path() / "user";
  fs::path clipboard_ = dir_.path() / "clipboard";
  fs::path calls_ = dir_.path() / "calls";
  // Lies outside target_, so entries for this pair expect in_applications to be false.
  std::string bundle_ = (dir_.path() / "Downloads-unpacked" / "Vorn.app").string();
  std::string target_ = (home_ / "Applications" / "Vorn.app").string();
  testutil::ScopedEnv home_env_{"HOME", home_.c_str()};
  testutil::ScopedEnv vorn_home_{"QUORVANE_HOME", (dir_.path() / "vorn-home").c_str()};
  // Prepending lets the fakes win over system programs while cat, od and python3 are still found
  // further along.
  testutil::PathPrepend path_{dir_.path() / "bin"};
};

// The clipboard holds a complete, valid link, so only the order of the sources can explain the
// result.
TEST_F(AppEntryTest, LinkedCredentialsWinOverAClipboardLink) {
  dir_.Write("clipboard", "https://other.example#link=" + kCode + "\n");
  credentials::Credentials creds;
  creds.server_url = "https://c.example";
  creds.runner_id = "run_1";
  creds.runner_credential = "secret";
  creds.runner_name = "Studio Mac";
  ASSERT_TRUE(credentials::Save((dir_.path() / "vorn-home" / "credentials.json").string(), creds));

  // The same path is passed twice, which is why the last field, in_applications, is expected to be
  // true.
  EXPECT_EQ(AppEntry(target_, target_), (Entry{"https://c.example", macsetup::OriginLinked, "", "Studio Mac", true}));
  EXPECT_EQ(Calls(), "") << "nothing else is asked once the machine is linked";
}

TEST_F(AppEntryTest, AClipboardLinkSignsInOnlyWhenItCarriesACode) {
  struct Case {
    std::string clipboard;
    Entry want;
  };
  const std::string def(macsetup::kDefaultConsoleURL);
  // One case is accepted, and its trailing slash is dropped from the console. The others fail on
  // the missing "http", a missing code, a code that is too short, the length and a space in the
  // address. The long one has 18 + 257 + 6 + 20 = 301 bytes, one over the limit.
  for (const Case& c : std::vector<Case>{
           {"  c.example/team/#link=" + kCode + "\n", {def, macsetup::OriginDefault}},  // no "http" in front
           {"https://c.example/team/#link=" + kCode, {"https://c.example/team", macsetup::OriginClipboard, kCode}},
           {"https://c.example/team", {def, macsetup::OriginDefault}},
           {"https://c.example#link=short", {def, macsetup::OriginDefault}},
           {"https://c.example/" + std::string(257, 'a') + "#link=" + kCode, {def, macsetup::OriginDefault}},
           {"https://two words#link=" + kCode, {def, macsetup::OriginDefault}},
       }) {
    dir_.Write("clipboard", c.clipboard);
    EXPECT_EQ(AppEntry(bundle_, target_), c.want) << c.clipboard;
  }
  // 300 bytes exactly is still read.
  const std::string at_limit = "https://c.example/" + std::string(256, 'a') + "#link=" + kCode;
  // Guards the arithmetic: 18 + 256 + 6 + 20 is exactly 300. If kCode changed length, the check
  // below would no longer test the limit.
  ASSERT_EQ(at_limit.size(), 300u);
  dir_.Write("clipboard", at_limit);
  EXPECT_EQ(AppEntry(bundle_, target_).origin, macsetup::OriginClipboard);
}

// The target's address is saved first and wins alone; adding the bundle's address then changes the
// answer, which proves the order between the two.
TEST_F(AppEntryTest, AnAddressSavedForTheBundleOrTheTargetComesNext) {
  ASSERT_TRUE(macapp::SetServerURL(target_, "https://target.example"));
  EXPECT_EQ(AppEntry(bundle_, target_), (Entry{"https://target.example", macsetup::OriginSaved}));
  ASSERT_TRUE(macapp::SetServerURL(bundle_, "https://bundle.example"));
  EXPECT_EQ(AppEntry(bundle_, target_), (Entry{"https://bundle.example", macsetup::OriginSaved}));
}

// The first address is the file host and has to be passed over; the second gives the console once
// "/downloads/mac" is cut off and "/team" is kept.
TEST_F(AppEntryTest, AWhereFromListGivesTheConsoleOriginOfThePageAfterAGitHubAsset) {
  SetWhereFroms("Vorn.app", {"https://objects.githubusercontent.com/github-production-release-asset/Vorn.zip",
                             "https://c.example/team/downloads/mac"});
  EXPECT_EQ(AppEntry(bundle_, target_), (Entry{"https://c.example/team", macsetup::OriginDownload}));
  // The bundle's own record answered, so the quarantine database must not have been asked.
  EXPECT_EQ(Calls().find("sqlite3"), std::string::npos);
}

// The bundle has no where-from file here, so the search has to reach the archives. Both have
// records, and only their age decides between them.
TEST_F(AppEntryTest, TheNewestDownloadedZipAnswersWhenTheBundleHasNoRecord) {
  const fs::path older = dir_.Write("user/Downloads/Vorn-1.zip", "");
  const fs::path newer = dir_.Write("user/Downloads/Vorn-2.zip", "");
  // Both files are created within moments of each other, so the gap of two hours makes the order
  // certain.
  fs::last_write_time(older, fs::file_time_type::clock::now() - std::chrono::hours(2));
  SetWhereFroms("Vorn-1.zip", {"https://old.example/downloads/"});
  SetWhereFroms("Vorn-2.zip", {"https://new.example/downloads/"});
  // Checked by itself first, so a wrong order is told apart from a wrong choice of console.
  EXPECT_EQ(NewestFirst((home_ / "Downloads").string() + "/Vorn*.zip"),
            (std::vector<std::string>{newer.string(), older.string()}));
  EXPECT_EQ(AppEntry(bundle_, target_).console, "https://new.example");
}

// The values carry SQL in place of the identifier, no identifier at all, and a valid identifier
// with text after it. Each must fall through to the default console.
TEST_F(AppEntryTest, AQuarantineValueWithoutAUUIDNeverReachesSqlite) {
  // The database holds a row for kUUID, so a query that did run for the third value could find a
  // console and change the origin.
  MakeQuarantineDB(kUUID, "https://c.example/downloads/Vorn.zip", "https://c.example/downloads");
  for (const std::string& value : std::vector<std::string>{"0083;65a1b2c3;Safari;x' or '1'='1", "0083;65a1b2c3;Safari",
                                                           "0083;65a1b2c3;Safari;" + kUUID + "'--"}) {
    SetQuarantine(value);
    EXPECT_EQ(AppEntry(bundle_, target_).origin, macsetup::OriginDefault) << value;
  }
  // Shows that the attribute was really read; without this, the missing sqlite3 call would prove
  // nothing.
  EXPECT_NE(Calls().find("xattr -p com.apple.quarantine"), std::string::npos);
  EXPECT_EQ(Calls().find("sqlite3"), std::string::npos) << Calls();
}

// With no where-from records, credentials, clipboard or saved address, the database is the only
// source left before the default.
TEST_F(AppEntryTest, ARealQuarantineDatabaseAnswers) {
  // The data address is on a public code host and gives no console, so the answer has to come from
  // the origin address in the second column.
  MakeQuarantineDB(kUUID, "https://github.com/o/r/releases/download/v1/Vorn.zip", "https://c.example/downloads");
  // The trailing line break imitates what xattr prints after a value.
  SetQuarantine("0083;65a1b2c3;Safari;" + kUUID + "\n");
  EXPECT_EQ(AppEntry(bundle_, target_), (Entry{"https://c.example", macsetup::OriginDownload}));
  // The logged call must name the database inside the test's home folder, not the one of the user
  // running the tests.
  EXPECT_NE(
      Calls().find("sqlite3 " + (home_ / "Library/Preferences/com.apple.LaunchServices.QuarantineEventsV2").string()),
      std::string::npos);
}

TEST_F(AppEntryTest, ProgramsThatAreMissingOrPrintNonsenseGiveNothing) {
  // plutil that prints something other than a list of texts.
  dir_.Write("bin/plutil", "#!/bin/sh\necho '{\"not\": \"a list\"}'\n", 0755);
  // The record itself is valid, so the empty list can only come from the JSON object that plutil
  // prints.
  SetWhereFroms("Vorn.app", {"https://c.example"});
  EXPECT_EQ(WhereFroms(bundle_), std::vector<std::string>{});
  // Removing the fake is not enough, since a system pbpaste could still be found; hence PATH is
  // replaced as a whole next.
  fs::remove(dir_.path() / "bin" / "pbpaste");
  testutil::ScopedEnv path("PATH", (dir_.path() / "bin").c_str());  // no python, no system programs
  EXPECT_EQ(ClipboardURL(), "");
  // With every probe silent the chain still ends in a usable entry instead of an error.
  EXPECT_EQ(AppEntry(bundle_, target_), (Entry{std::string(macsetup::kDefaultConsoleURL), macsetup::OriginDefault}));
}

}  // namespace
}  // namespace vorn::cmd
