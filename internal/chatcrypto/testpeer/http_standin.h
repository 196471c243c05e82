// A small HTTP/1.1 server on 127.0.0.1 for tests of the relay's HTTPS calls
// (key pairing, attachments, project secrets): every request goes to a
// handler of the test's choosing, one thread per connection, and is
// recorded. A handler may block (to stand for a relay that stops answering)
// until Stop or the destructor.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorn::testpeer {

struct HttpRequest {
  std::string method;
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? "" : it->second;
  }
};

struct HttpReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers{};
};

class HttpStandin {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  explicit HttpStandin(Handler handler);
  ~HttpStandin();
  HttpStandin(const HttpStandin&) = delete;
  HttpStandin& operator=(const HttpStandin&) = delete;

  // "http://127.0.0.1:<port>"
  std::string URL() const;
  // Every request received so far, in the order they arrived.
  std::vector<HttpRequest> Requests() const;
  // Waits until pred holds over the requests, asking it after every request
  // and at least every 50 ms; false after timeout.
  bool WaitFor(const std::function<bool(const std::vector<HttpRequest>&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(240)) const;
  // Set once the stand-in stops: handlers that block should watch it.
  bool stopping() const { return stopping_; }

 private:
  void Accept();
  void Serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_ = false;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<HttpRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace vorn::testpeer
