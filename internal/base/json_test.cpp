/*
 * Pins the exact text that JSON parsing, writing and re-encoding produce, and the exact messages
 * they fail with. Most tests walk a table of inputs and wanted results and print the input when a
 * row fails. Parser cases go through the Reencoded helper, so they check decoding and the writer's
 * escaping in one pass, while the writer tests drive JsonWriter or AppendJSONString directly. Two
 * small records near the end carry numbers through the generic record codec into ToJSON. Tests
 * share no mutable state and can run in any order.
 */
#include "internal/base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "internal/base/record.h"

namespace vorn::base {
namespace {

// Folds a failure into the returned text, so a row that unexpectedly fails shows its message in
// the comparison instead of dereferencing an empty result. Default options apply: compact output,
// members in input order, duplicates kept.
std::string Reencoded(std::string_view text) {
  auto r = ReencodeJSON(text);
  return r ? *r : "ERROR " + r.error().Message();
}

TEST(ParseJSON, ReadsTheFirstValueAndReencodesIt) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {" { \"a\" : [ 1 , true , null ] , \"b\" : { } } ", R"({"a":[1,true,null],"b":{}})"},
      {"[]", "[]"},
      // Numbers keep their literal text.
      {"[1.50, -0, 1E+2, 0.000001, 12345678901234567890123]", "[1.50,-0,1E+2,0.000001,12345678901234567890123]"},
      // Key order and duplicate keys are kept.
      {R"({"z":1,"a":2,"z":3})", R"({"z":1,"a":2,"z":3})"},
      // Escapes decode; the writer's own escaping applies on the way out.
      {R"(["\"\\\/\b\f\n\r\t", "\u00e9\u0041", "<&>"])", R"(["\"\\/\b\f\n\r\t","éA","\u003c\u0026\u003e"])"},
      // Surrogate pairs join; lone surrogates read as U+FFFD.
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {R"("\ud83dx")", "\"\xEF\xBF\xBDx\""},
      {R"("\ude00\ud83d")", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {R"("\ud83d\u0041")", "\"\xEF\xBF\xBD" "A\""},
      // Invalid UTF-8 inside strings reads as U+FFFD, one per bad byte.
      {"\"a\xFF\xC0\xAF" "b\"", "\"a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "b\""},
      // Only the first value counts.
      {"{} trailing garbage", "{}"},
      {"123abc", "123"},
      {"truex", "true"},
      {"01", "0"},
      {"[1]]", "[1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Reencoded(c.in), c.want) << c.in;
}

TEST(ParseJSON, RejectsInvalidInput) {
  struct Case {
    std::string in, want;
  };
  // Offsets are zero-based byte positions of the first byte that cannot continue the value: in
  // [1,] the bracket is byte 3. Input that merely stops early gets the other message, without an
  // offset, which is why tru and nul1 differ. A number may end before a stray letter, but once a
  // minus sign or decimal point is read a digit has to follow. Control and non-ASCII bytes appear
  // in messages as \x escapes.
  const Case cases[] = {
      {"", "json: unexpected end of input"},
      {"   ", "json: unexpected end of input"},
      {"{", "json: unexpected end of input"},
      {R"({"a":1)", "json: unexpected end of input"},
      {R"("abc)", "json: unexpected end of input"},
      {"[1,]", "json: invalid character ']' at offset 3"},
      {R"({"a":1,})", "json: invalid character '}' at offset 7"},
      {"{'a':1}", "json: invalid character '\\'' at offset 1"},
      {R"({"a" 1})", "json: invalid character '1' at offset 5"},
      {"[1 2]", "json: invalid character '2' at offset 3"},
      {R"("\x")", "json: invalid character 'x' at offset 2"},
      {R"("\u12g4")", "json: invalid character 'g' at offset 5"},
      {"\"a\x01\"", "json: invalid character '\\x01' at offset 2"},
      {"tru", "json: unexpected end of input"},
      {"nul1", "json: invalid character '1' at offset 3"},
      {"-", "json: unexpected end of input"},
      {"1.", "json: unexpected end of input"},
      {"1.e5", "json: invalid character 'e' at offset 2"},
      {"-x", "json: invalid character 'x' at offset 1"},
      {"+1", "json: invalid character '+' at offset 0"},
      {"\xEF\xBB\xBF{}", "json: invalid character '\\xef' at offset 0"},
  };
  for (const auto& c : cases) {
    auto r = ParseJSON(c.in);
    // ASSERT rather than EXPECT, because the next line reads error(), which needs a failed result.
    // It leaves the whole test, so later rows do not run.
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Message(), c.want) << c.in;
  }
}

TEST(ParseJSON, LimitsNestingWithoutExhaustingTheStack) {
  // Builds n arrays one inside another, so n is exactly the nesting depth.
  auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  auto ok = ParseJSON(nested(kJsonMaxDepth));
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  // Writing recurses per level as well, so the deepest accepted value has to survive the way out
  // too.
  EXPECT_EQ(Reencoded(nested(kJsonMaxDepth)), nested(kJsonMaxDepth));

  auto deep = ParseJSON(nested(kJsonMaxDepth + 1));
  ASSERT_FALSE(deep.has_value());
  // The allowed 1000 brackets occupy offsets 0 to 999, so the first one too many sits at offset
  // 1000.
  EXPECT_EQ(deep.error().Message(), "json: nesting deeper than 1000 levels at offset 1000");
  EXPECT_FALSE(ParseJSON(std::string(1000000, '[')).has_value());
  EXPECT_FALSE(ParseJSON(std::string(1000000, '{')).has_value());
}

TEST(ParseJSON, KeepsEachValuesTextAndOwnsIt) {
  JsonValue v;
  {
    std::string text = R"( { "a" : [1, 2 ] , "s":"x\u0041" } tail)";
    auto r = ParseJSON(text);
    ASSERT_TRUE(r.has_value());
    // The copy outlives both r and text, which end with this block. Its nested values hold views,
    // so the copy has to keep the parsed text alive for the checks below.
    v = *r;
    text.assign(text.size(), '#');  // the parsed value must not view the caller's buffer
  }
  // Blanks around the value and the tail are not part of its text, but blanks inside it are.
  EXPECT_EQ(v.Raw(), R"({ "a" : [1, 2 ] , "s":"x\u0041" })");
  ASSERT_NE(v.Find("a"), nullptr);
  EXPECT_EQ(v.Find("a")->Raw(), "[1, 2 ]");
  EXPECT_EQ(v.Find("a")->items()[1].Raw(), "2");
  EXPECT_EQ(v.Find("s")->Raw(), R"("x\u0041")");
  EXPECT_EQ(v.Find("s")->AsString(), "xA");
}

TEST(JsonValue, FindTakesTheLastMatchingMember) {
  auto v = ParseJSON(R"({"a":1,"A":2,"a":3,"B":4})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->Find("a")->Raw(), "3");
  EXPECT_EQ(v->Find("b"), nullptr);
  EXPECT_EQ(v->FindFold("b")->Raw(), "4");
  // Folding does not prefer an exact match: the later "a":3 wins over "A":2.
  EXPECT_EQ(v->FindFold("A")->Raw(), "3");
  EXPECT_EQ(ParseJSON("[1]")->Find("a"), nullptr);
}

TEST(JsonValue, ConvertsNumbersExactly) {
  // Dereferences without checking, so each text passed here has to be valid JSON.
  auto num = [](std::string_view text) { return *ParseJSON(text); };
  struct IntCase {
    std::string text;
    std::optional<int64_t> i64;
    std::optional<uint64_t> u64;
  };
  // An absent expectation means the conversion has to fail. 9007199254740993 is 2^53 + 1, which a
  // detour through double would round to an even neighbour. The rows around 2^63 and 2^64 sit on
  // either side of each type's limit. A minus sign rules out the unsigned type even for -0, and
  // 1.0 and 1e3 are refused although their values are whole.
  const IntCase ints[] = {
      {"9007199254740993", 9007199254740993, 9007199254740993u},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), std::nullopt},
      {"9223372036854775807", std::numeric_limits<int64_t>::max(), 9223372036854775807u},
      {"9223372036854775808", std::nullopt, 9223372036854775808u},
      {"18446744073709551615", std::nullopt, std::numeric_limits<uint64_t>::max()},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"-0", 0, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"\"1\"", std::nullopt, std::nullopt},
  };
  for (const auto& c : ints) {
    auto i = num(c.text).AsInt64();
    auto u = num(c.text).AsUint64();
    EXPECT_EQ(i.has_value() ? std::optional(*i) : std::nullopt, c.i64) << c.text;
    EXPECT_EQ(u.has_value() ? std::optional(*u) : std::nullopt, c.u64) << c.text;
  }
  EXPECT_EQ(num("1.0").AsInt64().error().Message(), "json: cannot decode number 1.0 into int64");

  EXPECT_EQ(*num("1.5e3").AsDouble(), 1500.0);
  EXPECT_EQ(*num("-2").AsDouble(), -2.0);
  EXPECT_EQ(*num("1e-400").AsDouble(), 0.0);  // underflow rounds to zero
  // Negative zero compares equal to 0.0, so only the sign bit shows that the sign survived
  // underflow.
  EXPECT_TRUE(std::signbit(*num("-1e-400").AsDouble()));
  EXPECT_FALSE(num("1e400").AsDouble().has_value());
  EXPECT_FALSE(num("-1e400").AsDouble().has_value());
  // The value is 1e309, above the largest double of about 1.8e308, so it fails instead of becoming
  // infinity.
  EXPECT_FALSE(num("0.001e312").AsDouble().has_value());
  // Digits and exponent count together: this is 1e-337, too small for even a subnormal, while the
  // next line's 1e-317 still fits.
  EXPECT_EQ(*num("0.0000001e-330").AsDouble(), 0.0);
  EXPECT_EQ(*num("0.0000001e-310").AsDouble(), 1e-317);  // subnormal, still representable
}

