// String value sets of the wire as types: an enum of the texts this build
// knows, so that switches over a set are checked by the compiler, and the
// text itself, so that a value it does not know (one a newer service sends)
// travels through decode and encode unchanged.
//
//   enum class CommandKindValue { kMessage, ..., kUnknown };
//   struct CommandKind : ValueSet<CommandKind, CommandKindValue> {
//     using ValueSet::ValueSet;
//     using enum CommandKindValue;
//     static constexpr std::array kTexts = {kCommandMessage, ...};  // string_views
//   };
//
//   CommandKind kind = "message";   // or CommandKind::kMessage
//   switch (kind.value()) { case CommandKind::kMessage: ... }
//   kind == "message"; kind == CommandKind::kMessage; kind.text() == "message"
//
// kTexts holds the text of each enumerator in declaration order, and the
// enum ends with kUnknown, the value of every other text (the empty one
// included). In a record a value set is a plain JSON string.
#pragma once

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "internal/base/json.h"

namespace vorn::protocol {

template <class Self, class E>
class ValueSet {
 public:
  using Value = E;

  // kUnknown with empty text: what a record holds before it is decoded.
  ValueSet() = default;
  ValueSet(Value value) : value_(value) {}
  ValueSet(std::string_view text) : value_(Find(text)) {
    if (!Valid()) other_.assign(text);
  }
  ValueSet(const char* text) : ValueSet(std::string_view(text)) {}
  ValueSet(std::string text) : value_(Find(text)) {
    if (!Valid()) other_ = std::move(text);
  }

  Value value() const { return value_; }
  // Whether the text is one of the set's.
  bool Valid() const { return value_ != Value::kUnknown; }
  // The text as written on the wire: the known text, or the unknown one as given.
  std::string_view text() const {
    return Valid() ? Self::kTexts[static_cast<size_t>(value_)] : std::string_view(other_);
  }
  operator std::string_view() const { return text(); }

  // Two values are equal when their texts are; a value equals an enumerator
  // when it has that value (every unknown text equals kUnknown). The
  // comparison of two values is a template so that a text on the right goes
  // to the string_view overload instead of being ambiguous between the two.
  template <std::same_as<Self> T>
  friend bool operator==(const Self& a, const T& b) {
    return a.value_ == b.value_ && a.other_ == b.other_;
  }
  friend bool operator==(const Self& a, Value b) { return a.value_ == b; }
  friend bool operator==(const Self& a, std::string_view b) { return a.text() == b; }

  friend std::string_view format_as(const Self& v) { return v.text(); }

 private:
  static Value Find(std::string_view text) {
    static_assert(Self::kTexts.size() == static_cast<size_t>(Value::kUnknown),
                  "one text per enumerator before kUnknown");
    static_assert(std::is_same_v<typename decltype(Self::kTexts)::value_type, std::string_view>);
    for (size_t i = 0; i < Self::kTexts.size(); ++i) {
      if (Self::kTexts[i] == text) return static_cast<Value>(i);
    }
    return Value::kUnknown;
  }

  Value value_ = Value::kUnknown;
  std::string other_;  // the text of an unknown value; empty for a known one
};

template <class T>
concept IsValueSet = std::derived_from<T, ValueSet<T, typename T::Value>>;

}  // namespace vorn::protocol

namespace vorn::base {

// A value set is its text; null leaves it unchanged, like a string.
template <class T>
  requires protocol::IsValueSet<T>
struct JsonCodec<T> {
  static void Write(JsonWriter& w, const T& v) { w.String(v.text()); }
  static Status Read(const JsonValue& j, T& v) {
    if (j.IsNull()) return Ok();
    if (!j.IsString()) return Fail(json_detail::TypeError(j, "string"));
    v = T(std::string_view(j.AsString()));
    return Ok();
  }
  static bool Empty(const T& v) { return v.text().empty(); }
};

}  // namespace vorn::base
