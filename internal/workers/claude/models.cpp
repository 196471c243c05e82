#include "internal/workers/claude/models.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/record.h"
#include "internal/workers/claude/accounts.h"
#include "internal/workers/claude/adapter.h"
#include "internal/workers/cliworker/probes.h"

namespace vorn::claude {
namespace {

struct ModelOption {
  std::string value;
};
VORN_RECORD(ModelOption, ALWAYS(value));

struct StateModels {
  std::vector<ModelOption> additionalModelOptionsCache;
  std::map<std::string, base::RawJSON> additionalModelCostsCache;
};
VORN_RECORD(StateModels, ALWAYS(additionalModelOptionsCache), ALWAYS(additionalModelCostsCache));

bool Refines(std::string_view name, std::string_view alias) {
  const std::string a(alias);
  return name.find("-" + a + "-") != std::string_view::npos || name.starts_with(a + "-");
}

bool RefinedByAny(const std::vector<std::string>& names, std::string_view alias) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return Refines(n, alias); });
}

bool Contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

const std::vector<std::string> kBuiltInModels = {"opus", "sonnet", "haiku"};

std::string StateFile(std::string_view home) {
  const char* dir = std::getenv("CLAUDE_CONFIG_DIR");
  std::string base = dir != nullptr && *dir != '\0' ? std::string(dir) : std::string(home);
  if (!base.ends_with('/')) base += '/';
  return base + ".claude.json";
}

std::vector<std::string> AccountModels(std::string_view content) {
  auto state = base::FromJSON<StateModels>(content);
  if (!state) return {};
  std::vector<std::string> models;
  for (const ModelOption& option : state->additionalModelOptionsCache) {
    if (!option.value.empty() && !Contains(models, option.value)) models.push_back(option.value);
  }
  const std::vector<std::string> values = models;
  // A map's keys come sorted.
  for (const auto& [key, cost] : state->additionalModelCostsCache) {
    if (!key.empty() && !Contains(values, key)) models.push_back(key);
  }
  return models;
}

std::vector<std::string> MergeModels(const std::vector<std::string>& aliases,
                                     const std::vector<std::string>& account) {
  std::vector<std::string> merged;
  auto add = [&](const std::string& name) {
    if (!Contains(merged, name)) merged.push_back(name);
  };
  for (const std::string& alias : aliases) {
    if (!RefinedByAny(account, alias)) add(alias);
  }
  for (const std::string& name : account) {
    if (Contains(aliases, name) && RefinedByAny(account, name)) continue;
    add(name);
  }
  return merged;
}

workers::ModelList Adapter::Models(const base::Context&) {
  std::string content;
  if (auto home = HomeDir()) {
    if (auto bytes = base::ReadFile(StateFile(*home))) content = std::move(*bytes);
  } else if (const char* dir = std::getenv("CLAUDE_CONFIG_DIR"); dir != nullptr && *dir != '\0') {
    if (auto bytes = base::ReadFile(StateFile(""))) content = std::move(*bytes);
  }
  workers::ModelList list{.models = MergeModels(kBuiltInModels, AccountModels(content))};
  if (!opts_.model.empty()) {
    list.default_model = opts_.model;
  } else if (std::string latest = cliworker::LatestOf(list.models, "opus"); !latest.empty()) {
    list.default_model = latest;
  } else {
    list.default_model = "opus";
  }
  return list;
}

}  // namespace vorn::claude
