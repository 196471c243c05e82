#include "internal/projectsecrets/secrets.h"

#include <any>
#include <memory>

namespace vorn::projectsecrets {
namespace {

// Context values are keyed by text; this one belongs to this package alone.
const std::string kValuesKey = "vorn/projectsecrets.values";

using Shared = std::shared_ptr<const Values>;

}  // namespace

base::Context WithValues(const base::Context& ctx, const Values& values) {
  return base::WithValue(ctx, kValuesKey, std::make_any<Shared>(std::make_shared<const Values>(values)));
}

const Values* ValuesOf(const base::Context& ctx) {
  const std::any* v = ctx.Value(kValuesKey);
  if (v == nullptr) return nullptr;
  const Shared* shared = std::any_cast<Shared>(v);
  return shared == nullptr ? nullptr : shared->get();
}

std::vector<std::string> Environment(const base::Context& ctx) {
  std::vector<std::string> env;
  const Values* values = ValuesOf(ctx);
  if (values == nullptr) return env;
  // std::map keeps its names in ascending byte order already.
  for (const auto& [name, value] : *values) env.push_back(name + "=" + value);
  return env;
}

std::vector<std::string> StripRelayEnvironment(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& entry : env) {
    if (!entry.starts_with("RELAY_")) out.push_back(entry);
  }
  return out;
}

}  // namespace vorn::projectsecrets
