// Typed reads of single members of a parsed JSON object, with the rules a
// transcript record follows: an absent member or a null leaves the value as
// it is, a member of another JSON type makes the whole record unreadable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/base/time.h"

namespace vorn::localchats::json_fields {

// Each returns false when the member is there with the wrong type.
bool Text(const base::JsonValue& obj, std::string_view key, std::string& out);
bool Flag(const base::JsonValue& obj, std::string_view key, bool& out);
bool Int(const base::JsonValue& obj, std::string_view key, int64_t& out);
// An RFC 3339 text; one that does not parse counts as the wrong type.
bool Time(const base::JsonValue& obj, std::string_view key, base::Time& out);

}  // namespace vorn::localchats::json_fields
