/*
 * Checks Truncate byte by byte and drives Fit to each of its outcomes: event unchanged, strings
 * cut, or event replaced by an error. Event and Quoted build the inputs around a fixed job id,
 * sequence number and time, so the tests can tell which fields survive. Expected sizes come from
 * FrameSize or from bounds around the limit, and cut payloads are parsed again to show that they
 * are still valid JSON.
 */
#include "internal/runner/eventsize/eventsize.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/json.h"

namespace vorn::eventsize {
namespace {

// Stops before the number, so find works for any count; the offset it returns is the number of
// bytes kept.
constexpr std::string_view kMarkPrefix = "\u2026 [truncated ";

// The payload is taken as raw JSON text and not checked, which lets a test pass in a broken one.
// The time is set so that a replacement event can be seen to lack it.
protocol::JobEvent Event(std::string type, std::string payload) {
  protocol::JobEvent e;
  e.job_id = "job_a";
  e.seq = 42;
  e.type = std::move(type);
  e.payload.bytes = std::move(payload);
  e.at = base::ParseRFC3339("2025-01-02T03:04:05Z").value();
  return e;
}

// Adds the surrounding quotes and the escapes, so payload templates must not put quotes around the
// result.
std::string Quoted(const std::string& s) { return base::ToJSON(s).value(); }

TEST(TruncateTest, Cases) {
  const std::string ten = "0123456789";
  const std::string euros = "\u20ac\u20ac\u20ac";  // three bytes each
  struct Case {
    std::string name;
    std::string in;
    int64_t keep;
    std::string want;
  };
  // For the keep of 4 among nine euro bytes, byte 4 lies inside the second character, so the cut
  // moves back to 3 and 6 bytes count as removed.
  const Case cases[] = {
      {"keep more than the length", ten, 11, ten},
      {"keep exactly the length", ten, 10, ten},
      {"keep nothing", ten, 0, "\u2026 [truncated 10 bytes]"},
      {"negative keep counts as zero", ten, -5, "\u2026 [truncated 10 bytes]"},
      {"keep part", ten, 4, "0123\u2026 [truncated 6 bytes]"},
      {"cut inside a character moves back", euros, 4, "\u20ac\u2026 [truncated 6 bytes]"},
      {"cut at a character boundary", euros, 6, "\u20ac\u20ac\u2026 [truncated 3 bytes]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Truncate(c.in, c.keep), c.want) << c.name;
}

TEST(FitTest, EventAtTheLimitIsUnchanged) {
  const auto e = Event("assistant", R"({"text":")" + std::string(1000, 'a') + R"("})");
  const int64_t size = FrameSize(e);
  // An event that can't be encoded has size 0 and would also pass through unchanged; this rules
  // that out.
  ASSERT_GT(size, 1000);
  const Fitted f = Fit(size, e);
  EXPECT_FALSE(f.cut);
  EXPECT_FALSE(f.replaced);
  EXPECT_EQ(f.before, size);
  EXPECT_EQ(f.after, size);
  EXPECT_EQ(f.event, e);

  // One byte over the limit costs more than one byte of text, because the mark has to fit as well.
  const Fitted over = Fit(size - 1, e);
  EXPECT_TRUE(over.cut);
  EXPECT_LE(over.after, size - 1);
}

TEST(FitTest, HugeToolOutputIsCutCloseToTheLimit) {
  const std::string output(2 * 1024 * 1024, 'x');
  const auto e = Event("tool", R"({"name":"Bash","detail":)" + Quoted(output) +
                                   R"(,"background":true,"count":12345678901234567890})");
  const Fitted f = Fit(kEventLimit, e);
  ASSERT_TRUE(f.cut);
  EXPECT_FALSE(f.replaced);
  EXPECT_GT(f.before, kEventLimit);
  EXPECT_LE(f.after, kEventLimit);
  // The upper bound alone would also hold if only the mark were left; this one shows that the
  // search keeps nearly all that fits.
  EXPECT_GT(f.after, kEventLimit - 128);
  EXPECT_EQ(f.after, FrameSize(f.event));

  EXPECT_EQ(f.event.job_id, "job_a");
  EXPECT_EQ(f.event.seq, 42);
  EXPECT_EQ(f.event.type, "tool");
  EXPECT_EQ(f.event.at, e.at);
  auto payload = base::ParseJSON(f.event.payload.bytes);
  ASSERT_TRUE(payload) << payload.error().Message();
  EXPECT_EQ(payload->Find("name")->AsString(), "Bash");
  EXPECT_TRUE(payload->Find("background")->AsBool());
  // Twenty digits exceed a signed 64-bit integer and the precision of a double, so this holds only
  // if the literal text is carried through.
  EXPECT_EQ(payload->Find("count")->NumberText(), "12345678901234567890");
  const std::string& detail = payload->Find("detail")->AsString();
  EXPECT_TRUE(detail.starts_with("xxxx"));
  const size_t mark = detail.find(kMarkPrefix);
  ASSERT_NE(mark, std::string::npos);
  EXPECT_EQ(detail.substr(mark), fmt::format("\u2026 [truncated {} bytes]", output.size() - mark));
}

TEST(FitTest, EscapedStringsStillFit) {
  // Every byte of this string takes six bytes of JSON.
  const std::string output(300000, '\x01');
  const auto e = Event("log", R"({"text":)" + Quoted(output) + "}");
  // The frame is about 1.7 million bytes too large, more than the string's 300000, so the first
  // guess is 0. The search then climbs from there to an upper end between 16,000 and 17,000 bytes,
  // found by dividing the excess by six.
  const Fitted f = Fit(100000, e);
  ASSERT_TRUE(f.cut);
  EXPECT_LE(f.after, 100000);
  EXPECT_GT(f.after, 100000 - 128);
}

TEST(FitTest, FirstStringReducedToTheMarkThenSecondCut) {
  const std::string a(3000, 'a'), b(2000, 'b');
  const auto e = Event("diff", R"({"a":)" + Quoted(a) + R"(,"b":)" + Quoted(b) + "}");
  // With a reduced to its mark, the 2000 bytes of b still exceed 1500, so a second pass has to cut
  // b.
  const Fitted f = Fit(1500, e);
  ASSERT_TRUE(f.cut);
  EXPECT_LE(f.after, 1500);
  auto payload = base::ParseJSON(f.event.payload.bytes);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->Find("a")->AsString(), "\u2026 [truncated 3000 bytes]");
  const std::string& cut_b = payload->Find("b")->AsString();
  EXPECT_TRUE(cut_b.starts_with("bbb"));
  EXPECT_NE(cut_b.find(kMarkPrefix), std::string::npos);
}

TEST(FitTest, MultiByteTextIsCutAtCharacterBoundaries) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "\u20ac";
  const auto e = Event("assistant", R"({"text":)" + Quoted(text) + "}");
  const Fitted f = Fit(10001, e);
  ASSERT_TRUE(f.cut);
  auto payload = base::ParseJSON(f.event.payload.bytes);
  ASSERT_TRUE(payload);
  const std::string& got = payload->Find("text")->AsString();
  const size_t mark = got.find(kMarkPrefix);
  ASSERT_NE(mark, std::string::npos);
  // Each character takes three bytes, so a kept length that is not a multiple of three would mean
  // a split one.
  EXPECT_EQ(mark % 3, 0u);
  EXPECT_EQ(got.substr(0, mark), text.substr(0, mark));
}

TEST(FitTest, EventsThatCannotBeCutAreReplaced) {
  // At 20 bytes these strings are below the 65-byte minimum for cutting, so Fit gives up on the
  // first pass.
  std::string many_short = "[";
  for (int i = 0; i < 5000; ++i) many_short += (i ? ",\"" : "\"") + std::string(20, 's') + "\"";
  many_short += "]";
  std::string numbers = "[";
  for (int i = 0; i < 5000; ++i) numbers += (i ? "," : "") + std::to_string(1000000 + i);
  numbers += "]";
  struct Case {
    std::string name;
    std::string payload;
  };
  const Case cases[] = {
      {"only short strings", R"({"items":)" + many_short + "}"},
      {"no strings at all", numbers},
      {"more long strings than passes", [] {
         std::string p = "[";
         // Sixteen passes leave 24 of the 40 strings whole, and their 4800 bytes alone are over
         // the limit of 2000.
         for (int i = 0; i < 40; ++i) p += (i ? ",\"" : "\"") + std::string(200, 'q') + "\"";
         return p + "]";
       }()},
  };
  for (const auto& c : cases) {
    const auto e = Event("plan", c.payload);
    const int64_t size = FrameSize(e);
    const Fitted f = Fit(2000, e);
    EXPECT_TRUE(f.replaced) << c.name;
    EXPECT_FALSE(f.cut) << c.name;
    EXPECT_EQ(f.before, size) << c.name;
    EXPECT_EQ(f.after, FrameSize(f.event)) << c.name;
    EXPECT_EQ(f.event.job_id, "job_a");
    EXPECT_EQ(f.event.seq, 42);
    EXPECT_EQ(f.event.type, "error");
    EXPECT_TRUE(f.event.at.IsZero());
    EXPECT_EQ(f.event.payload.bytes,
              fmt::format(R"({{"message":"a plan event of {} bytes was too large to send and was dropped"}})", size))
        << c.name;
    // The unset time is left out of the encoded event instead of being written as a zero time.
    EXPECT_EQ(base::ToJSON(f.event).value().find("\"at\""), std::string::npos);
  }
}

TEST(FitTest, UnencodableEventPassesThrough) {
  // The bare word makes the payload invalid JSON, so the frame can't be encoded, and its size of 0
  // is under any positive limit.
  const auto e = Event("log", R"({"text": oops)");
  EXPECT_EQ(FrameSize(e), 0);
  const Fitted f = Fit(10, e);
  EXPECT_FALSE(f.cut || f.replaced);
  EXPECT_EQ(f.before, 0);
  EXPECT_EQ(f.event, e);
}

}  // namespace
}  // namespace vorn::eventsize
