/*
 * Opens TCP connections to a port on the loopback address and moves bytes over them. DialLocal
 * tries DialOne for IPv4 and then for IPv6; DialOne hands the descriptor to a LocalConn at once
 * and lets ConnectWithin finish the connect under a time limit and a context. A connected socket
 * goes back to its former mode, so that Read and WriteAll can simply wait, and Shutdown is what
 * wakes them.
 */
#include "internal/runner/preview/local.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/base/platform.h"

namespace vorn::preview {
namespace {

// How often a connect in progress looks at ctx.
constexpr auto kConnectSlice = std::chrono::milliseconds(100);

base::Error SysError(std::string_view op, int err) { return base::Errorf("{}: {}", op, std::strerror(err)); }

// Connects fd to addr within limit or until ctx ends; fd is blocking again
// afterwards.
base::Status ConnectWithin(const base::Context& ctx, int fd, const sockaddr* addr, socklen_t len, base::Duration limit,
                           std::string_view name) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd, addr, len) != 0) {
    if (errno != EINPROGRESS) return base::Fail(SysError(fmt::format("dial {}", name), errno));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (ctx.IsDone()) return base::Fail(ctx.Err().error());
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        return base::Failf("dial {}: i/o timeout", name);
      }
      // Rounded up to whole milliseconds, because a remainder of 0.4 ms cut down to 0 would make
      // poll return at once and the loop spin until the deadline.
      const auto slice = std::min<std::chrono::steady_clock::duration>(left, kConnectSlice);
      pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
      if (n < 0 && errno != EINTR) return base::Fail(SysError(fmt::format("dial {}", name), errno));
      if (n > 0) break;
    }
    // poll also reports a refused connect as an event, so leaving the loop means finished, not
    // connected; SO_ERROR tells which.
    int err = 0;
    socklen_t err_len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len);
    if (err != 0) return base::Fail(SysError(fmt::format("dial {}", name), err));
  }
  ::fcntl(fd, F_SETFL, flags);
  return base::Ok();
}

base::Result<std::unique_ptr<LocalConn>> DialOne(const base::Context& ctx, bool v6, int port, base::Duration limit) {
  const int fd = base::OpenSocket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return base::Fail(SysError("socket", errno));
  // From here conn owns fd, so each failing return below closes it.
  auto conn = std::make_unique<LocalConn>(fd);
  base::Status st;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    st = ConnectWithin(ctx, fd, reinterpret_cast<sockaddr*>(&a), sizeof a, limit, fmt::format("[::1]:{}", port));
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    st = ConnectWithin(ctx, fd, reinterpret_cast<sockaddr*>(&a), sizeof a, limit, fmt::format("127.0.0.1:{}", port));
  }
  if (!st) return base::Fail(st.error());
  return conn;
}

}  // namespace

LocalConn::~LocalConn() { ::close(fd_); }

base::Result<size_t> LocalConn::Read(char* buf, size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, size, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return base::Fail(SysError("read", errno));
  }
}

base::Status LocalConn::WriteAll(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = base::SendNoSignal(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(SysError("write", errno));
    // The kernel may take part of the data: if 4 of 10 bytes go out, the loop sends the other 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

// The descriptor itself stays open until the destructor, so its number cannot be reused while
// another thread is still in Read or WriteAll.
void LocalConn::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

base::Result<std::unique_ptr<LocalConn>> DialLocal(const base::Context& ctx, int port, base::Duration limit) {
  auto v4 = DialOne(ctx, false, port, limit);
  if (v4) return v4;
  // limit starts afresh here, so a 2 s limit can mean about 4 s for both attempts.
  if (auto v6 = DialOne(ctx, true, port, limit)) return v6;
  return base::Fail(v4.error());
}

}  // namespace vorn::preview
