/*
 * Reads typed members of a JSON object, where true also covers an absent or null member and leaves
 * out untouched, so the caller's initial value serves as the default, while false means a value of
 * the wrong kind.
 */
#include "internal/runner/localchats/json_fields.h"

namespace vorn::localchats::json_fields {
namespace {

// The member, or nullptr when absent or null.
const base::JsonValue* Member(const base::JsonValue& obj, std::string_view key) {
  const base::JsonValue* v = obj.Find(key);
  return v == nullptr || v->IsNull() ? nullptr : v;
}

}  // namespace

bool Text(const base::JsonValue& obj, std::string_view key, std::string& out) {
  const base::JsonValue* v = Member(obj, key);
  if (v == nullptr) return true;
  if (!v->IsString()) return false;
  out = v->AsString();
  return true;
}

bool Flag(const base::JsonValue& obj, std::string_view key, bool& out) {
  const base::JsonValue* v = Member(obj, key);
  if (v == nullptr) return true;
  if (!v->IsBool()) return false;
  out = v->AsBool();
  return true;
}

bool Int(const base::JsonValue& obj, std::string_view key, int64_t& out) {
  const base::JsonValue* v = Member(obj, key);
  if (v == nullptr) return true;
  auto n = v->AsInt64();
  // Fails for whatever AsInt64 cannot give as an integer, with out left as it was.
  if (!n) return false;
  out = *n;
  return true;
}

bool Time(const base::JsonValue& obj, std::string_view key, base::Time& out) {
  const base::JsonValue* v = Member(obj, key);
  if (v == nullptr) return true;
  if (!v->IsString()) return false;
  auto t = base::ParseRFC3339(v->AsString());
  // A string that is not an RFC 3339 time counts as malformed, not as absent.
  if (!t) return false;
  out = *t;
  return true;
}

}  // namespace vorn::localchats::json_fields
