#include "internal/chatcrypto/testpeer/http_standin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include "internal/base/platform.h"

namespace vorn::testpeer {
namespace {

std::string Lower(std::string s) {
  std::ranges::transform(s, s.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return s;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  size_t e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Reads one request; false when the peer went away first.
bool ReadRequest(int fd, HttpRequest& req) {
  std::string data;
  char buf[8192];
  size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
  }
  std::string head = data.substr(0, head_end);
  size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  size_t sp1 = first.find(' ');
  size_t sp2 = first.find(' ', sp1 + 1);
  req.method = first.substr(0, sp1);
  req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    if (size_t colon = line.find(':'); colon != std::string::npos) {
      req.headers[Lower(Trim(line.substr(0, colon)))] = Trim(line.substr(colon + 1));
    }
    pos = end + 2;
  }
  size_t want = 0;
  if (auto it = req.headers.find("content-length"); it != req.headers.end()) want = std::stoul(it->second);
  req.body = data.substr(head_end + 4);
  while (req.body.size() < want) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    req.body.append(buf, static_cast<size_t>(n));
  }
  return true;
}

void WriteAll(int fd, const std::string& out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = base::SendNoSignal(fd, out.data() + done, out.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

HttpStandin::HttpStandin(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = base::OpenSocket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 64);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

HttpStandin::~HttpStandin() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    changed_.notify_all();
  }
  for (auto& t : workers_) t.join();
}

std::string HttpStandin::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<HttpRequest> HttpStandin::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool HttpStandin::WaitFor(const std::function<bool(const std::vector<HttpRequest>&)>& pred,
                          std::chrono::milliseconds timeout) const {
  // Predicates may also look at what the stand-in does not see (a file
  // another process writes), hence the re-check at least every 50 ms.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  while (!pred(requests_)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    changed_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(50)));
  }
  return true;
}

void HttpStandin::Accept() {
  for (;;) {
    int fd = base::AcceptConnection(listen_fd_);
    if (fd < 0) return;
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void HttpStandin::Serve(int fd) {
  HttpRequest req;
  if (ReadRequest(fd, req)) {
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      changed_.notify_all();
    }
    HttpReply reply = handler_(req);
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) +
                      " X\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n";
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    out += "\r\n" + reply.body;
    WriteAll(fd, out);
  }
  std::lock_guard lock(mu_);
  open_fds_.erase(std::ranges::find(open_fds_, fd));
  ::close(fd);
}

}  // namespace vorn::testpeer
