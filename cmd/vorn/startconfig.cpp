#include "cmd/vorn/startconfig.h"

#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/flags.h"
#include "internal/base/quote.h"
#include "internal/logformat/logformat.h"

namespace vorn::cmd {
namespace {

// A list of texts as a Go %q prints it: ["a" "b"].
std::string QuotedList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += base::GoQuote(items[i]);
  }
  return out + "]";
}

}  // namespace

std::optional<std::string> LookupProcessEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void DefineStartFlags(base::FlagSet& flags, StartConfig& config) {
  flags.StringVar(&config.log_format, "log-format", "text", "text or json");
}

base::Result<StartConfig> ReadStartConfig(Args args, const EnvLookup& env) {
  StartConfig config;
  base::FlagSet flags("start");
  flags.SetOutput(nullptr);
  flags.SetUsage({});
  DefineStartFlags(flags, config);
  if (auto st = flags.Parse(args); !st) {
    return base::Fail(st.error().Restated(fmt::format("vorn start: {} (usage: {})", st.error(), kStartUsage)));
  }
  if (!flags.Args().empty()) {
    return base::Failf("vorn start takes no arguments, got {}", QuotedList(flags.Args()));
  }
  if (env) config.home = env("QUORVANE_HOME").value_or("");
  return config;
}

base::Status ValidateStartConfig(const StartConfig& config) {
  std::vector<std::string> problems;
  if (auto st = logformat::Validate(config.log_format); !st) problems.push_back("--log-format: " + st.error().Message());
  if (!config.home.empty() && config.home.front() != '/') {
    problems.push_back(fmt::format("QUORVANE_HOME must be an absolute path, not {}", base::GoQuote(config.home)));
  }
  if (problems.empty()) return base::Ok();
  return base::Failf("{}", fmt::join(problems, "\n"));
}

base::Result<StartConfig> LoadStartConfig(Args args, const EnvLookup& env) {
  VORN_ASSIGN_OR_RETURN(StartConfig config, ReadStartConfig(args, env));
  VORN_RETURN_IF_ERROR(ValidateStartConfig(config));
  return config;
}

}  // namespace vorn::cmd
