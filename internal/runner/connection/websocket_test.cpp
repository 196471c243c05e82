#include "internal/runner/connection/websocket.h"

#include <gtest/gtest.h>

#include "internal/protocol/envelope.h"
#include "internal/protocol/frames.h"
#include "internal/testutil/testutil.h"
#include "tests/relay_standin/relay_standin.h"

namespace vorn::connection {
namespace {

using namespace std::chrono_literals;
using relaystandin::RelayStandin;

std::string ConnectURL(const RelayStandin& relay) {
  std::string url = relay.URL();
  return "ws://" + url.substr(url.find("://") + 3) + "/runner/connect";
}

// The token and runner id equal those the first test gives its relay, so a relay that checks them
// accepts this handshake.
DialOptions Headers() {
  DialOptions o;
  o.headers = {{"Authorization", "Bearer tok"}, {"X-Runner-Id", "runner_1"}};
  return o;
}

TEST(WebSocketTest, ExchangesMessagesAndSendsHeaders) {
  RelayStandin relay({.token = "tok", .runner_id = "runner_1"});
  auto conn = Dial(base::Background(), ConnectURL(relay), Headers());
  ASSERT_TRUE(conn) << conn.error().Message();
  // The client can be done dialling before the relay has counted the connection;
  // Handshakes().at(0) needs that entry to exist.
  ASSERT_TRUE(relay.WaitFor([&] { return relay.Connections() == 1; }));
  const auto h = relay.Handshakes().at(0);
  EXPECT_EQ(h.target, "/runner/connect");
  EXPECT_EQ(h.authorization, "Bearer tok");
  EXPECT_EQ(h.runner_id, "runner_1");

  ASSERT_TRUE((*conn)->Write(base::Background(), R"({"type":"hello","data":{}})"));
  ASSERT_TRUE(relay.WaitFor([&] { return relay.Frames(0).size() == 1; }));
  EXPECT_EQ(relay.Frames(0)[0].type, "hello");

  ASSERT_TRUE(relay.Send("agent.updates", R"({"on":true})"));
  auto msg = (*conn)->Read(base::Background());
  ASSERT_TRUE(msg) << msg.error().Message();
  // The relay puts type and data into one envelope, and Read must hand over its text byte for
  // byte.
  EXPECT_EQ(*msg, R"({"type":"agent.updates","data":{"on":true}})");
}

TEST(WebSocketTest, PingNeedsAPendingReadAndAnAnsweringPeer) {
  RelayStandin relay;
  auto conn = Dial(base::Background(), ConnectURL(relay), Headers());
  ASSERT_TRUE(conn);
  Conn& c = **conn;
  // Beast handles incoming control frames only while a read is in progress, so this pending Read
  // is what lets Ping see its pong. No message is ever sent to it, hence the discarded result.
  std::thread reader([&] { (void)c.Read(base::Background()); });
  auto [ctx, cancel] = base::WithTimeout(base::Background(), testutil::kDrivenWait);
  EXPECT_TRUE(c.Ping(ctx));
  cancel();

  ASSERT_TRUE(relay.WaitFor([&] { return relay.Connections() == 1; }));
  relay.StopAnsweringPings();
  // This deadline is meant to run out: without a pong, Ping must end with the context's own error
  // after 300 ms.
  auto [short_ctx, cancel_short] = base::WithTimeout(base::Background(), 300ms);
  auto st = c.Ping(short_ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::DeadlineExceeded())) << st.error().Message();
  cancel_short();
  // The reader waits on a context that never ends, so without Close its Read would stay pending
  // and join would block.
  c.Close();
  reader.join();
}

TEST(WebSocketTest, ReadEndingWithTheContextLeavesTheConnectionUsable) {
  RelayStandin relay;
  auto conn = Dial(base::Background(), ConnectURL(relay), Headers());
  ASSERT_TRUE(conn);
  // The context is cancelled before Read is called, so Read must fail with Canceled even though no
  // message is coming. The write after it proves that giving up a read did not tear down the
  // connection.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto msg = (*conn)->Read(ctx);
  ASSERT_FALSE(msg);
  EXPECT_TRUE(base::Is(msg.error(), base::Canceled()));
  ASSERT_TRUE((*conn)->Write(base::Background(), R"({"type":"runner.leaving","data":{"reason":"stop"}})"));
  ASSERT_TRUE(relay.WaitFor([&] { return relay.Frames(0).size() == 1; }));
}

TEST(WebSocketTest, PeerCloseStatusReachesTheReader) {
  RelayStandin relay;
  auto conn = Dial(base::Background(), ConnectURL(relay), Headers());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(relay.WaitFor([&] { return relay.Connections() == 1; }));
  // 4001 lies in the range the WebSocket protocol leaves to applications (4000 to 4999).
  // CloseLatest needs a connection to act on, hence the wait before it.
  ASSERT_TRUE(relay.CloseLatest(4001, "rotate"));
  auto msg = (*conn)->Read(base::Background());
  ASSERT_FALSE(msg);
  EXPECT_EQ(CloseCodeOf(msg.error()), 4001);
  // Once the peer has closed, the connection is finished both ways: later writes and reads fail
  // too.
  EXPECT_FALSE((*conn)->Write(base::Background(), "{}"));
  EXPECT_FALSE((*conn)->Read(base::Background()));
}

TEST(WebSocketTest, MessagesOverTheReadLimitFailTheRead) {
  RelayStandin relay;
  DialOptions o = Headers();
  o.read_limit = 1000;
  auto conn = Dial(base::Background(), ConnectURL(relay), o);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(relay.WaitFor([&] { return relay.Connections() == 1; }));
  // One byte over the limit of 1000, so the limit has to be exact on its upper side.
  ASSERT_TRUE(relay.SendRaw(std::string(1001, 'x')));
  EXPECT_FALSE((*conn)->Read(base::Background()));
}

// Like ConnectURL, but with the path of a preview stream, which the relay lists under
// PreviewStreams and not under Connections.
std::string StreamURL(const RelayStandin& relay) {
  std::string url = relay.URL();
  return "ws://" + url.substr(url.find("://") + 3) + "/runner/previews/pv_1/streams/st_1";
}

TEST(WebSocketTest, BinaryMessagesKeepTheirTypeBothWays) {
  RelayStandin relay;
  auto conn = Dial(base::Background(), StreamURL(relay), Headers());
  ASSERT_TRUE(conn) << conn.error().Message();
  // The length is explicit because construction from a bare literal would stop at the embedded
  // NUL. The 19 bytes are 14 of request line, CR, LF, NUL, 0xff and the literal's own closing NUL.
  // 0xff is not valid UTF-8, so these bytes could not travel as a text message.
  const std::string bytes("GET / HTTP/1.1\r\n\0\xff", 19);
  ASSERT_TRUE((*conn)->WriteMessage(base::Background(), MessageType::kBinary, bytes));
  ASSERT_TRUE((*conn)->Write(base::Background(), "text"));
  ASSERT_TRUE(relay.WaitFor([&] {
    // One snapshot serves both checks, and the size is tested before s[0] is touched. The text
    // message was sent last, so once it is counted the binary bytes before it have arrived as
    // well.
    auto s = relay.PreviewStreams();
    return s.size() == 1 && s[0].text_messages == 1;
  }));
  EXPECT_EQ(relay.PreviewStreams()[0].received, bytes);
  EXPECT_EQ(relay.Connections(), 0u);

  // The last argument selects binary (true) or text (false). Both messages are sent before the
  // first read, so the reads must return them in order, each with its own type.
  ASSERT_TRUE(relay.SendOnStream(0, bytes, true));
  ASSERT_TRUE(relay.SendOnStream(0, "words", false));
  auto binary = (*conn)->ReadMessage(base::Background());
  ASSERT_TRUE(binary) << binary.error().Message();
  EXPECT_EQ(binary->type, MessageType::kBinary);
  EXPECT_EQ(binary->data, bytes);
  auto text = (*conn)->ReadMessage(base::Background());
  ASSERT_TRUE(text);
  EXPECT_EQ(text->type, MessageType::kText);
  EXPECT_EQ(text->data, "words");
  EXPECT_EQ(MessageTypeName(text->type), "MessageText");
  EXPECT_EQ(MessageTypeName(binary->type), "MessageBinary");
}

TEST(WebSocketTest, WithoutAReadLimitAMessageOfAnySizeArrives) {
  RelayStandin relay;
  DialOptions o = Headers();
  o.read_limit = kNoReadLimit;
  auto conn = Dial(base::Background(), StreamURL(relay), o);
  ASSERT_TRUE(conn);
  // SendOnStream addresses the stream by index, so stream 0 must be registered first.
  ASSERT_TRUE(relay.WaitFor([&] { return relay.PreviewStreams().size() == 1; }));
  // Beyond the library's default limit of 16 MiB.
  const std::string big(17 << 20, 'x');
  ASSERT_TRUE(relay.SendOnStream(0, big));
  auto got = (*conn)->ReadMessage(base::Background());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->data.size(), big.size());
}

