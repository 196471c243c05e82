/*
 * Checks site discovery at three levels: the parsers and filters on fixed text, both discovery
 * routes against real python servers, and the /proc route against a tree written to a temporary
 * folder. ProcNet writes that tree, with socket tables, process folders and descriptor links, and
 * lets a test change it between calls. The ProcListeners and SiteFinder tests keep one object over
 * several calls, so each step depends on the state left by the steps before it and their order
 * matters.
 */
#include "internal/runner/preview/sites.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/process.h"
#include "internal/testutil/testutil.h"

namespace vorn::preview {
namespace {

// The input mixes usable addresses with ones to be skipped: port 0, port 65536, a service name and
// a line without a colon. The empty line and the unknown field "x" must not disturb the process
// being read.
TEST(ParseLsofListen, ReadsProcessesCommandsAndAddresses) {
  const std::string out =
      "p100\ncnode\nn*:3000\nn[::1]:3001\nn127.0.0.1:3002\nn192.168.1.5:3003\nnlocalhost:3004\n"
      "nexample.org:3005\nn*:0\nn*:65536\nn*:http\nnnocolon\n"
      "p200\nn[::]:4000\nn0.0.0.0:4001\n\nx\n";
  const std::vector<LsofListener> got = ParseLsofListen(out);
  const std::vector<LsofListener> want = {
      {{.port = 3000, .local = true, .command = "node"}, "100"},
      {{.port = 3001, .local = true, .command = "node"}, "100"},
      {{.port = 3002, .local = true, .command = "node"}, "100"},
      {{.port = 3003, .local = false, .command = "node"}, "100"},
      {{.port = 3004, .local = true, .command = "node"}, "100"},
      {{.port = 3005, .local = false, .command = "node"}, "100"},
      // A new process clears the command.
      {{.port = 4000, .local = true, .command = ""}, "200"},
      {{.port = 4001, .local = true, .command = ""}, "200"},
  };
  EXPECT_EQ(got, want);
}

TEST(ParseLsofCwd, TheLastFolderOfAProcessWins) {
  EXPECT_EQ(ParseLsofCwd("p1\nfcwd\nn/a\nn/b\np2\nn/c\n"),
            (std::map<std::string, std::string>{{"1", "/b"}, {"2", "/c"}}));
}

// Only the first element below the root counts, so "/w/notes/job_a" gives nothing although a job
// name follows. The bare prefix "job_" is accepted as a name.
TEST(JobOf, OnlyJobFoldersBelowTheRoot) {
  struct Case {
    std::string folder, want;
  } cases[] = {
      {"/w/job_a", "job_a"},
      {"/w/job_a/web/dist", "job_a"},
      {"/w", ""},
      {"/w/.vorn-state", ""},
      {"/w/job_", "job_"},
      {"/w/jo", ""},
      {"/elsewhere", ""},
      {"/w/../job_a", ""},
      {"/w/notes/job_a", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(JobOf("/w", c.folder), c.want) << c.folder;
}

// Of seven listeners three remain: one is a duplicate of job_a's port 3000, one is not local, and
// two lie outside any job folder.
TEST(SitesIn, OneLocalSitePerJobAndPortInOrder) {
  const std::vector<Listener> listeners = {
      {.port = 5000, .local = true, .command = "node", .dir = "/w/job_b"},
      {.port = 3000, .local = true, .command = "node", .dir = "/w/job_a/site"},
      {.port = 3000, .local = true, .command = "node", .dir = "/w/job_a"},  // same site on ::1
      {.port = 2000, .local = true, .command = "ruby", .dir = "/w/job_b"},
      {.port = 4000, .local = false, .command = "node", .dir = "/w/job_a"},  // public address only
      {.port = 6000, .local = true, .command = "node", .dir = "/w"},
      {.port = 7000, .local = true, .command = "node", .dir = "/w/.vorn-state"},
  };
  EXPECT_EQ(SitesIn("/w", listeners), (std::vector<protocol::PreviewSite>{
                                          {.job_id = "job_a", .port = 3000, .command = "node"},
                                          {.job_id = "job_b", .port = 2000, .command = "ruby"},
                                          {.job_id = "job_b", .port = 5000, .command = "node"},
                                      }));
}

// Binding to port 0 makes the kernel choose an unused port, which getsockname reads back. The
// socket is closed before returning so that a server can bind the port itself.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Real servers: one on 127.0.0.1 and ::1 with the same port form one site,
// also when the root is reached through a symbolic link.
TEST(FindSites, FindsRealServersInJobFolders) {
  testutil::TempDir tmp;
  std::filesystem::create_directories(tmp.path() / "real/job_site/public");
  std::filesystem::create_directories(tmp.path() / "real/.vorn-state");
  std::filesystem::create_symlink(tmp.path() / "real", tmp.path() / "link");
  const int port = FreePort();
  std::vector<std::unique_ptr<base::Process>> servers;
  // The first two servers share a port on different loopback addresses and belong to the same job,
  // one from a subfolder. The third runs outside any job folder and must not be reported.
  for (const auto& [bind, dir] :
       {std::pair{"127.0.0.1", "real/job_site"}, {"::1", "real/job_site/public"}, {"127.0.0.1", "real/.vorn-state"}}) {
    const int p = std::string(dir) == "real/.vorn-state" ? FreePort() : port;
    auto s = base::Process::Start({.argv = {"/usr/bin/python3", "-m", "http.server", std::to_string(p), "--bind", bind},
                                   .dir = (tmp.path() / dir).string(),
                                   .keep_output = false});
    ASSERT_TRUE(s) << s.error().Message();
    servers.push_back(std::move(*s));
  }
  // The servers were started through "real" while the search gets "link", so a match depends on
  // the root being resolved.
  const std::string root = (tmp.path() / "link").string();
  const std::vector<protocol::PreviewSite> want = {{.job_id = "job_site", .port = port, .command = "python3"}};
  // The servers take a moment to listen; nothing announces it, so poll
  // until both sockets of the site are up.
  auto both_listening = [port] {
    auto found =
        Listeners(base::Background(), [](const std::string& d) { return d.find("job_site") != std::string::npos; });
    // A failed scan counts as not ready yet, and the loop tries again.
    return found &&
           std::count_if(found->begin(), found->end(), [port](const Listener& l) { return l.port == port; }) == 2;
  };
  // When the time runs out the loop just ends, and the comparison below reports what was missing.
  const auto deadline = std::chrono::steady_clock::now() + testutil::kDrivenWait;
  while (!both_listening() && std::chrono::steady_clock::now() < deadline) usleep(20'000);
  const std::vector<protocol::PreviewSite> got = FindSites(base::Background(), root);
  EXPECT_EQ(got, want);
  // Where /proc exists, the other route must give the same answer for the same servers.
  if (sysload::HasProcFS("/proc")) {
    EXPECT_EQ(SiteFinder(root)(base::Background()), want);
  }
}

// A recorded /proc tree with listening sockets and the processes holding
// them.
class ProcNet {
 public:
  // Adds a row to the text kept for this file and writes the whole file again. The column header
  // is put in only while the text is empty.
  void Listen(const std::string& file, const std::string& local, uint64_t inode) {
    std::string& text = files_[file];
    if (text.empty())
      text = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    // State 0A marks a listening socket in these tables, and the inode column is what ties the row
    // to a process's descriptor link.
    text += fmt::format("   {}: {} 00000000:0000 0A 00000000:00000000 00:00000000 00000000  0 0 {} 1 0 100 0 0 10 0\n",
                        n_++, local, inode);
    tmp.Write(file, text);
  }
  // Leaves out of the file the sockets of these inodes.
  void Rewrite(const std::string& file, const std::set<uint64_t>& closed) {
    std::string kept, line;
    for (std::istringstream in(files_[file]); std::getline(in, line);) {
      const bool gone = std::any_of(closed.begin(), closed.end(), [&](uint64_t inode) {
        // The inode is searched for with a space on each side, so 104 does not match inside 1104.
        return line.find(fmt::format(" {} ", inode)) != std::string::npos;
      });
      if (!gone) kept += line + "\n";
    }
    // The shortened text is stored too, so a later Listen does not bring the closed sockets back.
    files_[file] = kept;
    tmp.Write(file, kept);
  }
  // Writes what the search reads of a process: its name in stat, its working folder as a link, and
  // one descriptor link per socket. The folder behind cwd need not exist, because a link may point
  // at nothing.
  void Process(int64_t pid, const std::string& comm, const std::string& cwd, std::vector<uint64_t> sockets) {
    const auto dir = tmp.path() / std::to_string(pid);
    tmp.Write(
        std::to_string(pid) + "/stat",
        fmt::format("{} ({}) S 1 {} {} 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 5 100 10 1 1 1 0 0\n", pid, comm, pid, pid));
    std::filesystem::create_symlink(cwd, dir / "cwd");
    std::filesystem::create_directories(dir / "fd");
    // Numbering starts after the three standard descriptors.
    int fd = 3;
    for (uint64_t inode : sockets)
      std::filesystem::create_symlink(fmt::format("socket:[{}]", inode), dir / "fd" / std::to_string(fd++));
  }
  testutil::TempDir tmp;

 private:
  std::map<std::string, std::string> files_;
  // Numbers the rows across all files, not per file.
  int n_ = 0;
};

TEST(ProcListeners, OffersEachProgramInAJobFolderOnceAndFollowsChanges) {
  ProcNet net;
  net.tmp.Write("stat", "cpu 1 1 1 1\n");
  // The IPv4 address is written with its bytes reversed: 0100007F reads 7F 00 00 01, which is
  // 127.0.0.1. The port is plain hexadecimal, 0BB8 being 3000.
  net.Listen("net/tcp", "0100007F:0BB8", 101);                           // 127.0.0.1:3000
  net.Listen("net/tcp6", "00000000000000000000000000000000:0BB8", 201);  // [::]:3000
  net.Listen("net/tcp", "00000000:0FA0", 102);                           // 0.0.0.0:4000
  net.Listen("net/tcp", "0501A8C0:1388", 103);                           // 192.168.1.5:5000
  // One process holds both the IPv4 and the IPv6 socket of port 3000, so Find returns two equal
  // listeners and SitesIn makes one site of them.
  net.Process(200, "node", "/w/job_a/app", {101, 201});
  net.Process(300, "node", "/elsewhere", {102});
  net.Process(400, "ruby", "/w/job_b", {103});
  std::filesystem::create_directories(net.tmp.path() / "500");  // ended while being read
  ProcListeners listeners(net.tmp.str(), [](const std::string& dir) { return !JobOf("/w", dir).empty(); });
  const std::vector<Listener> found = listeners.Find();
  EXPECT_EQ(found, (std::vector<Listener>{
                       {.port = 3000, .local = true, .command = "node", .dir = "/w/job_a/app"},
                       {.port = 3000, .local = true, .command = "node", .dir = "/w/job_a/app"},
                       {.port = 5000, .local = false, .command = "ruby", .dir = "/w/job_b"},
                   }));
  EXPECT_EQ(SitesIn("/w", found),
            (std::vector<protocol::PreviewSite>{{.job_id = "job_a", .port = 3000, .command = "node"}}));

  // A new server is found; a holder that moved out of the job folders is
  // looked at again.
  net.Listen("net/tcp", "0100007F:1F90", 104);  // 127.0.0.1:8080
  net.Process(600, "vite", "/w/job_c", {104});
  std::filesystem::remove(net.tmp.path() / "400" / "cwd");
  std::filesystem::create_symlink("/elsewhere", net.tmp.path() / "400" / "cwd");
  EXPECT_EQ(SitesIn("/w", listeners.Find()),
            (std::vector<protocol::PreviewSite>{{.job_id = "job_a", .port = 3000, .command = "node"},
                                                {.job_id = "job_c", .port = 8080, .command = "vite"}}));
  // No socket changes in this step, so only the comparison of each holder's folder with the stored
  // one can trigger the walk.
  std::filesystem::remove(net.tmp.path() / "200" / "cwd");
  std::filesystem::create_symlink("/home/me", net.tmp.path() / "200" / "cwd");
  EXPECT_EQ(SitesIn("/w", listeners.Find()),
            (std::vector<protocol::PreviewSite>{{.job_id = "job_c", .port = 8080, .command = "vite"}}));

  // A server that stops listening is no longer offered.
  net.Rewrite("net/tcp", {104});
  EXPECT_EQ(SitesIn("/w", listeners.Find()), std::vector<protocol::PreviewSite>{});
}

TEST(SiteFinder, LooksAtProcessesOnlyWhileAJobFolderExists) {
  // A server whose folder names a job that has no folder under the root
  // (yet): no process is looked at until one appears.
  testutil::TempDir root;
  ProcNet net;
  net.tmp.Write("stat", "cpu 1 1 1 1\n");
  net.Listen("net/tcp", "0100007F:0BB8", 101);  // 127.0.0.1:3000
  // Only the root is resolved, since job_a does not exist yet. The process must name the resolved
  // path, because the finder compares against that.
  const std::string job = (std::filesystem::canonical(root.path()) / "job_a").string();
  net.Process(200, "node", job, {101});
  // The same finder serves all calls below, so they also cover the state it keeps.
  auto finder = SiteFinder(root.str(), net.tmp.str());
  EXPECT_EQ(finder(base::Background()), std::vector<protocol::PreviewSite>{});
  // The root now has a subfolder, but not one named like a job, so the result stays empty.
  root.Write("not-a-job/x", "");
  EXPECT_EQ(finder(base::Background()), std::vector<protocol::PreviewSite>{});
  std::filesystem::create_directories(job);
  EXPECT_EQ(finder(base::Background()),
            (std::vector<protocol::PreviewSite>{{.job_id = "job_a", .port = 3000, .command = "node"}}));
  // The process and its socket remain in the tree; the missing job folder alone empties the
  // result.
  std::filesystem::remove(job);
  EXPECT_EQ(finder(base::Background()), std::vector<protocol::PreviewSite>{});
}

}  // namespace
}  // namespace vorn::preview
