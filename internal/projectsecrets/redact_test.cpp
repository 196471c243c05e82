/*
 * Checks redaction of plain text, of JSON payloads and of text paired with a context. The two
 * tables pair an input with its exact expected output, and the JSON table also searches each
 * result for a leftover secret. The remaining tests cover the early returns taken when there is
 * nothing to redact.
 */
#include "internal/projectsecrets/redact.h"

#include <gtest/gtest.h>

namespace vorn::projectsecrets {
namespace {

// In "abc abcde" the longer value "abcdef" fits nowhere, so "abc" matches twice and the trailing
// "de" stays. The "DACTED" row would come out differently if the inserted mark were scanned again.
TEST(Redact, Table) {
  struct Case {
    const char* what;
    Values values;
    std::string text;
    std::string want;
  } cases[] = {
      {"longest first", {{"A", "abc"}, {"B", "abcdef"}}, "xabcdefx", "x[REDACTED]x"},
      {"shorter one alone", {{"A", "abc"}, {"B", "abcdef"}}, "abc abcde", "[REDACTED] [REDACTED]de"},
      {"every occurrence", {{"A", "s3"}}, "s3s3 s3", "[REDACTED][REDACTED] [REDACTED]"},
      {"empty value ignored", {{"A", ""}, {"B", "tok"}}, "a tok", "a [REDACTED]"},
      {"only empty values", {{"A", ""}}, "text", "text"},
      {"no values", {}, "text", "text"},
      {"mark not redacted again", {{"A", "secret"}, {"B", "DACTED"}}, "secret", "[REDACTED]"},
      {"binary bytes", {{"A", std::string("\xff\x01", 2)}}, std::string("a\xff\x01z", 4), "a[REDACTED]z"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.text, c.values), c.want) << c.what;
}

TEST(RedactJSON, Table) {
  const Values values = {{"SHORT", "abc"}, {"LONG", "abcdef"}};
  struct Case {
    const char* what;
    std::string in;
    std::string want;
  } cases[] = {
      {"nested array inside an object", R"({"b":[1,{"t":"xabcdefx"}],"a":"abc"})",
       R"({"a":"[REDACTED]","b":[1,{"t":"x[REDACTED]x"}]})"},
      {"key equal to a secret is left alone", R"({"abc":"abc"})", R"({"abc":"[REDACTED]"})"},
      {"20-digit integer keeps its digits", R"({"n":12345678901234567890123,"s":"abc"})",
       R"({"n":12345678901234567890123,"s":"[REDACTED]"})"},
      {"numbers, booleans, null kept", R"([1.50,-0,1e400,true,null,"abc"])", R"([1.50,-0,1e400,true,null,"[REDACTED]"])"},
      {"escaped secret is found", R"(["a\u0062c"])", R"(["[REDACTED]"])"},
      {"canonical escaping", R"({"t":"<&>"})", R"({"t":"\u003c\u0026\u003e"})"},
      {"invalid UTF-8 in a string", "[\"abc\xff\"]", "[\"[REDACTED]\uFFFD\"]"},
      {"trailing data dropped", R"({"a":"x"} abcdef)", R"({"a":"x"})"},
      {"not JSON", "token abcdef here", "token [REDACTED] here"},
      {"truncated JSON", R"({"a":"abcdef)", R"({"a":"[REDACTED])"},
      {"empty input", "", ""},
  };
  for (const auto& c : cases) {
    std::string got = RedactJSON(c.in, values);
    EXPECT_EQ(got, c.want) << c.what;
    // This row rightly keeps "abc" as an object key, so the search for leftovers would fail on it.
    if (std::string_view(c.what).starts_with("key equal")) continue;
    EXPECT_EQ(got.find("abc"), std::string::npos) << c.what << ": " << got;
  }
}

TEST(RedactJSON, NoValuesReturnsBytesUnchanged) {
  // The spaces, the key order and the bare "<" would each change in a re-encoding, so equality
  // shows that none took place.
  EXPECT_EQ(RedactJSON(R"({ "b" : 1, "a":"<" })", {}), R"({ "b" : 1, "a":"<" })");
}

TEST(RedactOutput, UsesTheContextsSecrets) {
  auto ctx = WithValues(base::Background(), {{"TOKEN", "hunter2"}});
  EXPECT_EQ(RedactOutput(ctx, "pw hunter2"), "pw [REDACTED]");
  // The background context carries no secrets, so the same text passes through.
  EXPECT_EQ(RedactOutput(base::Background(), "pw hunter2"), "pw hunter2");
}

}  // namespace
}  // namespace vorn::projectsecrets