TEST(WebSocketTest, ShutdownSendsCodeAndReasonAfterQueuedWrites) {
  RelayStandin relay;
  auto conn = Dial(base::Background(), StreamURL(relay), Headers());
  ASSERT_TRUE(conn);
  // A read pending meanwhile, as a bridge has one.
  std::thread reader([c = conn->get()] { (void)c->Read(base::Background()); });
  // Shutdown follows this write at once, so finding "last bytes" at the relay shows that the close
  // frame did not overtake queued data.
  ASSERT_TRUE((*conn)->WriteMessage(base::Background(), MessageType::kBinary, "last bytes"));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), testutil::kDrivenWait);
  EXPECT_TRUE((*conn)->Shutdown(ctx, 1003, "no text here"));
  cancel();
  // Nothing calls Close here: the closing handshake itself has to end the pending Read, or join
  // would hang.
  reader.join();
  ASSERT_TRUE(relay.WaitFor([&] { return relay.PreviewStreams().at(0).ended; }));
  const auto s = relay.PreviewStreams()[0];
  EXPECT_EQ(s.received, "last bytes");
  EXPECT_EQ(s.close_code, 1003);
  EXPECT_EQ(s.close_reason, "no text here");
  EXPECT_FALSE((*conn)->Write(base::Background(), "{}"));
  EXPECT_TRUE((*conn)->Shutdown(base::Background(), 1000, ""));  // already closed: nothing
}

