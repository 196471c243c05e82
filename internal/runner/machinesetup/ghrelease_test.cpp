// gh from GitHub's releases: the asset choice, the tar.gz walk, and the
// whole install run by the engine against a release stand-in on 127.0.0.1.
#include "internal/runner/machinesetup/ghrelease.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <condition_variable>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "internal/chatcrypto/testpeer/http_standin.h"
#include "internal/runner/machinesetup/manager.h"
#include "internal/testutil/testutil.h"

namespace vorn::machinesetup {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One tar entry; size bytes of zeros stand for data when data is empty.
struct Entry {
  // Add writes at most the first 100 bytes of the name, the width of the tar name field; a longer
  // name needs a preceding pax entry, as in ReadsLongNames.
  std::string name;
  char type = '0';
  std::string data;
  // Ignored when data is set. An entry with neither data nor zeros has size 0, which is how the
  // folder and link entries are made.
  uint64_t zeros = 0;
};

// Builds a gzip-compressed tar in memory, streaming large zero-filled
// entries through the compressor so they never sit in memory whole.
class TarGz {
 public:
  // Adding 16 to the window bits asks zlib for a gzip header and trailer instead of its own zlib
  // wrapper.
  TarGz() { EXPECT_EQ(deflateInit2(&z_, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK); }
  ~TarGz() { deflateEnd(&z_); }

  // Writes one header block, the content and its padding, in that order, and returns the builder
  // so that calls can be chained.
  TarGz& Add(const Entry& e) {
    const uint64_t size = e.data.empty() ? e.zeros : e.data.size();
    std::string h(512, '\0');
    std::copy_n(e.name.data(), std::min<size_t>(e.name.size(), 100), h.data());
    // Numeric fields are octal text ending in a NUL: seven digits and the NUL fill eight bytes, so
    // 0755 becomes "0000755".
    snprintf(h.data() + 100, 8, "%07o", 0755);
    snprintf(h.data() + 108, 8, "%07o", 0);
    snprintf(h.data() + 116, 8, "%07o", 0);
    // The size is octal too: 10 bytes of data are written as "00000000012".
    snprintf(h.data() + 124, 12, "%011llo", static_cast<unsigned long long>(size));
    snprintf(h.data() + 136, 12, "%011o", 0);
    h[156] = e.type;
    // The literal is split because "\000" would be read as one octal escape; in two parts it gives
    // "ustar", a NUL and the version "00", eight bytes in all.
    std::copy_n(
        "ustar\0"
        "00",
        8, h.data() + 257);
    // The checksum is taken over the header with its own field set to spaces, so this must come
    // after every other field is set and before the sum. Writing six digits and a NUL afterwards
    // leaves the eighth byte a space, the customary layout.
    std::fill_n(h.data() + 148, 8, ' ');
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    snprintf(h.data() + 148, 7, "%06o", sum);
    Put(h);
    if (!e.data.empty()) {
      Put(e.data);
    } else {
      // One block of 1 MiB is compressed again and again; the last round takes just what is left.
      const std::string block(1 << 20, '\0');
      for (uint64_t left = e.zeros; left > 0;) {
        const size_t k = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
        Put(std::string_view(block).substr(0, k));
        left -= k;
      }
    }
    // Content is padded to a multiple of 512: 3 bytes get 509 zeros, while a size of 0 or 1024
    // gets none, thanks to the outer remainder.
    Put(std::string((512 - size % 512) % 512, '\0'));
    return *this;
  }

  std::string Finish() {
    // Two zero blocks mark the end of a tar archive. Z_FINISH then flushes what zlib still holds
    // and writes the gzip trailer, so nothing can be added after this call.
    Put(std::string(1024, '\0'));
    Deflate({}, Z_FINISH);
    return out_;
  }

 private:
  void Put(std::string_view in) { Deflate(in, Z_NO_FLUSH); }
  // Feeds one piece of input to zlib and drains its output in chunks of 64 KiB. A completely
  // filled buffer means that more output may be waiting, so the loop goes round again; a partly
  // filled one means zlib has given all it will for now. The const_cast is needed because next_in
  // is commonly declared non-const, though zlib just reads from it.
  void Deflate(std::string_view in, int flush) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    char buf[64 * 1024];
    do {
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof buf;
      deflate(&z_, flush);
      out_.append(buf, sizeof buf - z_.avail_out);
    } while (z_.avail_out == 0 || (flush == Z_FINISH && z_.avail_in > 0));
  }

