/*
 * Exercises the record tables end to end: structs are declared with VORN_RECORD, then written with
 * ToJSON and read back with FromJSON or FromJSONInto, and both the text and the members are
 * compared. The sample records come first, because the tests share them: Full writes every key,
 * Sparse drops empty ones, and the small ones each isolate one feature, such as renamed keys,
 * inlining or recursion. A type with its own JsonCodec shows that custom codecs fit into the same
 * tables.
 */
#include "internal/base/record.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <limits>

namespace vorn::recordtest {

using base::RawJSON;
using base::Time;

struct Item {
  std::string name;
  int n = 0;
  bool operator==(const Item&) const = default;
};
// A zero n is left out, so Item{"a", 0} is written as {"name":"a"}; many expected texts below
// depend on this.
VORN_RECORD(Item, ALWAYS(name), OMIT_EMPTY(n));

// Every supported member type, always written.
struct Full {
  std::string s;
  int64_t i = 0;
  uint64_t u = 0;
  int32_t small = 0;
  bool b = false;
  double d = 0;
  Time t;
  RawJSON raw;
  std::optional<std::string> opt;
  std::vector<Item> vec;
  // Has three states where vec has two: absent is written as null, present but empty as [], and
  // otherwise the elements.
  std::optional<std::vector<Item>> list;
  std::map<std::string, int> map;
  std::optional<std::map<std::string, Item>> omap;
  Item item;
  // Lets the round-trip test compare all members at once.
  bool operator==(const Full&) const = default;
};
VORN_RECORD(Full, ALWAYS(s), ALWAYS(i), ALWAYS(u), ALWAYS(small), ALWAYS(b), ALWAYS(d), ALWAYS(t), ALWAYS(raw),
            ALWAYS(opt), ALWAYS(vec), ALWAYS(list), ALWAYS(map), ALWAYS(omap), ALWAYS(item));

// The same members, each left out when empty.
struct Sparse {
  std::string s;
  int64_t i = 0;
  uint64_t u = 0;
  bool b = false;
  double d = 0;
  Time t;
  RawJSON raw;
  std::optional<std::string> opt;
  std::vector<Item> vec;
  std::optional<std::vector<Item>> list;
  std::map<std::string, int> map;
  // OMIT_EMPTY has no effect on this one, so "item" ends each expected Sparse text.
  Item item;
};
VORN_RECORD(Sparse, OMIT_EMPTY(s), OMIT_EMPTY(i), OMIT_EMPTY(u), OMIT_EMPTY(b), OMIT_EMPTY(d), OMIT_EMPTY(t),
            OMIT_EMPTY(raw), OMIT_EMPTY(opt), OMIT_EMPTY(vec), OMIT_EMPTY(list), OMIT_EMPTY(map),
            OMIT_EMPTY(item));

struct Envelope {
  std::string type;
  RawJSON data;
  bool operator==(const Envelope&) const = default;
};
VORN_RECORD(Envelope, ALWAYS(type), ALWAYS(data));

struct Keyword {
  std::string default_;
  std::string private_;
  std::string job_id;
};
// default and private are C++ keywords and cannot be member names, so the JSON keys are given
// separately.
VORN_RECORD(Keyword, ALWAYS_AS(default_, "default"), OMIT_EMPTY_AS(private_, "private"), ALWAYS(job_id));

struct Common {
  std::string id;
  int64_t seq = 0;
};
VORN_RECORD(Common, ALWAYS(id), OMIT_EMPTY(seq));

struct Derived {
  std::string kind;
  Common common;
  std::string note;
};
// The members of common appear between kind and note with no "common" key around them.
VORN_RECORD(Derived, ALWAYS(kind), INLINE(common), OMIT_EMPTY(note));

// "name" and "Name" are different fields: an exact match must win over a
// case-insensitive one.
struct TwoCases {
  std::string lower;
  std::string upper;
};
// lower is listed first, so it also receives a key such as "NAME" that equals neither key exactly.
VORN_RECORD(TwoCases, ALWAYS_AS(lower, "name"), ALWAYS_AS(upper, "Name"));

// Reaches Item through an array, a map and a nested record, so that error paths can be checked for
// each kind of step.
struct Nested {
  std::vector<Item> items;
  std::map<std::string, Item> by_name;
  Full full;
};
VORN_RECORD(Nested, ALWAYS(items), ALWAYS(by_name), ALWAYS(full));

struct NoFields {};
// With no fields the table holds just the sentinel, and the span length is 1 - 1 = 0.
VORN_RECORD(NoFields);

// A record that holds itself; the member pointer of `name` names a base
// class member.
struct Named {
  std::string name;
};
struct Tree : Named {
  std::vector<Tree> children;
  std::optional<std::vector<Tree>> more;
};
// &Tree::name has the type std::string Named::*, which does not mention Tree. That is why the
// field table passes the record type separately and casts the object to Tree before applying the
// pointer.
VORN_RECORD(Tree, ALWAYS(name), OMIT_EMPTY(children), OMIT_EMPTY(more));

// A type with a hand-written codec: a version "1.2" written as a string.
struct Version {
  int major = 0, minor = 0;
  bool operator==(const Version&) const = default;
};

struct Released {
  Version version;
  Version previous;
};
VORN_RECORD(Released, ALWAYS(version), OMIT_EMPTY(previous));

}  // namespace vorn::recordtest