TEST(JsonWriter, EscapesStrings) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"\"\\/", R"("\"\\/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9|\xE2\x80\xAA", "\"\\u2028|\\u2029|\xE2\x80\xAA\""},
      {"é😀", "\"é😀\""},
      // Invalid UTF-8: one \ufffd per byte that does not start a valid sequence.
      {"a\xFF" "b", R"("a\ufffdb")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},       // encoded surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {"\xF0\x9F\x98", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JsonWriter, WritesDoublesInShortestForm) {
  struct Case {
    double in;
    std::string want;
  };
  // The rows bracket both switches to exponent form, 1e20 against 1e21 and 1e-6 against 1e-7, and
  // end with the smallest subnormal and the largest finite double.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-1.5e-10, "-1.5e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    w.Double(c.in);
    EXPECT_EQ(w.Take().value(), c.want) << c.in;
  }
}

TEST(JsonWriter, NumbersWithoutAJSONFormFailTheWholeValue) {
  struct Case {
    double in;
    std::string want;
  };
  // The sign of a NaN is dropped from the message, while that of an infinity is kept.
  const Case cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {-std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Deep inside a value, and followed by more: the first failure wins and
    // no text is handed out.
    JsonWriter w("  ");
    w.BeginObject();
    w.Key("a");
    w.BeginArray();
    w.Double(1.5);
    w.Double(c.in);
    // A second failure of a different kind: in the NaN and +Inf rows, a writer that kept the
    // latest error would report -Inf.
    w.Double(-std::numeric_limits<double>::infinity());
    w.EndArray();
    w.EndObject();
    EXPECT_FALSE(w.status());
    auto text = w.Take();
    // The streamed text is evaluated only when the assertion fails, that is, when a text does
    // exist.
    ASSERT_FALSE(text) << *text;
    EXPECT_EQ(text.error().Message(), c.want);
  }
}

