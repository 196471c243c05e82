/*
 * Pins the accepted names, the exact error text and the records of both formats, collected in
 * strings through a sink.
 */
#include "internal/logformat/logformat.h"

#include <gtest/gtest.h>

namespace vorn::logformat {
namespace {

TEST(LogFormat, AcceptsExactlyTextAndJSON) {
  EXPECT_TRUE(Validate("text"));
  EXPECT_TRUE(Validate("json"));
  // The match is exact: neither other case nor a trailing blank is forgiven.
  for (const char* bad : {"xml", "JSON", "", "text "}) {
    auto st = Validate(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().Message(), std::string("log format must be \"text\" or \"json\", not \"") + bad + "\"");
  }
}

TEST(LogFormat, WritesTheChosenFormatFromInfoOn) {
  std::string text, json;
  New("text", base::LogLevel::kInfo, [&](std::string_view r) { text += r; }).Info("hello", {{"k", "v"}});
  New("json", base::LogLevel::kInfo, [&](std::string_view r) { json += r; }).Info("hello", {{"k", "v"}});
  // Debug lies below the Info minimum, so this call must add nothing to json.
  New("json", base::LogLevel::kInfo, [&](std::string_view r) { json += r; }).Debug("quiet");
  EXPECT_NE(text.find("level=INFO msg=hello k=v\n"), std::string::npos) << text;
  // The searched text starts at the level, which leaves open what the record holds before it.
  EXPECT_NE(json.find(R"("level":"INFO","msg":"hello","k":"v"})"), std::string::npos) << json;
  EXPECT_EQ(json.find("quiet"), std::string::npos);
}

}  // namespace
}  // namespace vorn::logformat