// An explicit specialization has to be declared in the template's namespace or one that encloses
// it, so recordtest is closed before this and reopened after it. Released's table needs no change
// to use it: the generic member functions reach the codec through the member's type.
template <>
struct vorn::base::JsonCodec<vorn::recordtest::Version> {
  using V = vorn::recordtest::Version;
  static void Write(JsonWriter& w, const V& v) { w.String(fmt::format("{}.{}", v.major, v.minor)); }
  static Status Read(const JsonValue& j, V& v) {
    // IsString is tested before AsString is called. sscanf returns how many numbers it converted:
    // "3.4" gives 2 and passes, while "x" gives 0 and becomes the error.
    if (!j.IsString() || std::sscanf(j.AsString().c_str(), "%d.%d", &v.major, &v.minor) != 2) {
      return Failf("bad version");
    }
    return Ok();
  }
  // Decides what OMIT_EMPTY leaves out for this type: version 0.0 disappears there, but an ALWAYS
  // field would still write it as "0.0".
  static bool Empty(const V& v) { return v.major == 0 && v.minor == 0; }
};

namespace vorn::recordtest {
namespace {

using base::FromJSON;
using base::FromJSONInto;
using base::ToJSON;

TEST(Record, WritesEveryKeyInDeclaredOrder) {
  // A default Time is written as the first instant of year 1 and an unset RawJSON as null. Item
  // drops its zero n, which leaves only the name.
  EXPECT_EQ(ToJSON(Full{}),
            R"({"s":"","i":0,"u":0,"small":0,"b":false,"d":0,"t":"0001-01-01T00:00:00Z","raw":null,"opt":null,)"
            R"("vec":[],"list":null,"map":{},"omap":null,"item":{"name":""}})");
  EXPECT_EQ(ToJSON(Sparse{}), R"({"item":{"name":""}})");  // a nested record is never empty
}

TEST(Record, OmitEmptyLeavesOutOnlyEmptyValues) {
  struct Case {
    // Changes a single member of an otherwise empty Sparse, so exactly one key besides "item"
    // should appear.
    std::function<void(Sparse&)> set;
    std::string want;
  };
  const Case cases[] = {
      {[](Sparse& r) { r.s = "x"; }, R"("s":"x")"},
      {[](Sparse& r) { r.i = -1; }, R"("i":-1)"},
      {[](Sparse& r) { r.u = 1; }, R"("u":1)"},
      {[](Sparse& r) { r.b = true; }, R"("b":true)"},
      {[](Sparse& r) { r.d = 0.5; }, R"("d":0.5)"},
      {[](Sparse& r) { r.t = Time::FromUnixNano(0); }, R"("t":"1970-01-01T00:00:00Z")"},
      {[](Sparse& r) { r.raw.bytes = "[]"; }, R"("raw":[])"},
      // A present optional is written even when its value is empty.
      {[](Sparse& r) { r.opt = ""; }, R"("opt":"")"},
      {[](Sparse& r) { r.vec = {Item{"a", 0}}; }, R"("vec":[{"name":"a"}])"},
      {[](Sparse& r) { r.list.emplace(); }, R"("list":[])"},
      {[](Sparse& r) { r.map["k"] = 0; }, R"("map":{"k":0})"},
  };
  for (const auto& c : cases) {
    // A fresh record for each case keeps a value set by one from showing up in the next.
    Sparse r;
    c.set(r);
    // Setting i to -1, for instance, must give {"i":-1,"item":{"name":""}}; item comes last
    // because it is last in the table.
    EXPECT_EQ(ToJSON(r), "{" + c.want + R"(,"item":{"name":""}})") << c.want;
  }
}

TEST(Record, RoundTripsEveryMemberType) {
  Full f;
  f.s = "<tag> & \"quote\"\n";
  // The extremes of both 64-bit types show that integers do not pass through a double, which could
  // not hold the uint64 maximum.
  f.i = std::numeric_limits<int64_t>::min();
  f.u = std::numeric_limits<uint64_t>::max();
  f.small = -7;
  f.b = true;
  f.d = 0.1;
  f.t = *base::ParseRFC3339("2025-03-01T09:30:00.25+02:00");
  f.raw.bytes = R"({"k":[1,2]})";
  f.opt = "o";
  // The second element has n = 0, so its n is not written and comes back from the member's
  // default.
  f.vec = {{"a", 1}, {"b", 0}};
  f.list.emplace();
  // Inserted as z, a but written as a, z, because std::map iterates in key order.
  f.map = {{"z", 1}, {"a", 2}};
  f.omap = std::map<std::string, Item>{{"k", {"v", 3}}};
  f.item = {"i", 9};
  std::string text = ToJSON(f).value();
  EXPECT_EQ(text,
            R"({"s":"\u003ctag\u003e \u0026 \"quote\"\n","i":-9223372036854775808,"u":18446744073709551615,)"
            R"("small":-7,"b":true,"d":0.1,"t":"2025-03-01T09:30:00.25+02:00","raw":{"k":[1,2]},"opt":"o",)"
            R"("vec":[{"name":"a","n":1},{"name":"b"}],"list":[],"map":{"a":2,"z":1},"omap":{"k":{"name":"v","n":3}},)"
            R"("item":{"name":"i","n":9}})");
  auto back = FromJSON<Full>(text);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, f);
}

