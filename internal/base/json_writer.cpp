// JsonWriter, string escaping, number text and re-encoding of JSON text.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "internal/base/json.h"

namespace vorn::base {

// Plain bytes are not copied one at a time: run trails i, and each branch that writes an escape
// flushes the pending bytes first, then moves run past the bytes it replaced. Dropping either step
// would lose or repeat text.
void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;  // start of bytes not yet copied
  size_t i = 0;
  auto flush = [&] { out.append(s.substr(run, i - run)); };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = json_detail::UTF8SequenceLength(s, i);
      if (n == 0) {
        flush();
        out += "\\ufffd";
        run = ++i;
        continue;
      }
      // U+2028 and U+2029 end lines in JavaScript.
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        // The 0xFE mask accepts both 0xA8 and 0xA9 as the last byte, so that byte still has to
        // choose the escape.
        flush();
        out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        i += 3;
        run = i;
        continue;
      }
      i += n;
      continue;
    }
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      default: break;
    }
    if (esc == nullptr && c >= 0x20 && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    flush();
    if (esc != nullptr) {
      out += esc;
    } else {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
    run = ++i;
  }
  flush();
  out += '"';
}

namespace {

// The whitespace between tokens removed; strings and everything else kept
// byte for byte.
void AppendCompacted(std::string& out, std::string_view json) {
  bool in_string = false;
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (in_string) {
      out += c;
      // A backslash carries the next byte along, so the quote in \" does not end the string and
      // blanks after it are kept.
      if (c == '\\' && i + 1 < json.size()) {
        out += json[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_string = true;
    out += c;
  }
}

}  // namespace

void JsonWriter::Newline(size_t depth) {
  out_ += '\n';
  for (size_t i = 0; i < depth; ++i) out_ += indent_;
}

// Runs before each value is written. In an array it counts the element and writes the comma; at
// top level it does nothing.
void JsonWriter::BeforeValue() {
  if (stack_.empty()) return;
  Level& level = stack_.back();
  if (level.object) return;  // Key wrote the separator
  if (level.count++ > 0) out_ += ',';
  if (!indent_.empty()) Newline(stack_.size());
}

void JsonWriter::BeginObject() {
  // Must come before the push: the new object counts as an element of the enclosing array, not of
  // itself.
  BeforeValue();
  out_ += '{';
  stack_.push_back({true, 0});
}

// Needs a matching BeginObject, as back() on an empty stack is undefined. The level is popped
// before the newline so the brace lines up with the parent's depth; an empty object stays "{}".
void JsonWriter::EndObject() {
  Level level = stack_.back();
  stack_.pop_back();
  if (level.count > 0 && !indent_.empty()) Newline(stack_.size());
  out_ += '}';
}

// Valid only while an object is the innermost open level. The count is raised here because
// BeforeValue skips objects.
void JsonWriter::Key(std::string_view key) {
  Level& level = stack_.back();
  if (level.count++ > 0) out_ += ',';
  if (!indent_.empty()) Newline(stack_.size());
  AppendJSONString(out_, key);
  out_ += indent_.empty() ? ":" : ": ";
}

void JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  stack_.push_back({false, 0});
}

void JsonWriter::EndArray() {
  Level level = stack_.back();
  stack_.pop_back();
  if (level.count > 0 && !indent_.empty()) Newline(stack_.size());
  out_ += ']';
}

void JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendJSONString(out_, s);
}

void JsonWriter::Int(int64_t v) {
  BeforeValue();
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

// Call this last and once, since the text is moved out of the writer. A failure recorded earlier
// is returned in place of the text.
Result<std::string> JsonWriter::Take() {
  if (!status_) return Fail(status_.error());
  return std::move(out_);
}

void JsonWriter::Double(double v) {
  // Only the first non-finite value is recorded; later ones do not overwrite the error that Take
  // returns.
  if (!std::isfinite(v)) {
    // Keeps the text well formed, though it is never handed out now.
    if (status_) status_ = Failf("json: unsupported value: {}", std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf");
    Null();
    return;
  }
  BeforeValue();
  char buf[64];
  double a = std::fabs(v);
  // Very small and very large magnitudes use an exponent, the rest plain digits: 1e20 is written
  // in full, 1e21 as "1e+21". Zero is excluded so that it prints as "0".
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
    // "1e-07" is written "1e-7".
    size_t n = static_cast<size_t>(end - buf);
    // Only a negative two-digit exponent with a leading zero matches; "1e-10" has '1' in that
    // place and is kept.
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --end;
    }
    out_.append(buf, end);
  } else {
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed).ptr);
  }
}

void JsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
}

