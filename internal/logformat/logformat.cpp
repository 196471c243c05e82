/*
 * Checks a log format name and builds a logger from one; New does not call Validate, so a caller
 * who wants an unknown name reported must call Validate first.
 */
#include "internal/logformat/logformat.h"

#include "internal/base/quote.h"

namespace vorn::logformat {

base::Status Validate(std::string_view format) {
  if (format == kText || format == kJSON) return base::Ok();
  return base::Failf("log format must be {} or {}, not {}", base::GoQuote(kText), base::GoQuote(kJSON),
                     base::GoQuote(format));
}

base::Logger New(std::string_view format, base::LogLevel min_level, base::Logger::Sink sink) {
  return base::Logger(format == kJSON ? base::LogFormat::kJSON : base::LogFormat::kText, min_level,
                      std::move(sink));
}

}  // namespace vorn::logformat