TEST(Record, ListsDistinguishNullFromEmpty) {
  // A null and a missing key end in the same state, an absent list, and both are written as null
  // because the field is ALWAYS.
  for (std::string text : {R"({"list":null})", R"({})"}) {
    auto r = FromJSON<Full>(text);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->list.has_value()) << text;
    EXPECT_NE(ToJSON(*r).value().find(R"("list":null)"), std::string::npos);
  }
  auto empty = FromJSON<Full>(R"({"list":[]})");
  ASSERT_TRUE(empty.has_value());
  ASSERT_TRUE(empty->list.has_value());
  EXPECT_TRUE(empty->list->empty());
  EXPECT_NE(ToJSON(*empty).value().find(R"("list":[])"), std::string::npos);
}

TEST(Record, RawValuesComeInByteForByte) {
  const std::string data = "{ \"a\" : [1,  2.50, \"x\\u0041 <\"],\n \"b\": null }";
  auto env = FromJSON<Envelope>(R"({"type":"hello","data":)" + data + "}");
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->data.bytes, data);
  EXPECT_EQ(ToJSON(*env), R"({"type":"hello","data":{"a":[1,2.50,"x\u0041 <"],"b":null}})");

  auto null_data = FromJSON<Envelope>(R"({"type":"x","data":null})");
  ASSERT_TRUE(null_data.has_value());
  // An explicit null is stored as the text null, whereas an unset RawJSON has no bytes; both are
  // written as null.
  EXPECT_EQ(null_data->data.bytes, "null");
  EXPECT_EQ(ToJSON(Envelope{"x", {}}), R"({"type":"x","data":null})");
}

