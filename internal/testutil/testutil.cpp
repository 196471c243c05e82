#include "internal/testutil/testutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/platform.h"
#include "internal/testutil/build_paths.h"

namespace vorn::testutil {

namespace {

// Programs tests stand in for. A machine's own copy (an agent someone
// installed, the real gh, gcloud, apt's package query) must neither answer in
// place of a test's fake nor be found where a test means the program to be
// missing; gcloud would also cost seconds of CPU in every runner a test
// starts, and apt-cache, asked by every runner whose gh is missing, as much
// on a busy machine.
constexpr std::array<std::string_view, 7> kStoodInFor = {"claude", "codex",  "cursor-agent", "agent",
                                                         "gh",     "gcloud", "apt-cache"};

// Every test process runs with a PATH that reaches the machine's programs
// through one folder of links that leaves out the programs above. The folder
// lives in the build folder, beside the built vorn (tests point TMPDIR at
// folders they check are left empty), and is shared by every test process
// with the same PATH and the same folder times (installing or removing a
// program changes its folder's time). It is made once under a temporary name
// and renamed into place, so concurrent tests never see it half-made. A test
// process started by another (a death test, a test running a test binary)
// inherits the PATH already made and keeps it.
std::string MachinePathWithoutStandIns(const std::string& path) {
  const std::filesystem::path root = std::filesystem::path(kVornBinary).parent_path() / "test-path";
  if (path.find(root.string() + "/") != std::string::npos) return path;
  std::vector<std::string> dirs;
  std::error_code ec;
  for (size_t begin = 0; begin <= path.size();) {
    size_t end = path.find(':', begin);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(begin, end - begin);
    if (!dir.empty() && dir.front() == '/' && std::filesystem::is_directory(dir, ec)) dirs.push_back(std::move(dir));
    begin = end + 1;
  }
  // Keyed by what it leaves out too, so a folder made for a shorter list is
  // never taken for this one.
  std::string key = path + "\n" + base::FileStamps(dirs);
  for (std::string_view program : kStoodInFor) key.append("\n").append(program);
  const size_t hash = std::hash<std::string>{}(key);
  const std::filesystem::path folder = root / std::to_string(hash);
  if (std::filesystem::is_directory(folder, ec)) return folder.string();

  std::filesystem::create_directories(root, ec);
  std::string tmpl = (root / "new-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return path;
  std::set<std::string> seen(kStoodInFor.begin(), kStoodInFor.end());
  for (const std::string& dir : dirs) {
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!seen.insert(name).second) continue;
      if (std::filesystem::is_directory(it->path(), ec)) continue;
      std::filesystem::create_symlink(it->path(), std::filesystem::path(tmpl) / name, ec);
    }
    ec.clear();
  }
  chmod(tmpl.c_str(), 0755);
  if (rename(tmpl.c_str(), folder.c_str()) != 0) {
    // Another test process made it first; its folder holds the same links.
    std::filesystem::remove_all(tmpl, ec);
  }
  return std::filesystem::is_directory(folder, ec) ? folder.string() : path;
}

const bool kMachinePathSet = [] {
  const char* path = std::getenv("PATH");
  const std::string hermetic = MachinePathWithoutStandIns(path != nullptr && *path ? path : "/usr/bin:/bin");
  setenv("PATH", hermetic.c_str(), 1);
  return true;
}();

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vorn-test-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make everything writable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::Write(const std::string& rel, const std::string& content, int mode) const {
  std::filesystem::path p = path_ / rel;
  std::filesystem::create_directories(p.parent_path());
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
  }
  chmod(p.c_str(), static_cast<mode_t>(mode));
  return p;
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) {
    had_ = true;
    old_ = old;
  }
  if (value) {
    setenv(name_.c_str(), value, 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

static std::string PrependedPath(const std::filesystem::path& dir) {
  const char* old = std::getenv("PATH");
  return dir.string() + ":" + (old ? old : "/usr/bin:/bin");
}

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

PathPrepend::PathPrepend(const std::filesystem::path& dir) : env_("PATH", PrependedPath(dir).c_str()) {}

HoldingChild::HoldingChild(const std::function<bool()>& take) {
  int ready[2];
  if (pipe(ready) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    close(ready[0]);
    char c = take() ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(3);
    for (;;) pause();
  }
  close(ready[1]);
  char c = 0;
  took_ = read(ready[0], &c, 1) == 1 && c == 'y';
  close(ready[0]);
}

HoldingChild::~HoldingChild() { KillAndReap(); }

void HoldingChild::KillAndReap() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

namespace {

// A TCP socket bound to the loopback address of family on port (0: any
// free one), or -1.
int BindLoopback(int family, int port) {
  const int fd = base::OpenSocket(family, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int bound = -1;
  if (family == AF_INET6) {
    const int only = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (bound != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

RefusingPort::RefusingPort() {
  // The same number on both addresses: another socket may hold the IPv6
  // one, so a few numbers are tried.
  for (int attempt = 0; attempt < 100; attempt++) {
    v4_ = BindLoopback(AF_INET, 0);
    if (v4_ < 0) throw std::runtime_error("bind a loopback port");
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(v4_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    v6_ = BindLoopback(AF_INET6, port_);
    // A machine without IPv6 has no ::1 to hold.
    if (v6_ >= 0 || errno == EADDRNOTAVAIL || errno == EAFNOSUPPORT) return;
    ::close(v4_);
  }
  throw std::runtime_error("no loopback port free on both addresses");
}

RefusingPort::~RefusingPort() {
  if (v4_ >= 0) ::close(v4_);
  if (v6_ >= 0) ::close(v6_);
}

}  // namespace vorn::testutil
