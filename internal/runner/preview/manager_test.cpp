/*
 * Runs the manager against real sockets: an EchoServer plays the job's web site and a RelayStandin
 * plays the relay. The ManagerTest fixture builds the configuration, Make creates the manager from
 * it, and Ready brings a preview up to the point where Connect is accepted. Tests then read
 * results from Snapshot, from what the relay recorded and from the echo server's connection count.
 * As the work happens on the manager's own threads, changes made by a task are awaited with
 * Eventually or WaitFor, while effects of Request itself are checked straight away.
 */
#include "internal/runner/preview/manager.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/platform.h"
#include "internal/testutil/testutil.h"
#include "tests/relay_standin/relay_standin.h"

namespace vorn::preview {
namespace {

using namespace std::chrono_literals;

// Polls pred until it holds; the manager raises no signal to wait on.
bool Eventually(const std::function<bool()>& pred, base::Duration limit = testutil::kDrivenWait) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look, so a condition that came true during the final sleep still counts.
  return pred();
}

// A local TCP server on a loopback address that echoes every byte back on
// each connection, counting the connections it saw end.
class EchoServer {
 public:
  explicit EchoServer(bool v6 = false) {
    fd_ = base::OpenSocket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      // The port was left at 0, so the system picked a free one; getsockname reads it back in
      // network byte order.
      socklen_t len = sizeof a;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin6_port);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      socklen_t len = sizeof a;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    }
    ::listen(fd_, 64);
    accepter_ = std::thread([this] { Accept(); });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    // The accepter has to be gone first, since it adds to conns_ and workers_; after the join both
    // are complete.
    accepter_.join();
    {
      std::lock_guard lock(mu_);
      // The manager may still hold streams open at this point, and a worker blocked in recv would
      // keep the join below waiting. Shutting the connection down makes recv return.
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // Connections accepted and not yet ended.
  int open() const { return accepted_.load() - ended_.load(); }

 private:
  void Accept() {
    for (;;) {
      const int c = base::AcceptConnection(fd_);
      if (c < 0) return;
      ++accepted_;
      // Held while the connection and its worker are recorded, because the destructor walks conns_
      // from another thread.
      std::lock_guard lock(mu_);
      conns_.push_back(c);
      workers_.emplace_back([this, c] {
        char buf[4096];
        for (;;) {
          const ssize_t n = ::recv(c, buf, sizeof buf, 0);
          // Ends on the peer's close, on an error or on a partial send; each of them counts the
          // connection as ended.
          if (n <= 0 || base::SendNoSignal(c, buf, static_cast<size_t>(n)) != n) break;
        }
        ++ended_;
      });
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread accepter_;
  std::mutex mu_;
  std::vector<int> conns_;  // closed with the process; the test is short
  std::list<std::thread> workers_;
  std::atomic<int> ended_{0}, accepted_{0};
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The added slash makes every stream go through the trimming in StreamURL; the target check in
    // the byte-carrying test would show a doubled slash.
    cfg_.relay_url = relay_.URL() + "/";
    cfg_.runner_id = "run_1";
    cfg_.tokens = tokens::NewCachingSource([](const base::Context&) -> base::Result<std::string> { return "tok"; });
  }

  Manager& Make(AllowFunc allow = nullptr) {
    if (!allow) {
      allow = [](const std::string& job) -> base::Status {
        if (job == "job_unknown") return base::Failf("session has not started yet");
        return base::Ok();
      };
    }
    // The manager gets its own copy of cfg_, so a test that changes the configuration must do so
    // before calling Make.
    manager_ = std::make_unique<Manager>(base::Background(), std::move(allow), cfg_);
    return *manager_;
  }

  std::optional<protocol::SessionPreview> Preview(const std::string& job) const {
    // Kept in a named variable because the loop walks a list inside it, and the result is a copy
    // that stays valid after the snapshot is gone.
    const protocol::RunnerPreviews shown = manager_->Snapshot();
    for (const auto& p : *shown.previews) {
      if (p.job_id == job) return p;
    }
    return std::nullopt;
  }
  bool WaitStatus(const std::string& job, std::string_view status) {
    return Eventually([&] {
      auto p = Preview(job);
      return p && p->status == status;
    });
  }
  // The fields are valid as they stand, with an expiry inside the one-hour cap, so a test spoils
  // just the one it is about.
  static protocol::PreviewRequest Req(const std::string& job, int port, const std::string& id = "pv") {
    return {.job_id = job,
            .port = port,
            .preview_id = id,
            .url = "https://preview.example/x",
            .expires_at = base::Now().Add(10min)};
  }
  // Opens a ready preview of job on port and returns its id.
  std::string Ready(const std::string& job, int port) {
    const std::string id = "pv_" + job;
    // Request has already replaced any older preview of the job when it returns, so the ready
    // status awaited next belongs to the new one.
    manager_->Request(Req(job, port, id));
    EXPECT_TRUE(WaitStatus(job, protocol::kPreviewReady));
    return id;
  }

  relaystandin::RelayStandin relay_;
  Config cfg_;
  // Declared last and so destroyed first: the manager closes its streams while relay_ is still
  // there. An EchoServer is local to a test body and goes earlier still.
  std::unique_ptr<Manager> manager_;
};

TEST(StreamURL, SchemesAndSlashes) {
  struct Case {
    std::string relay, want;
  } cases[] = {
      {"https://relay.example//", "wss://relay.example/runner/previews/pv/streams/st"},
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/runner/previews/pv/streams/st"},
  };
  for (const Case& c : cases) EXPECT_EQ(StreamURL(c.relay, "pv", "st"), c.want) << c.relay;
}

TEST_F(ManagerTest, ARequestEndsReadyOrInErrorWithItsReason) {
  EchoServer site;
  const testutil::RefusingPort refusing;
  const int dead = refusing.port();
  Manager& m = Make();
  EXPECT_EQ(m.Snapshot().previews, std::vector<protocol::SessionPreview>{});

  const base::Time before = base::Now();
  auto far = Req("job_a", site.port(), "pv_a");
  // Three hours is over the cap. The manager reads its clock between before and the later Now(),
  // so the shown expiry must lie between those two times plus 1 h.
  far.expires_at = before.Add(3h);
  m.Request(far);
  ASSERT_TRUE(WaitStatus("job_a", protocol::kPreviewReady));
  const auto ready = *Preview("job_a");
  EXPECT_EQ(ready.url, "https://preview.example/x");
  ASSERT_TRUE(ready.expires_at);
  EXPECT_FALSE(ready.expires_at->Before(before.Add(1h)));
  EXPECT_FALSE(ready.expires_at->After(base::Now().Add(1h)));

  // Each failure is read before the next request: a request other than a
  // stop, even an ignored one, clears the failed previews.
  m.Request(Req("job_dead", dead, "pv_dead"));
  ASSERT_TRUE(WaitStatus("job_dead", protocol::kPreviewError));
  EXPECT_EQ(Preview("job_dead")->error, fmt::format("start the session's website on local port {} first", dead));
  EXPECT_EQ(Preview("job_dead")->url, "");
  m.Request(Req("job_unknown", site.port(), "pv_unknown"));
  // No waiting needed: the request for job_unknown removed the failed entry before it returned.
  EXPECT_FALSE(Preview("job_dead"));
  ASSERT_TRUE(WaitStatus("job_unknown", protocol::kPreviewError));
  EXPECT_EQ(Preview("job_unknown")->error, "session is unavailable on this machine: session has not started yet");
  // Has no expiry and is refused, yet the failed entry is cleared because that happens before the
  // checks. job_a is ready and stays.
  m.Request({.job_id = "job_x", .port = site.port(), .preview_id = "pv_x"});
  EXPECT_FALSE(Preview("job_unknown"));
  EXPECT_TRUE(Preview("job_a"));
}

TEST_F(ManagerTest, RefusedRequestsAreIgnoredAndStopEndsThePreview) {
  EchoServer site;
  Manager& m = Make();
  const std::string id = Ready("job_a", site.port());
  auto past = Req("job_a", site.port());
  past.expires_at = base::Now().Add(-1s);
  // One broken field each: empty preview id, port below 1, port above 65535, no expiry, and an
  // expiry one second ago.
  for (const protocol::PreviewRequest& bad :
       {Req("job_a", site.port(), ""), Req("job_a", 0), Req("job_a", 65536),
        protocol::PreviewRequest{.job_id = "job_a", .port = site.port(), .preview_id = "pv"}, past}) {
    // Set up again in each round, because a refused request still takes down the preview the job
    // had.
    Ready("job_a", site.port());
    m.Request(bad);
    EXPECT_FALSE(Preview("job_a")) << bad.preview_id << " " << bad.port;
  }
  // A stop needs just the job id, and one for a job without a preview does nothing.
  m.Request({.job_id = "job_none", .stop = true});
  Ready("job_a", site.port());
  m.Request({.job_id = "job_a", .stop = true});
  EXPECT_EQ(m.Snapshot().previews->size(), 0u);
}

TEST_F(ManagerTest, AtMostEightPreviewsAndANewRequestReplacesItsJobs) {
  EchoServer site;
  Manager& m = Make();
  for (int i = 0; i < 8; ++i) Ready("job_" + std::to_string(i), site.port());
  // All 8 places are taken by ready previews, none of which is cleared to make room, so the ninth
  // job is turned away.
  m.Request(Req("job_9", site.port(), "pv_9"));
  EXPECT_FALSE(Preview("job_9"));
  // At the limit a job can still replace its own preview: the old entry goes first, so the count
  // runs from 8 to 7 and back to 8.
  m.Request(Req("job_3", site.port(), "pv_again"));
  EXPECT_EQ(Preview("job_3")->preview_id, "pv_again");
  EXPECT_EQ(m.Snapshot().previews->size(), 8u);
}

TEST_F(ManagerTest, AStreamCarriesBytesBothWaysWithTheRunnersHeaders) {
  EchoServer site;
  Manager& m = Make();
  const std::string id = Ready("job_a", site.port());
  m.Connect({.preview_id = id, .stream_id = "st_1"});
  ASSERT_TRUE(relay_.WaitFor([&] { return relay_.PreviewStreams().size() == 1; }));
  const auto s = relay_.PreviewStreams()[0];
  EXPECT_EQ(s.preview_id, id);
  EXPECT_EQ(s.stream_id, "st_1");
  EXPECT_EQ(s.authorization, "Bearer tok");
  EXPECT_EQ(s.runner_id, "run_1");
  EXPECT_EQ(relay_.Handshakes().back().target, "/runner/previews/" + id + "/streams/st_1");

  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(relay_.SendOnStream(0, request));
  // The bytes have made the full round from the relay through the manager to the echo server and
  // back.
  ASSERT_TRUE(relay_.WaitFor([&] { return relay_.PreviewStreams()[0].received == request; }));
  // The port check's connection was counted as well. Waiting for exactly 1 allows for its end
  // being noticed late and leaves the stream's own.
  ASSERT_TRUE(Eventually([&] { return site.open() == 1; }));

  // The relay's normal closure ends the stream and its local connection.
  ASSERT_TRUE(relay_.CloseStream(0, 1000));
  ASSERT_TRUE(Eventually([&] { return site.open() == 0; }));
}

TEST_F(ManagerTest, ATextMessageClosesTheStreamWith1003) {
  EchoServer site;
  Manager& m = Make();
  m.Connect({.preview_id = Ready("job_a", site.port()), .stream_id = "st_1"});
  ASSERT_TRUE(relay_.WaitFor([&] { return relay_.PreviewStreams().size() == 1; }));
  // The last argument makes this a text message, which the stream does not accept.
  ASSERT_TRUE(relay_.SendOnStream(0, "hello", false));
  ASSERT_TRUE(relay_.WaitFor([&] { return relay_.PreviewStreams()[0].ended; }));
  // Bridge asks for a normal closure right afterwards; the relay must still see the 1003 that came
  // first.
  EXPECT_EQ(relay_.PreviewStreams()[0].close_code, 1003);
  EXPECT_EQ(relay_.PreviewStreams()[0].close_reason,
            "unexpected frame type read (expected MessageBinary): MessageText");
  ASSERT_TRUE(Eventually([&] { return site.open() == 0; }));
}

TEST_F(ManagerTest, StreamsOnlyForReadyPreviewsAndAtMost32) {
  EchoServer site;
  base::Event release;
  // Holds the preview in its starting state until release is closed. The check runs on the
  // manager's task, so Request returns all the same.
  Manager& m = Make([release](const std::string&) {
    release.Wait();
    return base::Ok();
  });
  m.Request(Req("job_a", site.port(), "pv_a"));
  // A stream that comes too early is dropped, not queued, and the last loop checks that it never
  // turns up.
  m.Connect({.preview_id = "pv_a", .stream_id = "st_early"});  // still starting
  release.Close();
  ASSERT_TRUE(WaitStatus("job_a", protocol::kPreviewReady));
  m.Connect({.preview_id = "pv_a", .stream_id = ""});
  m.Connect({.preview_id = "pv_other", .stream_id = "st_x"});
  for (int i = 0; i < 32; ++i) m.Connect({.preview_id = "pv_a", .stream_id = "st_" + std::to_string(i)});
  // With 32 streams at the relay every slot is in use, so the next Connect has to be refused.
  ASSERT_TRUE(relay_.WaitFor([&] { return relay_.PreviewStreams().size() == 32; }));
  m.Connect({.preview_id = "pv_a", .stream_id = "st_33"});
  // A freed slot takes the next stream; the 33rd never came.
  ASSERT_TRUE(relay_.CloseStream(0, 1000));
  // The slot comes back some time after the relay's closure, when the stream's task has finished,
  // so Connect is repeated until one call gets in.
  ASSERT_TRUE(Eventually([&] {
    m.Connect({.preview_id = "pv_a", .stream_id = "st_late"});
    const auto streams = relay_.PreviewStreams();
    return std::any_of(streams.begin(), streams.end(), [](const auto& s) { return s.stream_id == "st_late"; });
  }));
  for (const auto& s : relay_.PreviewStreams()) {
    EXPECT_NE(s.stream_id, "st_33");
    EXPECT_NE(s.stream_id, "st_early");
    EXPECT_NE(s.stream_id, "");
  }
}

TEST_F(ManagerTest, CloseEndsEveryStreamWithANormalClosure) {
  EchoServer site(/*v6=*/true);  // reached through ::1 only
  Manager& m = Make();
  const std::string id = Ready("job_a", site.port());
  m.Connect({.preview_id = id, .stream_id = "st_1"});
  m.Connect({.preview_id = id, .stream_id = "st_2"});
  ASSERT_TRUE(relay_.WaitFor([&] { return relay_.PreviewStreams().size() == 2; }));
  // The two streams race to the relay, so index 1 may be either of them; the test does not depend
  // on which.
  ASSERT_TRUE(relay_.SendOnStream(1, "through ::1"));
  ASSERT_TRUE(relay_.WaitFor([&] { return relay_.PreviewStreams()[1].received == "through ::1"; }));
  ASSERT_TRUE(Eventually([&] { return site.open() == 2; }));
  m.Close();
  // Close has waited for the manager's tasks, but the relay and the echo server note the end on
  // threads of their own.
  ASSERT_TRUE(relay_.WaitFor([&] {
    const auto streams = relay_.PreviewStreams();
    return streams[0].ended && streams[1].ended;
  }));
  for (const auto& s : relay_.PreviewStreams()) EXPECT_EQ(s.close_code, 1000) << s.stream_id;
  EXPECT_TRUE(Eventually([&] { return site.open() == 0; }));
  // A valid request, refused just because the manager is closed. The fixture's destructor will
  // call Close a second time, which must do no harm.
  m.Request(Req("job_b", site.port()));
  EXPECT_FALSE(Preview("job_b"));
}

TEST_F(ManagerTest, TheSiteWatcherFeedsTheSnapshot) {
  cfg_.sites = [](const base::Context&) {
    return std::vector<protocol::PreviewSite>{{.job_id = "job_a", .port = 3000, .command = "node"}};
  };
  Manager& m = Make();
  // The first lookup runs without the 3 s pause, so the site shows up soon after the manager is
  // made.
  ASSERT_TRUE(Eventually([&] { return m.Snapshot().sites.size() == 1; }));
  EXPECT_EQ(m.Snapshot().sites[0].command, "node");
}

}  // namespace
}  // namespace vorn::preview
