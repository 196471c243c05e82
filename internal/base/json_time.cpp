// The JSON form of Time: RFC 3339 text.
#include "internal/base/json.h"

namespace vorn::base {

void JsonCodec<Time>::Write(JsonWriter& w, const Time& v) { w.String(FormatRFC3339(v)); }

Status JsonCodec<Time>::Read(const JsonValue& j, Time& v) {
  // JSON null succeeds and leaves v untouched, so a value set beforehand survives.
  if (j.IsNull()) return Ok();
  if (!j.IsString()) return Fail(json_detail::TypeError(j, "time"));
  auto t = ParseRFC3339(j.AsString());
  if (!t) {
    std::string_view shown = j.Raw();
    // Only the first 64 bytes are quoted in the error: 70 bytes of input show as 64 plus "...".
    std::string cut = shown.size() > 64 ? fmt::format("{}...", shown.substr(0, 64)) : std::string(shown);
    return Fail(json_detail::DecodeError({fmt::format("string {}", cut), "time", {}}));
  }
  v = *t;
  return Ok();
}

}  // namespace vorn::base
