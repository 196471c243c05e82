// JSON values, the writer, and the codecs that map C++ values to JSON.
//
// Encoding follows the wire rules every record shares: keys in declared
// order, `<` `>` `&` U+2028 U+2029 escaped, invalid UTF-8 written as \ufffd,
// 64-bit integers exact, doubles in their shortest round-trip text, times in
// RFC 3339. A value JSON cannot express (NaN, an infinity) fails the whole
// encoding: ToJSON returns the error and no text, so nothing half-right is
// ever sent or written. Decoding reads the first JSON value of the input and ignores what
// follows, ignores unknown keys, matches keys exactly first and then ignoring
// ASCII case, and fails on a value of the wrong JSON type. A JSON null leaves
// a string, number, bool, time or record unchanged, empties a list or map and
// makes an optional absent. Nothing here throws.
//
// A C++ type gets its JSON form from JsonCodec<T>. Records declared with
// VORN_RECORD (record.h) get theirs generically; other types specialise
//   template <> struct vorn::base::JsonCodec<T> {
//     static void Write(JsonWriter&, const T&);
//     static Status Read(const JsonValue&, T&);
//     static bool Empty(const T&);   // what OMIT_EMPTY leaves out
//   };
#pragma once

#include <cstdint>
#include <concepts>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace vorn::base {

// An already encoded JSON value, carried unchanged. Decoding stores the exact
// bytes of the value (whitespace inside it included). Encoding writes the
// bytes back with only the blanks between tokens removed, so that compact
// output stays on one line (JSON Lines files depend on it); strings and
// numbers inside are kept byte for byte. Indented output re-indents the value
// like the rest of the document. Empty bytes are written as null.
struct RawJSON {
  std::string bytes;
  bool operator==(const RawJSON&) const = default;
};

struct JsonMember;
namespace json_detail {
class Emitter;
}  // namespace json_detail

// A parsed JSON value. Every value keeps the exact text it was parsed from
// (Raw()); numbers are kept as text and converted on demand, so 64-bit
// integers stay exact. Object members keep their input order (duplicates
// included).
class JsonValue {
 public:
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  bool IsBool() const { return kind_ == Kind::kBool; }
  bool IsNumber() const { return kind_ == Kind::kNumber; }
  bool IsString() const { return kind_ == Kind::kString; }
  bool IsArray() const { return kind_ == Kind::kArray; }
  bool IsObject() const { return kind_ == Kind::kObject; }

  // false unless a JSON true.
  bool AsBool() const { return kind_ == Kind::kBool && bool_; }
  // The decoded string; empty for values that are not strings.
  const std::string& AsString() const { return str_; }
  // A number's literal text ("-12", "1.5e3"); empty for other kinds.
  std::string_view NumberText() const { return kind_ == Kind::kNumber ? raw_ : std::string_view(); }
  // A number converted exactly; fails for other kinds, fractions, exponents
  // and values out of range.
  Result<int64_t> AsInt64() const;
  Result<uint64_t> AsUint64() const;
  Result<double> AsDouble() const;

  // Array elements (empty for other kinds).
  const std::vector<JsonValue>& items() const { return items_; }
  // Object members in input order (empty for other kinds).
  const std::vector<JsonMember>& members() const { return members_; }
  // The last member whose key equals key; nullptr when none or not an object.
  const JsonValue* Find(std::string_view key) const;
  // As Find, but keys are compared ignoring ASCII case.
  const JsonValue* FindFold(std::string_view key) const;

  // The exact input text of this value.
  std::string_view Raw() const { return raw_; }
  // A short name of the kind for messages: "null", "bool", "number",
  // "string", "array", "object".
  std::string_view KindName() const;

 private:
  friend class JsonParser;

  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  std::string_view raw_;
  // Keeps the parsed text alive when this value owns it (ParseJSON).
  std::shared_ptr<const std::string> keep_;
  std::string str_;
  std::vector<JsonValue> items_;
  std::vector<JsonMember> members_;
};

struct JsonMember {
  std::string key;
  JsonValue value;
};

