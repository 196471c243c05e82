// The listening TCP sockets as Linux's socket-diagnostics interface lists
// them (KernelListeners of procfs.h): Linux's own probe, so none where its
// own calls are not in use.
#include "internal/base/platform.h"
#include "internal/runner/sysload/procfs.h"

#if VORN_LINUX_CALLS

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vorn::sysload {
namespace {

constexpr int kTCPListen = 10;  // the kernel's TCP_LISTEN state

// Appends the listening TCP sockets of one address family as the kernel's
// socket-diagnostics interface lists them; false when it cannot be asked
// or its answer breaks off.
bool KernelListenersOf(int fd, uint8_t family, std::vector<TCPListener>& out) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = family;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = 1U << kTCPListen;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof ask)) {
    return false;
  }
  alignas(nlmsghdr) char buf[32768];
  while (true) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (msg->idiag_state != kTCPListen || msg->idiag_inode == 0) continue;
      const int port = ntohs(msg->id.idiag_sport);
      if (port < 1) continue;
      bool local = false;
      if (msg->idiag_family == AF_INET) {
        local = LocalIPv4(ntohl(msg->id.idiag_src[0]));
      } else {
        unsigned char bytes[16];
        std::memcpy(bytes, msg->id.idiag_src, sizeof bytes);
        local = LocalIPv6(bytes);
      }
      out.push_back({.inode = msg->idiag_inode, .port = port, .local = local});
    }
  }
}

}  // namespace

std::optional<std::vector<TCPListener>> KernelListeners() {
  const int fd = base::OpenSocket(AF_NETLINK, SOCK_DGRAM, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  std::vector<TCPListener> out;
  const bool whole = KernelListenersOf(fd, AF_INET, out) && KernelListenersOf(fd, AF_INET6, out);
  ::close(fd);
  if (!whole) return std::nullopt;
  return out;
}

}  // namespace vorn::sysload

#else

namespace vorn::sysload {

std::optional<std::vector<TCPListener>> KernelListeners() { return std::nullopt; }

}  // namespace vorn::sysload

#endif  // VORN_LINUX_CALLS