  // Zeroed because deflateInit2 reads the allocator fields, and null there selects zlib's default
  // allocator.
  z_stream z_{};
  std::string out_;
};

// Puts data at the expected place, behind a licence file and a folder entry that must be passed
// over. The later other/bin/gh also fits the pattern, so reading back "second" would show that the
// walk did not stop at its first match.
std::string Program(const std::string& data) {
  return TarGz()
      .Add({.name = "gh_2.63.0_linux_amd64/LICENSE", .data = "MIT"})
      .Add({.name = "gh_2.63.0_linux_amd64/bin/", .type = '5'})
      .Add({.name = "gh_2.63.0_linux_amd64/bin/gh", .data = data})
      .Add({.name = "other/bin/gh", .data = "second"})
      .Finish();
}

// One leading v is dropped from the tag and no more: "vv1.0" gives version "v1.0", and "v" alone
// leaves nothing to name.
TEST(GHAssetName, NamesAndRefusals) {
  struct Case {
    std::string tag, arch, want, error;
  } cases[] = {
      {"v2.63.0", "arm64", "gh_2.63.0_linux_arm64.tar.gz", ""}, {"2.63.0", "arm64", "gh_2.63.0_linux_arm64.tar.gz", ""},
      {"vv1.0", "amd64", "gh_v1.0_linux_amd64.tar.gz", ""},     {"v", "amd64", "", "gh release has no version"},
      {"v2.63.0", "386", "", "no gh download for linux/386"},
  };
  for (const Case& c : cases) {
    auto name = GHAssetName(c.tag, c.arch);
    // The error text is folded into the compared string, so an unexpected refusal shows its reason
    // in the test output.
    if (c.error.empty()) {
      EXPECT_EQ(name ? *name : "error: " + name.error().Message(), c.want) << c.tag;
    } else {
      EXPECT_EQ(name ? *name : name.error().Message(), c.error) << c.tag;
    }
  }
  // The signature comes first and its name begins with the wanted one, so a prefix comparison
  // would pick the wrong URL.
  const std::vector<GHAsset> assets = {{"gh_2.63.0_linux_amd64.tar.gz.sig", "http://x/sig"},
                                       {"gh_2.63.0_linux_amd64.tar.gz", "http://x/amd64"}};
  EXPECT_EQ(PickGHAsset("v2.63.0", assets, "amd64").value_or(""), "http://x/amd64");
  EXPECT_EQ(PickGHAsset("v2.63.0", assets, "arm64").error().Message(),
            "gh release v2.63.0 has no gh_2.63.0_linux_arm64.tar.gz");
}

class ExtractGHTest : public ::testing::Test {
 protected:
  std::string dest() const { return (dir_.path() / "gh").string(); }
  // symlink_status does not follow links, so a dangling link left behind would count as existing
  // too.
  bool Exists(const std::string& rel) const { return fs::exists(fs::symlink_status(dir_.path() / rel)); }
  testutil::TempDir dir_;
};

TEST_F(ExtractGHTest, InstallsTheFirstProgramReplacingAnOldOne) {
  // The old file has mode 0700, so the 0755 expected below cannot simply have been inherited from
  // it.
  dir_.Write("gh", "old gh", 0700);
  ASSERT_TRUE(ExtractGH(Program("#!/bin/sh\necho new\n"), dest()));
  EXPECT_EQ(testutil::ReadFile(dest()), "#!/bin/sh\necho new\n");
  struct stat st {};
  ASSERT_EQ(::stat(dest().c_str(), &st), 0);
  // The mask 07777 takes in the setuid, setgid and sticky bits, so none of them may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0755);
  EXPECT_FALSE(Exists("gh.download"));
}

TEST_F(ExtractGHTest, RefusesArchivesWithoutAProgram) {
  // The second case has a folder called bin/gh with a file below it. The third has a bin/gh with
  // no leading folder, and a name that merely begins with the right path.
  const std::string cases[] = {
      TarGz().Add({.name = "gh/bin/gh", .type = '2'}).Finish(),  // a symbolic link
      TarGz().Add({.name = "gh/bin/gh", .type = '5'}).Add({.name = "gh/bin/gh/x", .data = "x"}).Finish(),
      TarGz().Add({.name = "bin/gh", .data = "no folder before bin"}).Add({.name = "gh/bin/ghx", .data = "x"}).Finish(),
  };
  for (const std::string& archive : cases) {
    auto st = ExtractGH(archive, dest());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "no bin/gh in the archive");
    EXPECT_FALSE(Exists("gh"));
  }
}