TEST(Record, MatchesKeysExactlyThenIgnoringCase) {
  // The unknown key carries a nested value, so skipping it means passing over the whole object.
  auto k = FromJSON<Keyword>(R"({"DEFAULT":"d","Private":"p","Job_Id":"j","unknown":{"deep":[1]}})");
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(k->default_, "d");
  EXPECT_EQ(k->private_, "p");
  EXPECT_EQ(k->job_id, "j");
  EXPECT_EQ(ToJSON(*k), R"({"default":"d","private":"p","job_id":"j"})");

  // The order of the keys matters. If matching ignored case from the start, "Name" would go to
  // lower, "name" would then overwrite it, and upper would stay empty.
  auto two = FromJSON<TwoCases>(R"({"Name":"upper","name":"lower"})");
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->lower, "lower");
  EXPECT_EQ(two->upper, "upper");
  auto folded = FromJSON<TwoCases>(R"({"NAME":"x"})");
  EXPECT_EQ(folded->lower, "x");  // the first field that matches ignoring case
  EXPECT_EQ(folded->upper, "");
}

TEST(Record, InlineFieldsAreWrittenAndReadInPlace) {
  Derived d{"job", {"j1", 4}, "n"};
  EXPECT_EQ(ToJSON(d), R"({"kind":"job","id":"j1","seq":4,"note":"n"})");
  // "SEQ" shows that matching without regard to case also reaches inlined fields, and the keys may
  // come in any order.
  auto back = FromJSON<Derived>(R"({"note":"m","SEQ":5,"id":"j2"})");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->common.id, "j2");
  EXPECT_EQ(back->common.seq, 5);
  EXPECT_EQ(back->note, "m");
}

TEST(Record, WrongTypesFailNamingTheKeyPath) {
  struct Case {
    std::string in, want;
  };
  // A value of the wrong kind is reported by its kind alone, while a number that does not fit is
  // quoted too. 9223372036854775808 and 2147483648 are each one past the maximum of int64 and
  // int32. Array steps appear in the path as [1] and map keys as .k; a mismatch at the top level
  // has no path and names only the expected object.
  const Case cases[] = {
      {R"({"full":{"s":3}})", R"(json: cannot decode number into "full.s" (string))"},
      {R"({"full":{"i":"3"}})", R"(json: cannot decode string into "full.i" (int64))"},
      {R"({"full":{"i":1.5}})", R"(json: cannot decode number 1.5 into "full.i" (int64))"},
      {R"({"full":{"i":9223372036854775808}})",
       R"(json: cannot decode number 9223372036854775808 into "full.i" (int64))"},
      {R"({"full":{"u":-1}})", R"(json: cannot decode number -1 into "full.u" (uint64))"},
      {R"({"full":{"small":2147483648}})", R"(json: cannot decode number 2147483648 into "full.small" (int32))"},
      {R"({"full":{"b":"true"}})", R"(json: cannot decode string into "full.b" (bool))"},
      {R"({"full":{"d":1e999}})", R"(json: cannot decode number 1e999 into "full.d" (double))"},
      {R"({"full":{"t":"yesterday"}})", R"(json: cannot decode string "yesterday" into "full.t" (time))"},
      {R"({"full":{"t":0}})", R"(json: cannot decode number into "full.t" (time))"},
      {R"({"full":{"vec":{}}})", R"(json: cannot decode object into "full.vec" (array))"},
      {R"({"full":{"map":[]}})", R"(json: cannot decode array into "full.map" (object))"},
      {R"({"items":[{"name":"a"},{"name":"b","n":"x"}]})", R"(json: cannot decode string into "items[1].n" (int32))"},
      {R"({"by_name":{"k":{"n":true}}})", R"(json: cannot decode bool into "by_name.k.n" (int32))"},
      {R"({"items":"x"})", R"(json: cannot decode string into "items" (array))"},
      {R"([])", R"(json: cannot decode array into object)"},
      {R"({"items":[)", R"(json: unexpected end of input)"},
  };
  for (const auto& c : cases) {
    auto r = FromJSON<Nested>(c.in);
    // This must stop the test on failure, since error() may only be called on a result that holds
    // no value.
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Message(), c.want) << c.in;
  }
}

