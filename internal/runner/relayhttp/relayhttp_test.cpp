/*
 * Runs three tables of addresses through HTTPBase, one accepted and two refused with different
 * messages, and checks the exact escapes that PathSegment writes.
 */
#include "internal/runner/relayhttp/relayhttp.h"

#include <gtest/gtest.h>

namespace vorn::relayhttp {
namespace {

const Messages kMessages{"invalid relay URL", "pairing requires an HTTPS relay connection"};

TEST(HTTPBase, MapsWebSocketSchemesAndAllowsPlainHTTPOnlyToThisMachine) {
  struct Case {
    std::string url, want;
  };
  // Covers the scheme lowered from upper case, ports and inner paths kept, trailing slashes
  // dropped, and loopback hosts in IPv4, IPv6 and mapped form.
  const std::vector<Case> ok = {
      {"wss://relay.example.com", "https://relay.example.com"},
      {"WSS://relay.example.com:8443/base/", "https://relay.example.com:8443/base"},
      {"https://relay.example.com//", "https://relay.example.com"},
      {"ws://127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"ws://127.8.9.10", "http://127.8.9.10"},
      {"http://localhost:8080/", "http://localhost:8080"},
      {"ws://[::1]:9000", "http://[::1]:9000"},
      {"http://[::ffff:127.0.0.1]", "http://[::ffff:127.0.0.1]"},
  };
  for (const auto& c : ok) {
    auto base = HTTPBase(c.url, kMessages);
    ASSERT_TRUE(base) << c.url << ": " << base.error().Message();
    EXPECT_EQ(*base, c.want);
  }
  for (const std::string url : {"ws://relay.example.com", "http://10.0.0.1", "http://LOCALHOST",
                                "http://a.localhost", "http://127.0.0.1.example.com", "ftp://relay.example.com",
                                "http://[::2]"}) {
    auto base = HTTPBase(url, kMessages);
    ASSERT_FALSE(base) << url;
    EXPECT_EQ(base.error().Message(), "pairing requires an HTTPS relay connection") << url;
  }
  for (const std::string url : {"https://user:pw@relay.example.com", "https://relay.example.com/?x=1",
                                "https://relay.example.com/#f", "https:///path", "relay.example.com",
                                "https://relay example.com", "https://relay.example.com:http", "://x", ""}) {
    auto base = HTTPBase(url, kMessages);
    ASSERT_FALSE(base) << url;
    EXPECT_EQ(base.error().Message(), "invalid relay URL") << url;
  }
}

TEST(PathSegment, KeepsIdentifiersInsideTheirSegment) {
  EXPECT_EQ(PathSegment("job_abc-1.x~"), "job_abc-1.x~");
  EXPECT_EQ(PathSegment("a/b c"), "a%2Fb%20c");
  EXPECT_EQ(PathSegment(".."), "%2E%2E");
  EXPECT_EQ(PathSegment("."), "%2E");
  // The percent sign is escaped too, so text that already looks like an escape is not decoded into
  // something else.
  EXPECT_EQ(PathSegment("?#%"), "%3F%23%25");
}

}  // namespace
}  // namespace vorn::relayhttp