// With a limit of 10, a program of 10 bytes is installed and one of 11 is refused. The refused one
// runs second, so that there is an installed file it could have damaged.
TEST_F(ExtractGHTest, SizeLimitIsInclusive) {
  ASSERT_TRUE(ExtractGH(Program("0123456789"), dest(), 10));
  EXPECT_EQ(testutil::ReadFile(dest()), "0123456789");
  auto st = ExtractGH(Program("0123456789A"), dest(), 10);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "gh binary is unexpectedly large");
  EXPECT_EQ(testutil::ReadFile(dest()), "0123456789");  // the older one stays
  EXPECT_FALSE(Exists("gh.download"));
}

TEST_F(ExtractGHTest, BrokenArchivesLeaveNothing) {
  const std::string whole = Program(std::string(100000, 'x'));
  // In turn: text without a gzip header, no bytes at all, and a valid archive cut in half, where
  // output may already have been written before the end is found missing.
  for (const std::string& archive :
       {std::string("not gzip at all"), std::string(), whole.substr(0, whole.size() / 2)}) {
    EXPECT_FALSE(ExtractGH(archive, dest())) << archive.size();
    EXPECT_FALSE(Exists("gh"));
    EXPECT_FALSE(Exists("gh.download"));
  }
}

TEST_F(ExtractGHTest, ReadsLongNames) {
  // With "/bin/gh" the path has 127 characters, too many for the 100-byte name field.
  const std::string long_dir(120, 'd');
  std::string pax = " path=" + long_dir + "/bin/gh\n";
  // The record is 134 bytes without its length (6 + 120 + 8), so three digits make it 137. Adding
  // 3 is right only while the total has three digits, which the next assertion checks.
  pax = std::to_string(pax.size() + 3) + pax;  // the record's length counts its own digits
  ASSERT_EQ(pax.substr(0, 3), std::to_string(pax.size()));
  // A pax entry of type x gives the path for the entry that follows it. That entry's own name does
  // not end in bin/gh, so the install succeeds only if the pax path is used.
  const std::string archive = TarGz()
                                  .Add({.name = "PaxHeaders/gh", .type = 'x', .data = pax})
                                  .Add({.name = "truncated-name", .data = "pax gh"})
                                  .Finish();
  ASSERT_TRUE(ExtractGH(archive, dest()));
  EXPECT_EQ(testutil::ReadFile(dest()), "pax gh");
}

