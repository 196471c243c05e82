// The local side of a preview: a TCP connection to a port of this machine
// through the loopback address.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace vorn::preview {

// One TCP connection. Read and WriteAll may run on two threads at once;
// Shutdown from any thread wakes both.
class LocalConn {
 public:
  explicit LocalConn(int fd) : fd_(fd) {}
  ~LocalConn();
  LocalConn(const LocalConn&) = delete;
  LocalConn& operator=(const LocalConn&) = delete;

  // Up to size bytes as they come; 0 at the end of the peer's data.
  base::Result<size_t> Read(char* buf, size_t size);
  base::Status WriteAll(std::string_view data);
  // Ends both directions: pending and later calls return.
  void Shutdown();

 private:
  const int fd_;
};

// A connection to 127.0.0.1 at port, else to [::1] at port, each attempt
// within limit (and ctx). When both fail, the first attempt's error.
base::Result<std::unique_ptr<LocalConn>> DialLocal(const base::Context& ctx, int port, base::Duration limit);

}  // namespace vorn::preview