// Parses the first JSON value of text; anything after it is ignored. The
// result owns a copy of the text. Errors read "json: unexpected end of input"
// or "json: invalid character 'x' at offset 12". Nesting deeper than
// kJsonMaxDepth is refused: decoding, re-encoding and destroying a value
// recurse once per level, and no record of ours nests anywhere near this deep,
// so the limit keeps hostile input well inside any thread's stack.
inline constexpr int kJsonMaxDepth = 1000;
Result<JsonValue> ParseJSON(std::string_view text);

// Streaming JSON output. Compact by default; with a non-empty indent the
// output is laid out like Go's MarshalIndent (one member or element per line,
// "key": value, empty {} and [] on one line, no final newline).
//
// Calls must form one well-nested value: Key only directly inside an object
// and before each member's value. A value that has no JSON form fails the
// writer: the first such failure is kept, later calls still go through (so
// codecs need not check after each call), and Take() returns the failure
// instead of the text.
class JsonWriter {
 public:
  JsonWriter() = default;
  explicit JsonWriter(std::string indent) : indent_(std::move(indent)) {}

  void BeginObject();
  void EndObject();
  void Key(std::string_view key);
  void BeginArray();
  void EndArray();
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  // Shortest round-trip text; exponent form below 1e-6 and from 1e21 on
  // ("1e-7", "1e+21"). NaN and infinities have no JSON form: they fail the
  // writer with "json: unsupported value: NaN" ("+Inf", "-Inf").
  void Double(double v);
  void Bool(bool v);
  void Null();
  // An already encoded value (see RawJSON); empty text is written as null.
  void Raw(std::string_view json);
  // A parsed value: strings re-escaped, numbers as their literal text.
  void Value(const JsonValue& v);

  // Ok, or the first value that could not be written.
  const Status& status() const { return status_; }
  // The text written, or the first failure.
  Result<std::string> Take();

 private:
  friend class json_detail::Emitter;
  struct Level {
    bool object = false;
    int count = 0;
  };
  void BeforeValue();
  void Newline(size_t depth);
  void RawIndented(std::string_view json);

  std::string indent_;
  std::string out_;
  std::vector<Level> stack_;
  Status status_;
};

// Appends s as a quoted JSON string with the escaping rules above.
void AppendJSONString(std::string& out, std::string_view s);

// The codec of a C++ type; see the comment at the top of this file.
template <class T>
struct JsonCodec;

template <class T>
void EncodeValue(JsonWriter& w, const T& v) {
  JsonCodec<T>::Write(w, v);
}

template <class T>
Status DecodeValue(const JsonValue& j, T& v) {
  return JsonCodec<T>::Read(j, v);
}

// What OMIT_EMPTY leaves out: "", 0, false, empty list or map, absent
// optional, zero time, empty raw JSON. Types whose codec has no Empty are
// never empty (nested records are always written).
template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (requires { { JsonCodec<T>::Empty(v) } -> std::convertible_to<bool>; }) {
    return JsonCodec<T>::Empty(v);
  } else {
    return false;
  }
}

// The compact JSON text of v, or why v has none.
template <class T>
Result<std::string> ToJSON(const T& v) {
  JsonWriter w;
  EncodeValue(w, v);
  return w.Take();
}

// As ToJSON, laid out with indent (see JsonWriter).
template <class T>
Result<std::string> ToJSONIndent(const T& v, std::string indent) {
  JsonWriter w(std::move(indent));
  EncodeValue(w, v);
  return w.Take();
}

namespace json_detail {
// Parses without copying text; the values view into it.
Result<JsonValue> ParseBorrowed(std::string_view text);
}  // namespace json_detail

// Decodes the first JSON value of text into v, keeping members the input does
// not mention.
template <class T>
Status FromJSONInto(std::string_view text, T& v) {
  auto parsed = json_detail::ParseBorrowed(text);
  if (!parsed) return Fail(parsed.error());
  return DecodeValue(*parsed, v);
}

template <class T>
Result<T> FromJSON(std::string_view text) {
  T v{};
  if (auto st = FromJSONInto(text, v); !st) return Fail(st.error());
  return v;
}