// Every way a number reaches a record's text: member, list, map, optional,
// nested record; compact and indented.
struct Sample {
  double ratio = 0;
  std::vector<double> list;
  std::map<std::string, float> by_name;
  std::optional<double> maybe;
};
// ratio is written even when 0, while the other three vanish when empty or absent, which the
// expected text of the last ToJSON check relies on.
VORN_RECORD(Sample, ALWAYS(ratio), OMIT_EMPTY(list), OMIT_EMPTY(by_name), OMIT_EMPTY(maybe));
struct Outer {
  std::string name;
  Sample inner;
};
VORN_RECORD(Outer, ALWAYS(name), ALWAYS(inner));

TEST(ToJSON, RefusesARecordHoldingANumberWithoutAJSONForm) {
  const double nan = std::nan("");
  // Each row spoils one place and leaves the rest encodable, so a failure can only come from the
  // path the row is named after. The map row also takes the float codec, which widens to double
  // before writing.
  const Outer cases[] = {
      {"member", {.ratio = nan}},
      {"list", {.list = {1, nan}}},
      {"map", {.by_name = {{"x", std::numeric_limits<float>::infinity()}}}},
      {"optional", {.maybe = nan}},
  };
  for (const Outer& c : cases) {
    SCOPED_TRACE(c.name);
    auto compact = ToJSON(c);
    ASSERT_FALSE(compact) << *compact;
    EXPECT_TRUE(compact.error().Message().starts_with("json: unsupported value: ")) << compact.error().Message();
    EXPECT_FALSE(ToJSONIndent(c, "  "));
  }
  EXPECT_EQ(ToJSON(Outer{"fine", {.ratio = 0.5, .maybe = 2}}).value(),
            R"({"name":"fine","inner":{"ratio":0.5,"maybe":2}})");
}