TEST(Record, DecodingKeepsWhatTheInputDoesNotSet) {
  // These starting values differ from the defaults, so a member that was kept can be told from one
  // that was reset.
  Full f;
  f.s = "keep";
  f.i = 5;
  f.b = true;
  f.opt = "was";
  f.list = std::vector<Item>{{"old", 1}};
  f.vec = {{"old", 1}};
  f.map = {{"old", 1}};
  f.t = Time::FromUnixNano(1);
  // null leaves scalars and times alone; it empties lists and maps and makes
  // an optional absent.
  auto st = FromJSONInto(R"({"s":null,"i":null,"b":null,"t":null,"opt":null,"list":null,"vec":null,"map":{"new":2}})",
                         f);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(f.s, "keep");
  EXPECT_EQ(f.i, 5);
  EXPECT_TRUE(f.b);
  EXPECT_EQ(f.t, Time::FromUnixNano(1));
  EXPECT_FALSE(f.opt.has_value());
  EXPECT_FALSE(f.list.has_value());
  EXPECT_TRUE(f.vec.empty());
  // An object is merged into the map already there: "new" is added and "old" survives, unlike the
  // list below.
  EXPECT_EQ(f.map, (std::map<std::string, int>{{"new", 2}, {"old", 1}}));

  // A list given again replaces the old elements rather than merging.
  f.vec = {{"a", 1}, {"b", 2}};
  ASSERT_TRUE(FromJSONInto(R"({"vec":[{"name":"c"}]})", f).has_value());
  // The 0 matters: had the old first element been reused, its n of 1 would show through, because
  // the input gives no n.
  EXPECT_EQ(f.vec, (std::vector<Item>{{"c", 0}}));
}

TEST(Record, ReadsOnlyTheFirstValue) {
  // Reading stops at the end of the first object, so neither the second object nor the junk after
  // it is an error.
  auto r = FromJSON<Item>(R"({"name":"a","n":1}{"name":"b"} junk)");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (Item{"a", 1}));
  auto later = FromJSON<Item>(R"({"name":"a","name":"b"})");
  EXPECT_EQ(later->name, "b");  // a repeated key: the last one wins
}

TEST(Record, IntegersStayExact) {
  // 9007199254740993 is 2^53 + 1, the first positive integer a double cannot hold; a detour
  // through one would give a number ending in 992.
  for (const char* text : {R"({"i":9007199254740993,"u":18446744073709551615})",
                           R"({"i":-9223372036854775808,"u":0})", R"({"i":9223372036854775807,"u":9007199254740993})"}) {
    auto f = FromJSON<Full>(text);
    ASSERT_TRUE(f.has_value()) << text;
    std::string out = ToJSON(*f).value();
    // substr strips the outer braces, leaving the "i" and "u" pairs. They can be searched for as
    // one run because i and u are neighbours in Full's table.
    EXPECT_NE(out.find(std::string(text).substr(1, std::string(text).size() - 2)), std::string::npos) << out;
  }
}