// Re-encoding of arbitrary JSON text through the parsed form: strings are
// re-escaped with the rules above, numbers keep their literal text, and
// anything after the first value is dropped.
struct ReencodeOptions {
  // Non-empty: indented output (see JsonWriter).
  std::string indent;
  // Object members in ascending byte order of their keys; of duplicate keys
  // the last one is kept (as a decoded map would).
  bool sort_keys = false;
  // When set, every string value (not object keys) is replaced by its result.
  std::function<std::string(std::string_view)> map_string;
};
Result<std::string> ReencodeJSON(std::string_view text, const ReencodeOptions& options = {});
// ReencodeJSON with the given indent.
Result<std::string> IndentJSON(std::string_view text, std::string_view indent);

// ---------------------------------------------------------------------------
// Decode errors and the built-in codecs.

namespace json_detail {

// Where and why a value could not be decoded; carried as the error's detail
// so that enclosing records can put their key in front of the path.
struct DecodeErrorInfo {
  std::string got;   // "string", "number 1.5", `string "x"`
  std::string want;  // "int64", "object", "time"
  std::string path;  // "items[2].seq"; empty at the top
};
Error DecodeError(DecodeErrorInfo info);
// A value of the wrong kind for want.
Error TypeError(const JsonValue& got, std::string_view want);
// The same error with key (or [index]) put in front of its path. Errors
// without DecodeErrorInfo are returned unchanged.
Error AtKey(const Error& err, std::string_view key);
Error AtIndex(const Error& err, size_t index);

// The length of the valid UTF-8 sequence starting at s[i] (1 to 4), or 0
// when the bytes there are not one (overlong forms, surrogates and values
// past U+10FFFF included).
size_t UTF8SequenceLength(std::string_view s, size_t i);
bool EqualFoldASCII(std::string_view a, std::string_view b);

Status ReadInteger(const JsonValue& j, int64_t min, uint64_t max, bool is_signed, std::string_view want,
                   int64_t& s, uint64_t& u);
Status ReadDouble(const JsonValue& j, double& out, std::string_view want);

template <class T>
constexpr std::string_view IntName() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "int8";
    else if constexpr (sizeof(T) == 2) return "int16";
    else if constexpr (sizeof(T) == 4) return "int32";
    else return "int64";
  } else {
    if constexpr (sizeof(T) == 1) return "uint8";
    else if constexpr (sizeof(T) == 2) return "uint16";
    else if constexpr (sizeof(T) == 4) return "uint32";
    else return "uint64";
  }
}

template <class T>
constexpr bool kIsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                            !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
                            !std::is_same_v<T, char32_t> && !std::is_same_v<T, wchar_t>;

}  // namespace json_detail

template <>
struct JsonCodec<std::string> {
  static void Write(JsonWriter& w, const std::string& v) { w.String(v); }
  static Status Read(const JsonValue& j, std::string& v) {
    if (j.IsNull()) return Ok();
    if (!j.IsString()) return Fail(json_detail::TypeError(j, "string"));
    v = j.AsString();
    return Ok();
  }
  static bool Empty(const std::string& v) { return v.empty(); }
};

template <>
struct JsonCodec<bool> {
  static void Write(JsonWriter& w, bool v) { w.Bool(v); }
  static Status Read(const JsonValue& j, bool& v) {
    if (j.IsNull()) return Ok();
    if (!j.IsBool()) return Fail(json_detail::TypeError(j, "bool"));
    v = j.AsBool();
    return Ok();
  }
  static bool Empty(bool v) { return !v; }
};

template <class T>
  requires json_detail::kIsInteger<T>
struct JsonCodec<T> {
  static void Write(JsonWriter& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(static_cast<int64_t>(v));
    } else {
      w.Uint(static_cast<uint64_t>(v));
    }
  }
  static Status Read(const JsonValue& j, T& v) {
    int64_t s = 0;
    uint64_t u = 0;
    auto st = json_detail::ReadInteger(j, static_cast<int64_t>(std::numeric_limits<T>::min()),
                                       static_cast<uint64_t>(std::numeric_limits<T>::max()),
                                       std::is_signed_v<T>, json_detail::IntName<T>(), s, u);
    if (!st) return st;
    if (!j.IsNull()) v = std::is_signed_v<T> ? static_cast<T>(s) : static_cast<T>(u);
    return Ok();
  }
  static bool Empty(T v) { return v == 0; }
};

template <class T>
  requires std::is_floating_point_v<T>