// GitHub's release API and downloads: path -> (status, body).
class ReleaseStandin {
 public:
  // Serving a path again replaces its earlier answer. The lock is shared with the request handler,
  // which reads the same map.
  void Serve(const std::string& path, int status, std::string body) {
    std::lock_guard lock(mu_);
    routes_[path] = {status, std::move(body)};
  }
  std::string URL(const std::string& path) const { return server_.URL() + path; }
  // Per request, whether it named the runner as its user agent.
  std::vector<bool> agents() const {
    std::vector<bool> out;
    for (const auto& r : server_.Requests()) out.push_back(r.Header("user-agent") == "vorn-runner");
    return out;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> routes_;
  // Declared last so that the mutex and the routes exist before the handler can run and outlive
  // the server when the fixture is torn down.
  testpeer::HttpStandin server_{[this](const testpeer::HttpRequest& r) {
    std::lock_guard lock(mu_);
    auto it = routes_.find(r.target);
    // A path without a route answers 404, which MissingAssetFailsTheDownload relies on.
    if (it == routes_.end()) return testpeer::HttpReply{.status = 404, .body = "Not Found"};
    return testpeer::HttpReply{.status = it->second.first, .body = it->second.second};
  }};
};

// "gh.update" on this (Linux) machine: the release step, then gh on PATH.
class GHReleaseTask : public ::testing::Test {
 protected:
  // The profile puts the temporary home's .local/bin first on PATH, the folder the task installs
  // into.
  GHReleaseTask() : home_env_("HOME", home_.str().c_str()) {
    home_.Write(".profile", "PATH=\"$HOME/.local/bin:$PATH\"; export PATH\n");
  }

  // Serves a release whose asset for this machine is at asset_path.
  protocol::SetupTask Update(const std::string& asset_path, std::string release = "") {
    std::string assets;
    // Both architectures point to the same URL, so the test works on either kind of machine.
    for (const char* arch : {"amd64", "arm64"}) {
      assets += std::string(assets.empty() ? "" : ",") + R"({"name":"gh_2.63.0_linux_)" + arch +
                R"(.tar.gz","browser_download_url":")" + standin_.URL(asset_path) + R"("})";
    }
    if (release.empty()) release = R"({"tag_name":"v2.63.0","name":"GitHub CLI 2.63.0","assets":[)" + assets + "]}";
    standin_.Serve("/repos/cli/cli/releases/latest", 200, release);
    Options o;
    o.Home = home_.str();
    o.Hostname = "box";
    o.GHReleaseURL = standin_.URL("/repos/cli/cli/releases/latest");
    o.GitHubAccounts = [](const base::Context&) { return ghauth::Status{}; };
    o.GHVersion = [](const base::Context&) { return std::string(); };
    o.ProbeGCloud = [](const base::Context&) { return std::nullopt; };
    // Counts notifications under the lock, so that the wait loop below can tell whether one
    // arrived while it was not waiting.
    o.Notify = [this] {
      std::lock_guard lock(mu_);
      ++notified_;
      cv_.notify_all();
    };
    m_ = std::make_unique<Manager>(std::move(o));
    m_->Start({.task_id = "g1", .action = "gh.update"});
    const auto deadline = std::chrono::steady_clock::now() + testutil::kDrivenWait;
    std::unique_lock lock(mu_);
    while (true) {
      // The count is read before the snapshot. If it is 3 here and a notification makes it 4 while
      // the lock is released, the wait condition already holds and the loop looks again at once;
      // reading it later could miss that change and sleep until the deadline.
      const int seen = notified_;
      lock.unlock();
      const protocol::RunnerSetup snapshot = m_->Snapshot();
      for (const auto& t : *snapshot.tasks) {
        if (t.id == "g1" && t.status != "running") return t;
      }
      lock.lock();
      // The deadline is fixed before the loop, so repeated notifications do not extend the total
      // wait.
      if (!cv_.wait_until(lock, deadline, [&] { return notified_ != seen; })) {
        ADD_FAILURE() << "task never ended";
        return {};
      }
    }
  }
  bool Exists(const std::string& rel) const { return fs::exists(fs::symlink_status(home_.path() / rel)); }

  testutil::TempDir home_;
  testutil::ScopedEnv home_env_;
  ReleaseStandin standin_;
  std::mutex mu_;
  std::condition_variable cv_;
  int notified_ = 0;
  // Declared last and so destroyed first, while the mutex, the condition variable and the server
  // it may still use are alive.
  std::unique_ptr<Manager> m_;
};