TEST(WebSocketTest, ShutdownGivesUpOnAPeerThatNeverAnswers) {
  RelayStandin relay;
  auto mute = Dial(base::Background(), ConnectURL(relay), Headers());
  ASSERT_TRUE(mute);
  ASSERT_TRUE(relay.WaitFor([&] { return relay.Connections() == 1; }));
  // With its answers off the relay leaves the close frame unanswered too, so Shutdown waits until
  // its 300 ms are over.
  relay.StopAnsweringPings();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 300ms);
  auto st = (*mute)->Shutdown(ctx, 1000, "");
  cancel();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::DeadlineExceeded())) << st.error().Message();
  // A Shutdown that timed out still leaves the connection closed for writing.
  EXPECT_FALSE((*mute)->Write(base::Background(), "{}"));
}

TEST(WebSocketTest, DialFailures) {
  RelayStandin relay({.token = "tok"});
  auto refused = Dial(base::Background(), ConnectURL(relay), DialOptions{.headers = {{"Authorization", "Bearer no"},
                                                                                       {"X-Runner-Id", "r"}}});
  ASSERT_FALSE(refused);
  // A relay that answers the upgrade with an HTTP status yields an error carrying HandshakeStatus,
  // which lets a caller tell a refusal from a network failure.
  const auto* status = base::As<HandshakeStatus>(refused.error());
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->code, 401);

  // The token is right this time, so the 503 can only come from this switch.
  relay.RefuseHandshakes(503);
  auto unavailable = Dial(base::Background(), ConnectURL(relay), Headers());
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(base::As<HandshakeStatus>(unavailable.error())->code, 503);

  EXPECT_FALSE(Dial(base::Background(), "http://127.0.0.1:1/x", Headers()));
  // With nothing listening on port 1, the attempt fails before any HTTP answer, so the error holds
  // no HandshakeStatus.
  auto nobody = Dial(base::Background(), "ws://127.0.0.1:1/runner/connect", Headers());
  ASSERT_FALSE(nobody);
  EXPECT_EQ(base::As<HandshakeStatus>(nobody.error()), nullptr);
}

TEST(WebSocketTest, SecureRelayIsVerified) {
  RelayStandin relay({.tls = true});
  testutil::TempDir dir;
  const auto ca = dir.Write("relay.pem", relay.CertificatePEM());
  // The last colon precedes the port; the first one belongs to the scheme.
  const std::string port = relay.URL().substr(relay.URL().rfind(':') + 1);
  // A host name and an IP literal must both pass verification against the same certificate, given
  // as the CA file.
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    DialOptions o = Headers();
    o.ca_file = ca.string();
    auto conn = Dial(base::Background(), "wss://" + host + ":" + port + "/runner/connect", o);
    ASSERT_TRUE(conn) << host << ": " << conn.error().Message();
    ASSERT_TRUE((*conn)->Write(base::Background(), R"({"type":"hello","data":{}})"));
  }
  ASSERT_TRUE(relay.WaitFor([&] { return relay.AllFrames().size() == 2; }));

  // Without ca_file nothing vouches for the relay's certificate, so the dial must fail, and the
  // message must name the TLS handshake as the stage.
  auto untrusted = Dial(base::Background(), "wss://localhost:" + port + "/runner/connect", Headers());
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().Message().find("tls handshake"), std::string::npos) << untrusted.error().Message();
}

}  // namespace
}  // namespace vorn::connection
