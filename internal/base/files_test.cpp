/*
 * Runs the file helpers against a real file system and checks what each kind of write leaves
 * behind: content, mode, inode, owner and the names in the folder. Every test works in its own
 * TempDir, and small helpers turn a path into the one property being compared. Where a write needs
 * a lowered process limit or another user, it runs in a death test's child, so the change ends
 * with that child and can't affect later tests. A temporary file that was not removed shows up as
 * an extra name in the sorted folder listing.
 */
#include "internal/base/files.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/process.h"
#include "internal/testutil/testutil.h"

namespace vorn::base {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

// Masking with 07777 drops the file type and keeps the permission, setuid, setgid and sticky bits,
// so a regular file's 0100640 reads as 0640. Links are followed, so a link gives its target's
// mode. When stat fails, the test is marked failed and the zeroed struct gives 0.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Tells a rewrite from a replacement. The number stays the same when a file is rewritten in place.
// It differs after a rename, because the temporary file exists beside the old one and so can't
// share its inode.
ino_t InodeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// Hidden names are listed too, so a leftover ".state.json.tmp" is seen. The directory iterator
// gives no fixed order, hence the sort before comparing with a literal list.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Ends a death test's child. In the "threadsafe" style the child is a fresh
// run of this program that made its own temporary folder before reaching
// the statement; _Exit skips that folder's removal, so it goes here.
[[noreturn]] void ExitRemoving(const TempDir& tmp, int code) {
  // The error_code overload keeps a failed removal from throwing, so the child still ends with the
  // code it was given.
  std::error_code ec;
  fs::remove_all(tmp.path(), ec);
  std::_Exit(code);
}

// Runs in a death test's child: exits 0 when the write failed with EFBIG.
void WriteUnderSizeLimit(const TempDir& tmp, const fs::path& p, rlim_t limit, const std::string& bytes,
                         const AtomicOptions& options) {
  ::signal(SIGXFSZ, SIG_IGN);
  // By default SIGXFSZ ends the process. With the signal ignored, a write past the limit returns
  // EFBIG and the code under test can react to it.
  struct rlimit lim {};
  // The hard limit is lowered too, and an ordinary process can't raise it again. Calling this
  // outside a child would limit the rest of the test run.
  lim.rlim_cur = lim.rlim_max = limit;
  ::setrlimit(RLIMIT_FSIZE, &lim);
  auto st = WriteFileAtomic(p, bytes, options);
  // A write that succeeds or fails with another error exits 1, so the parent's check for 0 accepts
  // EFBIG alone.
  ExitRemoving(tmp, !st && ErrnoOf(st.error()) == EFBIG ? 0 : 1);
}

// symlink_status looks at the name itself. Following the link would report the type of its target,
// and a link to a regular file would not count as a link.
bool IsLink(const fs::path& p) { return fs::is_symlink(fs::symlink_status(p)); }

// An ordinary user and group other than root.
constexpr uid_t kNobody = 65534;

TEST(MkdirAllTest, CreatesParentsWithModeAndAcceptsExisting) {
  TempDir tmp;
  fs::path deep = tmp.path() / "a" / "b" / "c";
  ASSERT_TRUE(MkdirAll(deep));
  // 0700 has no group or other bits, so the usual umasks leave it unchanged and the comparison can
  // be exact.
  EXPECT_EQ(ModeOf(tmp.path() / "a"), 0700u);
  EXPECT_EQ(ModeOf(deep), 0700u);
  EXPECT_TRUE(MkdirAll(deep));
  // A trailing slash gives the path an empty last component, which must not be treated as one more
  // folder to make.
  EXPECT_TRUE(MkdirAll(tmp.path() / "a" / "b/"));
}

TEST(MkdirAllTest, FailsWhenAFileIsInTheWay) {
  TempDir tmp;
  tmp.Write("f", "x");
  // The file stands once as the last component and once as a parent. Both must give ENOTDIR,
  // although a plain mkdir on an existing file reports EEXIST.
  for (fs::path p : {tmp.path() / "f", tmp.path() / "f" / "sub"}) {
    auto st = MkdirAll(p);
    ASSERT_FALSE(st) << p;
    EXPECT_EQ(ErrnoOf(st.error()), ENOTDIR) << st.error().Message();
  }
}

TEST(ReadFileTest, ReadsContentAndReportsMissingFiles) {
  TempDir tmp;
  std::string big(200000, 'z');
  big += "\0end";
  auto p = tmp.Write("f", big);
  EXPECT_EQ(ReadFile(p).value(), big);
  EXPECT_TRUE(Exists(p));

  auto missing = ReadFile(tmp.path() / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  // The message is made of the failed call, the path and the system's text for the error.
  EXPECT_EQ(missing.error().Message(), "open " + (tmp.path() / "nope").string() + ": No such file or directory");
  EXPECT_FALSE(Exists(tmp.path() / "nope"));
}

TEST(WriteFileAtomicTest, ReplacesWithExactModeAndLeavesNoTemporaryFile) {
  TempDir tmp;
  fs::path p = tmp.path() / "state.json";
  ASSERT_TRUE(WriteFileAtomic(p, "one"));
  EXPECT_EQ(ModeOf(p), 0600u);
  // The old file's 0600 does not carry over: keep_mode is off by default, so the mode in the
  // options wins.
  ASSERT_TRUE(WriteFileAtomic(p, "two", {.mode = 0644}));
  EXPECT_EQ(ReadFile(p).value(), "two");
  EXPECT_EQ(ModeOf(p), 0644u);
  // Turning both syncs off affects only what survives a crash, so content and cleanup must come
  // out the same.
  ASSERT_TRUE(WriteFileAtomic(p, "three", {.random_temp = true, .sync_file = false, .sync_dir = false}));
  EXPECT_EQ(ReadFile(p).value(), "three");
  EXPECT_EQ(Names(tmp.path()), std::vector<std::string>{"state.json"});
}

TEST(WriteFileAtomicTest, ReplacesAStaleTemporaryFileWithoutFollowingIt) {
  TempDir tmp;
  fs::path victim = tmp.Write("victim", "keep me");
  // The link has the default temporary name for state.json. Opening it for writing without
  // removing it first would put the new bytes into victim.
  fs::create_symlink(victim, tmp.path() / ".state.json.tmp");
  fs::path p = tmp.path() / "state.json";
  ASSERT_TRUE(WriteFileAtomic(p, "new"));
  EXPECT_EQ(ReadFile(p).value(), "new");
  EXPECT_EQ(ReadFile(victim).value(), "keep me");
  // symlink_status also notices a leftover link whose target is gone, which a check that follows
  // links would miss.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path() / ".state.json.tmp")));

  ASSERT_TRUE(WriteFileAtomic(p, "named", {.temp_name = "custom.tmp"}));
  EXPECT_EQ(ReadFile(p).value(), "named");
  EXPECT_EQ(Names(tmp.path()), (std::vector<std::string>{"state.json", "victim"}));
}

TEST(WriteFileAtomicTest, FailuresLeaveTheOldStateAndNoTemporaryFile) {
  TempDir tmp;
  tmp.Write("file", "x");
  // The parent is a file: the temporary file cannot even be created.
  EXPECT_FALSE(WriteFileAtomic(tmp.path() / "file" / "state.json", "new"));

  // The target is a non-empty folder: the rename fails after the write.
  tmp.Write("dir/inside", "y");
  // The fixed and the random temporary name must both be cleaned up. The temporary file for "dir"
  // lies beside it in the TempDir, so the listing below would show it.
  for (bool random : {false, true}) {
    auto st = WriteFileAtomic(tmp.path() / "dir", "new", {.random_temp = random});
    ASSERT_FALSE(st);
    // rfind with position 0 can match only at the start, so this is a prefix test. It proves that
    // the write got as far as the rename.
    EXPECT_EQ(st.error().Message().rfind("rename ", 0), 0u) << st.error().Message();
  }
  EXPECT_EQ(Names(tmp.path()), (std::vector<std::string>{"dir", "file"}));
  EXPECT_EQ(ReadFile(tmp.path() / "dir" / "inside").value(), "y");
}

TEST(WriteFileAtomicTest, AFailedWriteKeepsTheOldContent) {
  // In this style the child runs the program afresh instead of going on from a bare fork.
  // googletest restores its flags after the test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The two sets take different paths: a fixed temporary name, and a random one that also keeps
  // the mode and follows links.
  for (const AtomicOptions& options : {AtomicOptions{}, AtomicOptions::StateFile()}) {
    SCOPED_TRACE(options.random_temp ? "state file" : "default");
    TempDir tmp;
    fs::path p = tmp.Write("state.json", "old");
    // A file-size limit makes the write itself fail part-way (EFBIG).
    EXPECT_EXIT(WriteUnderSizeLimit(tmp, p, 1024, std::string(100000, 'n'), options), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(ReadFile(p).value(), "old");
    EXPECT_EQ(Names(tmp.path()), std::vector<std::string>{"state.json"});
  }
}

TEST(WriteFileAtomicTest, StateFileKeepsTheModeOfTheFileItReplaces) {
  TempDir tmp;
  // 0640 differs from StateFile's default of 0600, so the check below can tell a kept mode from
  // the default one.
  fs::path p = tmp.Write("runner.json", "old", 0640);
  ino_t before = InodeOf(p);
  ASSERT_TRUE(WriteFileAtomic(p, "new", AtomicOptions::StateFile()));
  EXPECT_EQ(ReadFile(p).value(), "new");
  EXPECT_EQ(ModeOf(p), 0640u);
  EXPECT_NE(InodeOf(p), before);  // replaced, not rewritten

  fs::path fresh = tmp.path() / "fresh.json";
  ASSERT_TRUE(WriteFileAtomic(fresh, "x", AtomicOptions::StateFile()));
  EXPECT_EQ(ModeOf(fresh), 0600u);
  EXPECT_EQ(Names(tmp.path()), (std::vector<std::string>{"fresh.json", "runner.json"}));
}

TEST(WriteFileAtomicTest, StateFileKeepsTheOwnerOfTheFileItReplaces) {
  // Giving a file to another user needs privileges, so without root the test has nothing to set
  // up.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make a file that belongs to someone else";
  TempDir tmp;
  fs::path p = tmp.Write("credentials.json", "old", 0640);
  ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
  ASSERT_TRUE(WriteFileAtomic(p, "new", AtomicOptions::StateFile()));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The rename puts a new inode in place, which starts out owned by the writing process. These
  // values hold only if the owner was set on the new file.
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_gid, kNobody);
  EXPECT_EQ(ModeOf(p), 0640u);
}

TEST(WriteFileAtomicTest, StateFileRefusesAFileItsOwnerMadeReadOnly) {
  TempDir tmp;
  // The folder stays writable, so a rename would succeed despite the file's 0400. The refusal has
  // to come from a check of the file itself.
  fs::path p = tmp.Write("home/runner.json", "old", 0400);
  // Root may write anything: the write runs as an ordinary user instead.
  const uid_t user = ::geteuid() == 0 ? kNobody : ::geteuid();
  // The folders change hands too, so that the ordinary user can enter them, create files there and
  // remove them at the end.
  for (const fs::path& owned : {tmp.path(), p.parent_path(), p}) ASSERT_EQ(::chown(owned.c_str(), user, user), 0);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The group is changed before the user, because a process that has given up root may no longer
  // change its group. Exit code 2 means the switch of user failed, 1 a wrong result and 0 the
  // expected refusal.
  EXPECT_EXIT(
      {
        if (user != ::geteuid() && (::setgid(user) != 0 || ::setuid(user) != 0)) ExitRemoving(tmp, 2);
        auto st = WriteFileAtomic(p, "new", AtomicOptions::StateFile());
        // Refused when looking at the file, not on the way to it.
        ExitRemoving(tmp, !st && st.error().Message() == "open " + p.string() + ": Permission denied" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(ReadFile(p).value(), "old");
  EXPECT_EQ(Names(p.parent_path()), std::vector<std::string>{"runner.json"});
}

TEST(WriteFileAtomicTest, TheDeathTestsLeaveNoTemporaryFolderBehind) {
  // The sticky bit in 01777 lets an entry be removed only by its owner, the folder's owner or
  // root. The child that runs as an ordinary user can clean up because it owns its folder.
  TempDir tmp;
  // Their folders are made in this one, which is shared like the system's
  // temporary folder: the ordinary user one of them runs as removes its own.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 01777), 0);
  ProcessSpec spec;
  // Runs this same program with only the two death tests selected. The names in the filter must
  // change together with the tests they name.
  spec.argv = {*ExecutablePath(),
               "--gtest_filter=WriteFileAtomicTest.AFailedWriteKeepsTheOldContent:"
               "WriteFileAtomicTest.StateFileRefusesAFileItsOwnerMadeReadOnly"};
  std::vector<std::string> env = CurrentEnviron();
  SetEnv(env, "TMPDIR", tmp.str());
  spec.env = env;
  // With both streams merged, the failure message below shows everything the inner run printed.
  spec.merge_stderr = true;
  spec.timeout = std::chrono::seconds(120);
  auto run = RunProcess(Background(), spec);
  ASSERT_TRUE(run) << run.error().Message();
  // Checked before the listing, since an empty folder says little if the inner tests did not pass.
  ASSERT_TRUE(run->Success()) << run->stdout_data;
  EXPECT_EQ(Names(tmp.path()), std::vector<std::string>{});
}

TEST(WriteFileAtomicTest, StateFileReplacesTheTargetOfALinkAndKeepsTheLink) {
  struct Case {
    const char* name;
    // Links made in order: {where, points to}; the file written is home/state.json.
    std::vector<std::pair<std::string, std::string>> links;
    std::string target;  // the file that must end up holding the bytes
  };
  // A relative link is resolved from the folder that holds it. From home, "../real/state.json"
  // means real/state.json under the TempDir, whatever the working directory is. In the chain,
  // "link2" is first looked up in home and then leads on to real.
  const Case cases[] = {
      {"relative link to another folder", {{"home/state.json", "../real/state.json"}}, "real/state.json"},
      {"chain of two links",
       {{"home/state.json", "link2"}, {"home/link2", "../real/state.json"}},
       "real/state.json"},
      {"dangling link", {{"home/state.json", "../real/new.json"}}, "real/new.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    // Makes the home folder, which has to exist before a link can be created in it.
    tmp.Write("home/keep", "");
    tmp.Write("real/state.json", "old", 0640);
    for (const auto& [where, to] : c.links) fs::create_symlink(to, tmp.path() / where);
    const fs::path p = tmp.path() / "home" / "state.json";

    ASSERT_TRUE(WriteFileAtomic(p, "new", AtomicOptions::StateFile()));
    // A rename over p itself would have left a regular file here in place of the link.
    EXPECT_TRUE(IsLink(p));
    EXPECT_EQ(ReadFile(tmp.path() / c.target).value(), "new");
    // The existing target keeps its 0640. The dangling link's target is new, so it gets
    // StateFile's 0600.
    EXPECT_EQ(ModeOf(tmp.path() / c.target), c.target == "real/state.json" ? 0640u : 0600u);
    // No temporary file left in either folder.
    for (const auto& name : Names(tmp.path() / "real")) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    for (const auto& name : Names(tmp.path() / "home")) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  }
}

// Here a points to b and b back to a, so following them never reaches a file. The write must end
// with ELOOP and create nothing.
TEST(WriteFileAtomicTest, StateFileRefusesALinkLoop) {
  TempDir tmp;
  fs::create_symlink("b", tmp.path() / "a");
  fs::create_symlink("a", tmp.path() / "b");
  auto st = WriteFileAtomic(tmp.path() / "a", "x", AtomicOptions::StateFile());
  ASSERT_FALSE(st);
  EXPECT_EQ(ErrnoOf(st.error()), ELOOP) << st.error().Message();
  EXPECT_EQ(Names(tmp.path()), (std::vector<std::string>{"a", "b"}));
}

TEST(WriteFileAtomicTest, AReaderRacingSavesSeesOneWholeVersion) {
  TempDir tmp;
  const fs::path p = tmp.path() / "runner.json";
  // Versions of different lengths: a reader of an in-place rewrite would see
  // an empty, short or mixed file.
  const std::string versions[] = {std::string(200000, 'a'), std::string(3000, 'b')};
  ASSERT_TRUE(WriteFileAtomic(p, versions[0]));
  AtomicOptions options = AtomicOptions::StateFile();
  options.sync_file = options.sync_dir = false;  // atomicity comes from the rename

  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  // Starts out as success, which lets the loop begin. The main thread reads it only after the
  // join, so it needs no lock.
  Status written;
  std::jthread writer([&] {
    // Keeps saving until the reader has had plenty of chances to race it.
    for (int i = 0; written && (i < 100 || reads.load() < 100); ++i) {
      written = WriteFileAtomic(p, versions[i % 2], options);
    }
    done = true;
  });
  // Bad reads are counted, not asserted. Leaving the loop early could keep the writer waiting for
  // reads that never come, and the jthread's destructor would wait for the writer.
  int bad = 0;
  while (!done.load()) {
    auto got = ReadFile(p);
    // A failed read counts as bad too, since a rename leaves no moment at which the name is
    // missing.
    if (!got || (*got != versions[0] && *got != versions[1])) ++bad;
    reads.fetch_add(1);
  }
  writer.join();
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(Names(tmp.path()), std::vector<std::string>{"runner.json"});
}

TEST(WriteFileAtomicTest, WithoutReplaceCreatesOnceAndNeverOverwrites) {
  TempDir tmp;
  fs::path p = tmp.path() / "pairing.json";
  ASSERT_TRUE(WriteFileAtomic(p, "first", {.replace = false}));
  EXPECT_EQ(ModeOf(p), 0600u);
  auto again = WriteFileAtomic(p, "second", {.replace = false});
  ASSERT_FALSE(again);
  EXPECT_EQ(ErrnoOf(again.error()), EEXIST);
  EXPECT_EQ(ReadFile(p).value(), "first");
  // A dangling symbolic link in the way is not followed either.
  fs::create_symlink(tmp.path() / "elsewhere", tmp.path() / "link.json");
  // The link's own name counts as existing, even though the file it points to does not.
  EXPECT_FALSE(WriteFileAtomic(tmp.path() / "link.json", "x", {.replace = false}));
  EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere"));
  EXPECT_EQ(Names(tmp.path()), (std::vector<std::string>{"link.json", "pairing.json"}));
}

TEST(WriteFileInPlaceTest, RewritesTheSameFileKeepingItsMode) {
  TempDir tmp;
  // The old text is longer than the new one, so without truncation its tail would remain after
  // "short".
  fs::path p = tmp.Write("notes.md", "a much longer original text", 0640);
  ino_t before = InodeOf(p);
  ASSERT_TRUE(WriteFileInPlace(p, "short"));
  EXPECT_EQ(ReadFile(p).value(), "short");
  EXPECT_EQ(ModeOf(p), 0640u);
  EXPECT_EQ(InodeOf(p), before);

  fs::path fresh = tmp.path() / "fresh";
  ASSERT_TRUE(WriteFileInPlace(fresh, "x"));
  EXPECT_EQ(ModeOf(fresh), 0600u);
  // Only the file is created when missing, not its folder, so this fails with ENOENT.
  EXPECT_TRUE(IsNotExist(WriteFileInPlace(tmp.path() / "no" / "f", "x").error()));
}

TEST(AppendFileTest, CreatesThenAppends) {
  TempDir tmp;
  fs::path p = tmp.path() / "events.jsonl";
  ASSERT_TRUE(AppendFile(p, "{\"seq\":1}\n"));
  // A second open that truncated or started at offset 0 would lose the first line.
  ASSERT_TRUE(AppendFile(p, "{\"seq\":2}\n"));
  EXPECT_EQ(ReadFile(p).value(), "{\"seq\":1}\n{\"seq\":2}\n");
  EXPECT_EQ(ModeOf(p), 0600u);
}

}  // namespace
}  // namespace vorn::base
