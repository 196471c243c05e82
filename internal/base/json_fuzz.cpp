// Fuzz entry point for the JSON parser and writer. Beyond not crashing, it
// checks that parsing and re-encoding agree on what is valid and that
// re-encoded text is a fixed point of re-encoding, indented or not.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorn::base;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = ParseJSON(text);
  auto compact = ReencodeJSON(text);
  if (parsed.has_value() != compact.has_value()) std::abort();
  if (!compact) return 0;
  auto again = ReencodeJSON(*compact);
  if (!again || *again != *compact) std::abort();
  auto indented = IndentJSON(text, "  ");
  if (!indented) std::abort();
  auto flat = ReencodeJSON(*indented);
  if (!flat || *flat != *compact) std::abort();
  JsonWriter w;
  w.Raw(parsed->Raw());
  auto raw = w.Take();
  if (!raw || raw->find('\n') != std::string::npos) std::abort();
  return 0;
}
