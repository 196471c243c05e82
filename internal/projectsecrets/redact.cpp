/*
 * Replaces secret values with a mark, in plain text and inside JSON strings. A table built for the
 * call holds the values to look for, and one walk over the text asks it for a match at each
 * position. The JSON path applies that same walk to strings through the re-encoder's callback, and
 * to the raw bytes when re-encoding fails.
 */
#include "internal/projectsecrets/redact.h"

#include <algorithm>
#include <bitset>
#include <vector>

#include "internal/base/json.h"

namespace vorn::projectsecrets {
namespace {

// The non-empty values, longest first, with a quick filter on first bytes.
struct Table {
  // Views into the caller's map, so a table must not outlive the Values it was built from.
  std::vector<std::string_view> values;
  std::bitset<256> first;

  explicit Table(const Values& secrets) {
    for (const auto& [name, value] : secrets) {
      if (value.empty()) continue;
      values.push_back(value);
      // The cast keeps bytes above 0x7F from turning into a negative, out-of-range index.
      first.set(static_cast<unsigned char>(value.front()));
    }
    // MatchAt returns its first hit, so this order is what makes the longest value win.
    std::stable_sort(values.begin(), values.end(),
                     [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  }

  // Length of the longest value starting at text[i], or 0.
  size_t MatchAt(std::string_view text, size_t i) const {
    if (!first.test(static_cast<unsigned char>(text[i]))) return 0;
    std::string_view rest = text.substr(i);
    for (auto v : values) {
      if (rest.starts_with(v)) return v.size();
    }
    return 0;
  }
};

std::string RedactWith(std::string_view text, const Table& table) {
  if (table.values.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (size_t n = table.MatchAt(text, i); n > 0) {
      out += kRedactionMark;
      // Skipping the whole match leaves the mark itself unscanned.
      i += n;
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace

std::string Redact(std::string_view text, const Values& values) { return RedactWith(text, Table(values)); }

std::string RedactJSON(std::string_view bytes, const Values& values) {
  if (values.empty()) return std::string(bytes);
  Table table(values);
  base::ReencodeOptions options;
  options.sort_keys = true;
  options.map_string = [&table](std::string_view s) { return RedactWith(s, table); };
  auto encoded = base::ReencodeJSON(bytes, options);
  // Whatever cannot be handled as JSON still must not leak: redact it as text.
  if (!encoded) return RedactWith(bytes, table);
  return std::move(*encoded);
}

std::string RedactOutput(const base::Context& ctx, std::string_view text) {
  const Values* values = ValuesOf(ctx);
  if (values == nullptr) return std::string(text);
  return Redact(text, *values);
}

}  // namespace vorn::projectsecrets