struct JsonCodec<T> {
  static void Write(JsonWriter& w, T v) { w.Double(static_cast<double>(v)); }
  static Status Read(const JsonValue& j, T& v) {
    if (j.IsNull()) return Ok();
    double d = 0;
    auto st = json_detail::ReadDouble(j, d, sizeof(T) == 4 ? "float32" : "double");
    if (!st) return st;
    v = static_cast<T>(d);
    return Ok();
  }
  static bool Empty(T v) { return v == 0; }
};

template <>
struct JsonCodec<RawJSON> {
  static void Write(JsonWriter& w, const RawJSON& v) { w.Raw(v.bytes); }
  // Takes the value's exact text, whatever its kind ("null" included).
  static Status Read(const JsonValue& j, RawJSON& v) {
    v.bytes.assign(j.Raw());
    return Ok();
  }
  static bool Empty(const RawJSON& v) { return v.bytes.empty(); }
};

// Times travel as RFC 3339 text (fraction only when non-zero, in the time's
// own offset); null leaves the time unchanged.
template <>
struct JsonCodec<Time> {
  static void Write(JsonWriter& w, const Time& v);
  static Status Read(const JsonValue& j, Time& v);
  static bool Empty(const Time& v) { return v.IsZero(); }
};

// A pointer-like value: null when absent; OMIT_EMPTY leaves out only an absent
// one (a present empty value is written).
template <class T>
struct JsonCodec<std::optional<T>> {
  static void Write(JsonWriter& w, const std::optional<T>& v) {
    if (v) {
      EncodeValue(w, *v);
    } else {
      w.Null();
    }
  }
  static Status Read(const JsonValue& j, std::optional<T>& v) {
    if (j.IsNull()) {
      v.reset();
      return Ok();
    }
    if (!v) v.emplace();
    return DecodeValue(j, *v);
  }
  static bool Empty(const std::optional<T>& v) { return !v.has_value(); }
};

// Always an array ([] when empty). Decoding replaces the contents; null
// clears it.
template <class T, class A>
struct JsonCodec<std::vector<T, A>> {
  static void Write(JsonWriter& w, const std::vector<T, A>& v) {
    w.BeginArray();
    for (const auto& e : v) EncodeValue(w, static_cast<const T&>(e));
    w.EndArray();
  }
  static Status Read(const JsonValue& j, std::vector<T, A>& v) {
    if (j.IsNull()) {
      v.clear();
      return Ok();
    }
    if (!j.IsArray()) return Fail(json_detail::TypeError(j, "array"));
    std::vector<T, A> out;
    out.reserve(j.items().size());
    for (size_t i = 0; i < j.items().size(); ++i) {
      T e{};
      if (auto st = DecodeValue(j.items()[i], e); !st) return Fail(json_detail::AtIndex(st.error(), i));
      out.push_back(std::move(e));
    }
    v = std::move(out);
    return Ok();
  }
  static bool Empty(const std::vector<T, A>& v) { return v.empty(); }
};

// An object with keys in ascending byte order. Decoding adds to the entries
// already present (a key given twice keeps the last value); null clears it.
template <class T, class C, class A>
struct JsonCodec<std::map<std::string, T, C, A>> {
  using Map = std::map<std::string, T, C, A>;
  static void Write(JsonWriter& w, const Map& v) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      EncodeValue(w, e);
    }
    w.EndObject();
  }
  static Status Read(const JsonValue& j, Map& v) {
    if (j.IsNull()) {
      v.clear();
      return Ok();
    }
    if (!j.IsObject()) return Fail(json_detail::TypeError(j, "object"));
    for (const auto& m : j.members()) {
      T e{};
      if (auto st = DecodeValue(m.value, e); !st) return Fail(json_detail::AtKey(st.error(), m.key));
      v.insert_or_assign(m.key, std::move(e));
    }
    return Ok();
  }
  static bool Empty(const Map& v) { return v.empty(); }
};

// A parsed value passes through as it is (the decoded copy owns its text).
template <>
struct JsonCodec<JsonValue> {
  static void Write(JsonWriter& w, const JsonValue& v) { w.Value(v); }
  static Status Read(const JsonValue& j, JsonValue& v);
};

}  // namespace vorn::base
