// The JSON parser, JsonValue accessors and decode errors.
#include "internal/base/json.h"
#include "internal/base/quote.h"

#include <charconv>
#include <cmath>

namespace vorn::base {

namespace json_detail {

// Returns the length of the well-formed UTF-8 sequence at i, or 0 when there is none. E2 82 AC
// gives 3, while E2 82 at the end of the text gives 0.
size_t UTF8SequenceLength(std::string_view s, size_t i) {
  // Past the end this yields 0x100, which lies outside every range tested below, so a truncated
  // sequence fails without separate length checks.
  auto byte = [&](size_t k) -> unsigned { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0x100; };
  auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    unsigned b = byte(k);
    return b >= lo && b <= hi;
  };
  unsigned c = byte(i);
  if (c < 0x80) return 1;
  // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2. The raised
  // lower bounds after E0 and F0 below shut out overlong forms in the same way.
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned hi = c == 0xED ? 0x9F : 0xBF;  // no UTF-16 surrogates
    return cont(i + 1, lo, hi) && cont(i + 2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned hi = c == 0xF4 ? 0x8F : 0xBF;  // nothing past U+10FFFF
    return cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

// Only A to Z are folded; other bytes, including those of non-ASCII letters, must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Builds the message from info and also attaches info to the error, so that PrefixPath can later
// take it out, extend the path and build the message again.
Error DecodeError(DecodeErrorInfo info) {
  std::string msg = info.path.empty()
                        ? fmt::format("json: cannot decode {} into {}", info.got, info.want)
                        : fmt::format("json: cannot decode {} into \"{}\" ({})", info.got, info.path, info.want);
  return Error::WithDetail(std::move(msg), std::move(info));
}

Error TypeError(const JsonValue& got, std::string_view want) {
  return DecodeError({std::string(got.KindName()), std::string(want), {}});
}

namespace {
// Paths grow from the inside out as an error passes up through the containers. A failure at "name"
// becomes "[2].name" through AtIndex and then "items[2].name" through AtKey: a dot goes before a
// key but not before an index. Errors without DecodeErrorInfo come back unchanged.
Error PrefixPath(const Error& err, std::string prefix) {
  const auto* info = As<DecodeErrorInfo>(err);
  if (info == nullptr) return err;
  DecodeErrorInfo next = *info;
  if (!next.path.empty() && next.path.front() != '[') prefix += '.';
  next.path = prefix + next.path;
  return DecodeError(std::move(next));
}

// Sentences use the number's own text, cut short when it is very long.
std::string NumberGot(const JsonValue& j) {
  std::string_view text = j.NumberText();
  if (text.size() > 40) return fmt::format("number {}...", text.substr(0, 40));
  return fmt::format("number {}", text);
}

// The power of ten of the leading significant digit of a non-zero JSON
// number ("123" is 2, "0.05" is -2, "1e400" is 400), saturating far out.
int64_t DecimalMagnitude(std::string_view text) {
  size_t epos = text.find_first_of("eE");
  std::string_view mant = text.substr(0, epos);
  if (!mant.empty() && mant.front() == '-') mant.remove_prefix(1);
  int64_t exp10 = 0;
  if (epos != std::string_view::npos) {
    std::string_view e = text.substr(epos + 1);
    bool negative = !e.empty() && e.front() == '-';
    // from_chars accepts no leading '+', and the minus is taken off as well so that the clamp
    // below works on the size of the exponent alone.
    if (!e.empty() && (e.front() == '+' || e.front() == '-')) e.remove_prefix(1);
    // An exponent too large for int64_t is clamped to 2^40, which leaves room to add the digit
    // count below without overflow.
    if (std::from_chars(e.data(), e.data() + e.size(), exp10).ec != std::errc() || exp10 > (int64_t{1} << 40)) {
      exp10 = int64_t{1} << 40;
    }
    if (negative) exp10 = -exp10;
  }
  size_t dot = mant.find('.');
  std::string_view int_part = mant.substr(0, dot);
  size_t lead = int_part.find_first_not_of('0');
  if (lead != std::string_view::npos) return exp10 + static_cast<int64_t>(int_part.size() - lead - 1);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : mant.substr(dot + 1);
  size_t k = frac.find_first_not_of('0');
  // With no non-zero digit before the point, the position in the fraction decides: "0.05" has its
  // 5 at index 1, so the result is -2.
  return exp10 - static_cast<int64_t>(k == std::string_view::npos ? 0 : k + 1);
}

bool IsPlainInteger(std::string_view text) {
  return text.find_first_of(".eE") == std::string_view::npos;
}
}  // namespace

Error AtKey(const Error& err, std::string_view key) { return PrefixPath(err, std::string(key)); }

Error AtIndex(const Error& err, size_t index) { return PrefixPath(err, fmt::format("[{}]", index)); }

// Stores the number in s when is_signed is set and in u otherwise; the other one is left alone. A
// null succeeds and changes neither, so a caller that must refuse null has to test for it first.
Status ReadInteger(const JsonValue& j, int64_t min, uint64_t max, bool is_signed, std::string_view want,
                   int64_t& s, uint64_t& u) {
  if (j.IsNull()) return Ok();
  if (!j.IsNumber()) return Fail(TypeError(j, want));
  std::string_view text = j.NumberText();
  auto range_error = [&] { return Fail(DecodeError({NumberGot(j), std::string(want), {}})); };
  // Decided by spelling, not value: 1.0 and 1e3 are refused even though they are whole numbers.
  if (!IsPlainInteger(text)) return range_error();
  const char* end = text.data() + text.size();
  if (is_signed) {
    auto [p, ec] = std::from_chars(text.data(), end, s);
    // max is unsigned, so s is converted only when positive; a converted -1 would become
    // 18446744073709551615 and fail the comparison.
    if (ec != std::errc() || p != end || s < min || (s > 0 && static_cast<uint64_t>(s) > max)) return range_error();
  } else {
    // Refuses each number with a minus sign, -0 included.
    if (text.front() == '-') return range_error();
    auto [p, ec] = std::from_chars(text.data(), end, u);
    if (ec != std::errc() || p != end || u > max) return range_error();
  }
  return Ok();
}

// Unlike ReadInteger, this treats null as a type error. out is written only on success.
Status ReadDouble(const JsonValue& j, double& out, std::string_view want) {
  if (!j.IsNumber()) return Fail(TypeError(j, want));
  std::string_view text = j.NumberText();
  const char* end = text.data() + text.size();
  double d = 0;
  auto [p, ec] = std::from_chars(text.data(), end, d);
  if (ec == std::errc::result_out_of_range) {
    // Too small to represent rounds to zero (as strtod does); too large is an
    // error.
    if (DecimalMagnitude(text) > 0) return Fail(DecodeError({NumberGot(j), std::string(want), {}}));
    out = text.front() == '-' ? -0.0 : 0.0;
    return Ok();
  }
  if (ec != std::errc() || p != end) return Fail(DecodeError({NumberGot(j), std::string(want), {}}));
  out = d;
  return Ok();
}

}  // namespace json_detail

// ---------------------------------------------------------------------------
// JsonValue

Result<int64_t> JsonValue::AsInt64() const {
  int64_t s = 0;
  uint64_t u = 0;
  // ReadInteger would accept null and leave s at 0, making null look like a real zero.
  if (IsNull()) return Fail(json_detail::TypeError(*this, "int64"));
  auto st = json_detail::ReadInteger(*this, INT64_MIN, INT64_MAX, true, "int64", s, u);
  if (!st) return Fail(st.error());
  return s;
}

Result<uint64_t> JsonValue::AsUint64() const {
  int64_t s = 0;
  uint64_t u = 0;
  if (IsNull()) return Fail(json_detail::TypeError(*this, "uint64"));
  auto st = json_detail::ReadInteger(*this, 0, UINT64_MAX, false, "uint64", s, u);
  if (!st) return Fail(st.error());
  return u;
}

Result<double> JsonValue::AsDouble() const {
  double d = 0;
  auto st = json_detail::ReadDouble(*this, d, "double");
  if (!st) return Fail(st.error());
  return d;
}

// Searches from the back, so the last of several equal keys wins: in {"a":1,"a":2} the key a finds
// 2. The pointer refers into this value's own members and must not outlive them.
const JsonValue* JsonValue::Find(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

// The last match in any letter case wins, with no preference for an exact one: in {"id":1,"ID":2}
// looking up id finds 2.
const JsonValue* JsonValue::FindFold(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (json_detail::EqualFoldASCII(it->key, key)) return &it->value;
  }
  return nullptr;
}

std::string_view JsonValue::KindName() const {
  switch (kind_) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

// Parses the raw text again instead of copying the tree. v is assigned only when that succeeds.
Status JsonCodec<JsonValue>::Read(const JsonValue& j, JsonValue& v) {
  // j may view text that dies with the caller's buffer; take an owned copy.
  auto owned = ParseJSON(j.Raw());
  if (!owned) return Fail(owned.error());
  v = std::move(*owned);
  return Ok();
}

// ---------------------------------------------------------------------------
// Parser. Iterative, so that deep nesting costs heap rather than stack.

class JsonParser {
 public:
  // text must be the string that keep owns. With a null keep, the caller has to keep text alive
  // for as long as the parsed values are used, since their raw text points into it.
  JsonParser(std::string_view text, std::shared_ptr<const std::string> keep)
      : s_(text), keep_(std::move(keep)) {}

  Result<JsonValue> Run();

 private:
  struct Open {
    JsonValue value;
    // Offset of the opening bracket, so that the finished container's raw text covers both
    // brackets.
    size_t begin = 0;
    std::string key;  // objects: the key of the member being read
  };

  void SkipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  std::unexpected<Error> Invalid(size_t at) const;
  // Separates input that stops too early from a wrong character, and keeps Invalid from indexing
  // past the end.
  std::unexpected<Error> ErrorAt(size_t at) const {
    return at >= s_.size() ? Fail(Error("json: unexpected end of input")) : Invalid(at);
  }
  // Reads "key": and leaves pos_ at the member's value.
  Status ParseKey(std::string& key);
  Status ParseString(std::string& out);
  Status ParseNumber();
  Status ParseLiteral(std::string_view word);
  Status ParseEscape(std::string& out);
  Result<unsigned> Hex4(size_t at) const;
  // The raw text runs from begin to pos_, so the token must already be consumed when this is
  // called.
  JsonValue Leaf(JsonValue::Kind kind, size_t begin) const {
    JsonValue v;
    v.kind_ = kind;
    v.raw_ = s_.substr(begin, pos_ - begin);
    v.keep_ = keep_;
    return v;
  }

  std::string_view s_;
  std::shared_ptr<const std::string> keep_;
  size_t pos_ = 0;
};

// at must be inside the text. Control and non-ASCII bytes are shown in hex, so a raw newline reads
// as \x0a.
std::unexpected<Error> JsonParser::Invalid(size_t at) const {
  unsigned char c = static_cast<unsigned char>(s_[at]);
  std::string shown;
  if (c == '\'') {
    shown = "\\'";
  } else if (c >= 0x20 && c < 0x7F) {
    shown = std::string(1, static_cast<char>(c));
  } else {
    shown = fmt::format("\\x{:02x}", c);
  }
  return Failf("json: invalid character '{}' at offset {}", shown, at);
}

// The stack holds the containers still open. For {"a":[1]} the object is pushed with key a, then
// the array; the 1 goes into the array, ']' turns the array into the finished value, which is
// stored under a, and '}' finishes the object. The stack is then empty and the object is returned.
Result<JsonValue> JsonParser::Run() {
  std::vector<Open> stack;
  for (;;) {
    // Read the start of a value: a scalar completes at once, a non-empty
    // container is opened and its first element or member comes next.
    SkipSpace();
    if (pos_ >= s_.size()) return ErrorAt(pos_);
    size_t begin = pos_;
    char c = s_[pos_];
    JsonValue done;
    if (c == '{' || c == '[') {
      bool object = c == '{';
      // Tested before looking for the closing bracket, so an empty container counts as a level
      // too.
      if (stack.size() >= static_cast<size_t>(kJsonMaxDepth)) {
        return Failf("json: nesting deeper than {} levels at offset {}", kJsonMaxDepth, begin);
      }
      ++pos_;
      SkipSpace();
      if (pos_ < s_.size() && s_[pos_] == (object ? '}' : ']')) {
        ++pos_;
        // An empty container is complete at once and never goes on the stack.
        done = Leaf(object ? JsonValue::Kind::kObject : JsonValue::Kind::kArray, begin);
      } else {
        Open open;
        open.value.kind_ = object ? JsonValue::Kind::kObject : JsonValue::Kind::kArray;
        open.begin = begin;
        if (object) {
          // The key and its colon are consumed before the push, so the next round of the outer
          // loop starts at the member's value.
          if (auto st = ParseKey(open.key); !st) return Fail(st.error());
        }
        stack.push_back(std::move(open));
        continue;
      }
    } else if (c == '"') {
      std::string str;
      if (auto st = ParseString(str); !st) return Fail(st.error());
      done = Leaf(JsonValue::Kind::kString, begin);
      done.str_ = std::move(str);
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      if (auto st = ParseNumber(); !st) return Fail(st.error());
      done = Leaf(JsonValue::Kind::kNumber, begin);
    } else if (c == 't' || c == 'f' || c == 'n') {
      std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      if (auto st = ParseLiteral(word); !st) return Fail(st.error());
      done = Leaf(c == 'n' ? JsonValue::Kind::kNull : JsonValue::Kind::kBool, begin);
      done.bool_ = c == 't';
    } else {
      return Invalid(pos_);
    }

    // Hand the finished value to its container; close containers that end
    // here, until one wants another element.
    for (;;) {
      if (stack.empty()) return done;
      Open& top = stack.back();
      bool object = top.value.kind_ == JsonValue::Kind::kObject;
      if (object) {
        top.value.members_.push_back(JsonMember{std::move(top.key), std::move(done)});
      } else {
        top.value.items_.push_back(std::move(done));
      }
      SkipSpace();
      if (pos_ >= s_.size()) return ErrorAt(pos_);
      char next = s_[pos_];
      if (next == ',') {
        ++pos_;
        if (object) {
          // The key was moved from when its member was stored, and ParseString appends, so it has
          // to be emptied first.
          top.key.clear();
          if (auto st = ParseKey(top.key); !st) return Fail(st.error());
        }
        // Back to reading a value. A trailing comma fails in both kinds of container: in [1,] the
        // ']' starts no value, and in {"a":1,} ParseKey finds no quote.
        break;
      }
      if (next != (object ? '}' : ']')) return Invalid(pos_);
      ++pos_;
      // top refers to the last stack entry, so its value and begin must be taken before pop_back
      // destroys it. The loop then hands this container to its own parent.
      done = std::move(top.value);
      done.raw_ = s_.substr(top.begin, pos_ - top.begin);
      done.keep_ = keep_;
      stack.pop_back();
    }
  }
}

Status JsonParser::ParseKey(std::string& key) {
  SkipSpace();
  if (pos_ >= s_.size() || s_[pos_] != '"') return ErrorAt(pos_);
  if (auto st = ParseString(key); !st) return st;
  SkipSpace();
  if (pos_ >= s_.size() || s_[pos_] != ':') return ErrorAt(pos_);
  ++pos_;
  return Ok();
}

// Expects pos_ on the opening quote and leaves it after the closing one. Decoded text is appended
// to out, which the caller passes in empty.
Status JsonParser::ParseString(std::string& out) {
  ++pos_;  // opening quote
  for (;;) {
    // Plain ASCII is copied in whole runs; only a quote, a backslash, a control character or a
    // non-ASCII byte ends a run and needs the handling below.
    size_t run = pos_;
    while (pos_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    out.append(s_.substr(run, pos_ - run));
    if (pos_ >= s_.size()) return ErrorAt(pos_);
    unsigned char c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      ++pos_;
      return Ok();
    }
    // JSON requires control characters in strings to be escaped, so a raw tab or newline is an
    // error.
    if (c < 0x20) return Invalid(pos_);
    if (c == '\\') {
      if (auto st = ParseEscape(out); !st) return st;
      continue;
    }
    size_t n = json_detail::UTF8SequenceLength(s_, pos_);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // invalid UTF-8 reads as U+FFFD
      // Moves on by a single byte, so each byte of a broken sequence gets its own replacement: E2
      // 82 before the closing quote reads as two U+FFFD.
      ++pos_;
    } else {
      out.append(s_.substr(pos_, n));
      pos_ += n;
    }
  }
}

namespace {
}  // namespace

// Reads exactly four digits in either case without moving pos_, so the caller can look ahead and
// still back out. 00e9 gives 233.
Result<unsigned> JsonParser::Hex4(size_t at) const {
  unsigned r = 0;
  for (size_t i = at; i < at + 4; ++i) {
    if (i >= s_.size()) return ErrorAt(i);
    char c = s_[i];
    unsigned d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return Invalid(i);
    r = r * 16 + d;
  }
  return r;
}

// Expects pos_ on the backslash. On success it ends after the whole escape, where ParseString
// carries on.
Status JsonParser::ParseEscape(std::string& out) {
  size_t at = pos_ + 1;
  if (at >= s_.size()) return ErrorAt(at);
  char e = s_[at];
  switch (e) {
    case '"': out += '"'; break;
    case '\\': out += '\\'; break;
    case '/': out += '/'; break;
    case 'b': out += '\b'; break;
    case 'f': out += '\f'; break;
    case 'n': out += '\n'; break;
    case 'r': out += '\r'; break;
    case 't': out += '\t'; break;
    case 'u': {
      auto r = Hex4(at + 1);
      if (!r) return Fail(r.error());
      // Skips the u and its four digits, which puts pos_ on a possible second escape.
      pos_ = at + 5;
      unsigned rune = *r;
      if (rune >= 0xD800 && rune < 0xE000) {
        // A high surrogate followed by an escaped low one is one character;
        // any other surrogate stands alone and reads as U+FFFD.
        if (rune < 0xDC00 && pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
          // If these digits are bad or form no low surrogate, pos_ stays put; the first escape
          // becomes U+FFFD and ParseString reads the second one by itself, reporting bad digits
          // then.
          auto low = Hex4(pos_ + 2);
          if (low && *low >= 0xDC00 && *low < 0xE000) {
            pos_ += 6;
            AppendRune(out, 0x10000 + ((rune - 0xD800) << 10) + (*low - 0xDC00));
            return Ok();
          }
        }
        rune = 0xFFFD;
      }
      AppendRune(out, rune);
      return Ok();
    }
    default:
      return Invalid(at);
  }
  pos_ = at + 1;
  return Ok();
}

// Checks only the grammar and converts nothing, so 1e400 parses here and fails later in AsDouble.
// Run keeps the text as the value's raw form.
Status JsonParser::ParseNumber() {
  auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
  auto digits = [&]() -> Status {
    if (!digit()) return ErrorAt(pos_);
    while (digit()) ++pos_;
    return Ok();
  };
  if (s_[pos_] == '-') ++pos_;
  if (pos_ < s_.size() && s_[pos_] == '0') {
    // Nothing but a fraction or exponent may follow a leading zero. In [01] the number ends after
    // the 0, and Run refuses the 1 at offset 2.
    ++pos_;
  } else if (auto st = digits(); !st) {
    return st;
  }
  if (pos_ < s_.size() && s_[pos_] == '.') {
    ++pos_;
    if (auto st = digits(); !st) return st;
  }
  if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (auto st = digits(); !st) return st;
  }
  return Ok();
}

// Compares letter by letter so that the error names the first wrong one: trux fails on the x, and
// nul at the end of the text reports unexpected end of input.
Status JsonParser::ParseLiteral(std::string_view word) {
  for (char w : word) {
    if (pos_ >= s_.size() || s_[pos_] != w) return ErrorAt(pos_);
    ++pos_;
  }
  return Ok();
}

// Copies the text once and lets the parsed values share ownership of the copy, so a member copied
// out of the tree keeps its raw text valid after the root is gone.
Result<JsonValue> ParseJSON(std::string_view text) {
  auto keep = std::make_shared<const std::string>(text);
  return JsonParser(*keep, keep).Run();
}

namespace json_detail {
// Makes no copy of the text and gives the values no owner for it, so the caller's buffer must
// outlive the values and copies made of them.
Result<JsonValue> ParseBorrowed(std::string_view text) { return JsonParser(text, nullptr).Run(); }
}  // namespace json_detail

}  // namespace vorn::base