TEST(Record, TimesUseRFC3339InTheirOwnOffset) {
  struct Case {
    std::string text;
    int64_t unix_sec;
    int32_t nsec, offset;
  };
  // unix_sec counts in UTC whatever the offset. 09:30 at -05:30 is 15:00 UTC, so the last case
  // adds 19800 seconds to the base value and expects an offset of -19800.
  const Case cases[] = {
      {"0001-01-01T00:00:00Z", Time::kZeroUnix, 0, 0},
      {"2025-03-01T09:30:00Z", 1740821400, 0, 0},
      {"2025-03-01T09:30:00.25Z", 1740821400, 250000000, 0},
      {"2025-03-01T09:30:00.000000001-05:30", 1740821400 + 5 * 3600 + 1800, 1, -(5 * 3600 + 1800)},
  };
  for (const auto& c : cases) {
    Full f;
    ASSERT_TRUE(FromJSONInto(R"({"t":")" + c.text + R"("})", f).has_value()) << c.text;
    EXPECT_EQ(f.t.unix_sec, c.unix_sec) << c.text;
    EXPECT_EQ(f.t.nsec, c.nsec) << c.text;
    EXPECT_EQ(f.t.offset_sec, c.offset) << c.text;
    // The text must come back unchanged, so a fraction of .25 is not padded to nine digits and the
    // local offset is not turned into Z.
    EXPECT_NE(ToJSON(f).value().find(R"("t":")" + c.text + "\""), std::string::npos) << c.text;
  }
}

TEST(Record, IndentedOutput) {
  Nested n;
  n.items = {{"a", 1}};
  n.full.list.emplace();
  // The odd spacing inside the raw value shows that it is laid out again at its own depth. Empty
  // arrays and objects stay on one line.
  n.full.raw.bytes = R"({"x": [ ]})";
  std::string out = base::ToJSONIndent(n, "  ").value();
  EXPECT_EQ(out, R"({
  "items": [
    {
      "name": "a",
      "n": 1
    }
  ],
  "by_name": {},
  "full": {
    "s": "",
    "i": 0,
    "u": 0,
    "small": 0,
    "b": false,
    "d": 0,
    "t": "0001-01-01T00:00:00Z",
    "raw": {
      "x": []
    },
    "opt": null,
    "vec": [],
    "list": [],
    "map": {},
    "omap": null,
    "item": {
      "name": ""
    }
  }
})");
  auto back = FromJSON<Nested>(out);
  ASSERT_TRUE(back.has_value());
  // Only items is compared. Raw values are read byte for byte, so full.raw now holds the indented
  // text and would differ from the original.
  EXPECT_EQ(back->items, n.items);
}

TEST(Record, EmptyAndRecursiveRecords) {
  EXPECT_EQ(ToJSON(NoFields{}), "{}");
  // With an empty table every key is unknown, and unknown keys are not an error.
  EXPECT_TRUE(FromJSON<NoFields>(R"({"a":1})").has_value());

  // Holds the one form that writing can produce: empty children and absent more are left out, but
  // the present, empty "more" of a must be kept, so the output can equal the input.
  const std::string text = R"({"name":"root","children":[{"name":"a","more":[]},{"name":"b","children":[{"name":"c"}]}]})";
  auto t = FromJSON<Tree>(text);
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  // Stops the test before children[1] is indexed if the size is wrong.
  ASSERT_EQ(t->children.size(), 2u);
  EXPECT_EQ(t->children[1].children[0].name, "c");
  EXPECT_EQ(ToJSON(*t), text);
}

TEST(Record, HandWrittenCodecsTakePart) {
  // previous is 0.0, which the codec's Empty reports as empty, so the key is dropped.
  EXPECT_EQ(ToJSON(Released{{1, 2}, {}}), R"({"version":"1.2"})");
  EXPECT_EQ(ToJSON(Released{{1, 2}, {1, 1}}), R"({"version":"1.2","previous":"1.1"})");
  auto r = FromJSON<Released>(R"({"version":"3.4"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->version, (Version{3, 4}));
  // The codec's own message comes through as it is, without the key path that the built-in types
  // add.
  EXPECT_EQ(FromJSON<Released>(R"({"version":"x"})").error().Message(), "bad version");
}

}  // namespace
}  // namespace vorn::recordtest