TEST(JsonWriter, IndentsLikeMarshalIndent) {
  JsonWriter w("  ");
  w.BeginObject();
  w.Key("a");
  w.Int(-1);
  w.Key("list");
  w.BeginArray();
  // The largest uint64_t, 2^64 - 1, which would not survive a signed or double conversion.
  w.Uint(18446744073709551615u);
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.EndArray();
  w.Key("raw");
  // Raw text is laid out again from the depth it is written at, so x lands at four spaces, while
  // the double blank inside the string stays.
  w.Raw(R"({"x":[1,{"y" : "a  b"}],"e":{}})");
  w.Key("n");
  w.Null();
  w.EndObject();
  EXPECT_EQ(w.Take().value(), R"({
  "a": -1,
  "list": [
    18446744073709551615,
    {},
    []
  ],
  "raw": {
    "x": [
      1,
      {
        "y": "a  b"
      }
    ],
    "e": {}
  },
  "n": null
})");
}

TEST(JsonWriter, RawIsCopiedWithoutTheBlanksBetweenTokens) {
  struct Case {
    std::string raw, want;
  };
  const Case cases[] = {
      {R"({"a":1})", R"({"a":1})"},
      {"{ \"a b\" :\n [1,\t2] ,\r\n\"c\":\"x\\\" y\" }", R"({"a b":[1,2],"c":"x\" y"})"},
      // Strings inside raw values are not re-escaped.
      {R"(["<&>","\u003c"])", R"(["<&>","\u003c"])"},
      {"", "null"},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    // The enclosing array makes the raw value an element, so the empty row has to give [null]
    // rather than [].
    w.BeginArray();
    w.Raw(c.raw);
    w.EndArray();
    EXPECT_EQ(w.Take().value(), "[" + c.want + "]") << c.raw;
  }
}

TEST(ReencodeJSON, SortsKeysAndMapsStrings) {
  ReencodeOptions o;
  o.sort_keys = true;
  o.map_string = [](std::string_view s) { return s == "secret" ? std::string("[REDACTED]") : std::string(s); };
  auto r = ReencodeJSON(R"({"b":["secret",2.50],"a":{"y":"secret","x":"<"},"b":"secret"} rest)", o);
  ASSERT_TRUE(r.has_value());
  // Duplicate keys keep the last; keys themselves are never mapped.
  EXPECT_EQ(*r, R"({"a":{"x":"\u003c","y":"[REDACTED]"},"b":"[REDACTED]"})");

  EXPECT_FALSE(ReencodeJSON("{").has_value());
  EXPECT_EQ(*IndentJSON(R"({"a":[1],"b":{}})", "\t"), "{\n\t\"a\": [\n\t\t1\n\t],\n\t\"b\": {}\n}");
}

}  // namespace
}  // namespace vorn::base