TEST_F(GHReleaseTask, InstallsIntoTheUserBinFolder) {
  const std::string program = "#!/bin/sh\necho 'gh version 2.63.0'\n";
  standin_.Serve("/gh.tar.gz", 200, Program(program));
  const protocol::SetupTask t = Update("/gh.tar.gz");
  ASSERT_EQ(t.status, "done") << t.error;
  const std::string path = (home_.path() / ".local/bin/gh").string();
  EXPECT_EQ(t.output, (std::vector<std::string>{"Downloading the latest gh release from GitHub\u2026",
                                                "Installed gh to " + path}));
  EXPECT_EQ(testutil::ReadFile(path), program);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755);
  ::stat((home_.path() / ".local/bin").c_str(), &st);
  // The home starts without this folder, so its mode comes from the install.
  EXPECT_EQ(st.st_mode & 0777, 0755);
  // One request fetches the release record and one the archive; both must name the runner.
  EXPECT_EQ(standin_.agents(), (std::vector<bool>{true, true}));
}

// The record itself is served, but its asset URL has no route, so the failure belongs to the
// download step.
TEST_F(GHReleaseTask, MissingAssetFailsTheDownload) {
  const protocol::SetupTask t = Update("/gone.tar.gz");
  EXPECT_EQ(t.status, "failed");
  EXPECT_EQ(t.error, "download gh: HTTP 404 from " + standin_.URL("/gone.tar.gz"));
  EXPECT_FALSE(Exists(".local/bin/gh"));
}

TEST_F(GHReleaseTask, OversizedProgramIsRefused) {
  // One byte over the limit, streamed as zeros so that neither the builder nor the served archive
  // grows to that size.
  standin_.Serve("/big.tar.gz", 200,
                 TarGz().Add({.name = "gh_2.63.0_linux_amd64/bin/gh", .zeros = kGHMaxBytes + 1}).Finish());
  const protocol::SetupTask t = Update("/big.tar.gz");
  EXPECT_EQ(t.status, "failed");
  EXPECT_EQ(t.error, "unpack gh: gh binary is unexpectedly large");
  EXPECT_FALSE(Exists(".local/bin/gh"));
  EXPECT_FALSE(Exists(".local/bin/gh.download"));
}

TEST_F(GHReleaseTask, ReleaseRecordFailures) {
  // The record is valid JSON, but assets is a string where a list is expected.
  const protocol::SetupTask t = Update("/gh.tar.gz", R"({"tag_name":"v2.63.0","assets":"none"})");
  EXPECT_EQ(t.status, "failed");
  EXPECT_TRUE(t.error.starts_with("find the latest gh release: ")) << t.error;
  // Not even the folder exists, so the record is checked before anything is created on disk.
  EXPECT_FALSE(Exists(".local/bin"));
}

TEST_F(GHReleaseTask, AnswersAreCappedAsTheyAreRead) {
  // A record one byte over its limit: white space a decoder would skip.
  const std::string record = R"({"tag_name":"v2.63.0","assets":[]})";
  // The record has 34 bytes, so 4194271 spaces bring the answer to 4194305, one over the limit.
  // Without the padding it would parse, and the task would fail with another message.
  const protocol::SetupTask t = Update("/gh.tar.gz", record + std::string(kGHReleaseMaxBytes + 1 - record.size(), ' '));
  EXPECT_EQ(t.status, "failed");
  EXPECT_EQ(t.error, "find the latest gh release: the answer from " + standin_.URL("/repos/cli/cli/releases/latest") +
                         " is larger than 4194304 bytes");
  EXPECT_FALSE(Exists(".local/bin"));
}

}  // namespace
}  // namespace vorn::machinesetup
