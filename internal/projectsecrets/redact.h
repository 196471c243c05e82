// Removing secret values from texts and JSON payloads before they reach the
// console or a log.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/projectsecrets/secrets.h"

namespace vorn::projectsecrets {

// The mark that replaces every secret value.
inline constexpr std::string_view kRedactionMark = "[REDACTED]";

// Replaces every occurrence of a non-empty value by the mark in one left to
// right pass. Where several values start at one position the longest wins, so
// a secret that contains another is removed whole; replaced text is not
// scanned again. Names do not matter.
std::string Redact(std::string_view text, const Values& values);

// Redacts every string inside a JSON payload (at any depth; object keys,
// numbers, booleans and null are left alone) and re-encodes it compactly with
// sorted keys. Numbers keep their literal text. Only the first JSON value is
// kept. Bytes that cannot be handled as JSON are redacted as plain text, so
// the result never holds a value that a text redaction would have removed.
// With no values the bytes come back unchanged.
std::string RedactJSON(std::string_view bytes, const Values& values);

// Redact with the secrets ctx carries; unchanged when it carries none.
std::string RedactOutput(const base::Context& ctx, std::string_view text);

}  // namespace vorn::projectsecrets