// Without indentation the text is not parsed, only stripped of blanks, so malformed input passes
// through. Empty input becomes null to keep the surrounding text well formed.
void JsonWriter::Raw(std::string_view json) {
  if (json.empty()) {
    Null();
    return;
  }
  if (!indent_.empty()) {
    RawIndented(json);
    return;
  }
  BeforeValue();
  AppendCompacted(out_, json);
}

namespace json_detail {

// Writes a parsed value. With keep_text, string values are copied as they
// were written in the input rather than re-escaped (keys are always
// re-escaped; they differ from the input only where it used needless escapes).
struct EmitOptions {
  bool keep_text = false;
  bool sort_keys = false;
  // Borrowed, so the function must outlive the Emit call. A null pointer and an empty function
  // both mean no mapping.
  const std::function<std::string(std::string_view)>* map_string = nullptr;
};

class Emitter {
 public:
  static void Emit(JsonWriter& w, const JsonValue& v, const EmitOptions& o);
};

}  // namespace json_detail

// Text that does not parse is written compacted instead, and no error is recorded in status_.
void JsonWriter::RawIndented(std::string_view json) {
  auto parsed = json_detail::ParseBorrowed(json);
  if (!parsed) {
    BeforeValue();
    AppendCompacted(out_, json);
    return;
  }
  json_detail::EmitOptions o;
  o.keep_text = true;
  json_detail::Emitter::Emit(*this, *parsed, o);
}

void JsonWriter::Value(const JsonValue& v) { json_detail::Emitter::Emit(*this, v, {}); }

namespace json_detail {

namespace {
// Members in output order: input order, or sorted by key keeping the last of
// duplicate keys.
std::vector<const JsonMember*> OrderedMembers(const JsonValue& v, bool sort_keys) {
  std::vector<const JsonMember*> ms;
  ms.reserve(v.members().size());
  for (const auto& m : v.members()) ms.push_back(&m);
  if (!sort_keys) return ms;
  // Stability keeps equal keys in input order, so the last of each run is the last in the input:
  // b:1, a:2, b:3 gives a:2, b:3.
  std::stable_sort(ms.begin(), ms.end(), [](const JsonMember* a, const JsonMember* b) { return a->key < b->key; });
  std::vector<const JsonMember*> last;
  for (size_t i = 0; i < ms.size(); ++i) {
    if (i + 1 < ms.size() && ms[i + 1]->key == ms[i]->key) continue;
    last.push_back(ms[i]);
  }
  return last;
}
}  // namespace

void Emitter::Emit(JsonWriter& w, const JsonValue& v, const EmitOptions& o) {
  switch (v.kind()) {
    case JsonValue::Kind::kNull: w.Null(); return;
    case JsonValue::Kind::kBool: w.Bool(v.AsBool()); return;
    case JsonValue::Kind::kNumber:
      // The number's text is appended directly rather than through Double, so no digits are lost
      // to rounding. Writing to out_ directly means the separator has to be requested here.
      w.BeforeValue();
      w.out_.append(v.NumberText());
      return;
    case JsonValue::Kind::kString:
      // A mapping takes precedence over keep_text. It sees string values only; object keys go
      // through Key unmapped.
      if (o.map_string != nullptr && *o.map_string) {
        w.String((*o.map_string)(v.AsString()));
      } else if (o.keep_text) {
        w.BeforeValue();
        w.out_.append(v.Raw());
      } else {
        w.String(v.AsString());
      }
      return;
    case JsonValue::Kind::kArray:
      w.BeginArray();
      for (const auto& e : v.items()) Emit(w, e, o);
      w.EndArray();
      return;
    case JsonValue::Kind::kObject:
      w.BeginObject();
      for (const JsonMember* m : OrderedMembers(v, o.sort_keys)) {
        w.Key(m->key);
        Emit(w, m->value, o);
      }
      w.EndObject();
      return;
  }
}

}  // namespace json_detail

Result<std::string> ReencodeJSON(std::string_view text, const ReencodeOptions& options) {
  auto parsed = json_detail::ParseBorrowed(text);
  if (!parsed) return Fail(parsed.error());
  JsonWriter w(options.indent);
  json_detail::EmitOptions o;
  o.sort_keys = options.sort_keys;
  // Pointing into options is enough because the emitter finishes before this function returns.
  o.map_string = &options.map_string;
  json_detail::Emitter::Emit(w, *parsed, o);
  return w.Take();
}

Result<std::string> IndentJSON(std::string_view text, std::string_view indent) {
  ReencodeOptions o;
  o.indent = std::string(indent);
  return ReencodeJSON(text, o);
}

}  // namespace vorn::base
