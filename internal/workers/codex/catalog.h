// The Codex model catalog: which models the console may offer, which only a
// newer Codex offers, the default model, the effort levels of a model and a
// conversation's title, all read from the files Codex keeps in its home
// folder. Nothing here writes those files.
//
// The models cache is written by whatever Codex client ran last, which may
// be newer than the installed one. A cache from a client no newer than the
// installed program teaches this process which models that version offers
// (VersionLists); a later cache from a newer client is split against it.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::codex {

// CODEX_HOME when set and not empty, else .codex in the user's home folder.
std::string CodexHome();

// File names inside the Codex home.
inline constexpr std::string_view kModelsCache = "models_cache.json";
inline constexpr std::string_view kConfigFile = "config.toml";
inline constexpr std::string_view kSessionIndex = "session_index.jsonl";

// The model family a turn prefers when neither it nor the owner names one.
inline constexpr std::string_view kPreferredFamily = "sol";

// The installed versions' model lists, kept in memory for the life of the
// process. get and put copy, so no list is shared with a caller.
class VersionLists {
 public:
  std::optional<std::vector<std::string>> Get(const std::string& version) const;
  void Put(const std::string& version, const std::vector<std::string>& models);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::string>> lists_;  // guarded by mu_
};

// The one record every adapter of this process shares.
VersionLists& SharedVersionLists();

// The slugs of the cache's models with visibility "list", by ascending
// priority (ties keep file order); none when the cache does not decode.
std::vector<std::string> ListedModels(std::string_view cache);
// The cache's client_version; "" when it does not decode.
std::string CacheClientVersion(std::string_view cache);
// The model's supported_reasoning_levels efforts, in order, empty ones left
// out; none for an empty name, an undecodable cache or an unlisted model.
std::vector<std::string> SupportedEfforts(std::string_view cache, std::string_view model);
// The top-level model of config.toml (before the first table header), or "".
std::string DefaultModel(std::string_view config);

// The listed models split by the client that wrote them.
struct Split {
  std::vector<std::string> current;
  // The newer client's version; "" when the cache is not newer.
  std::string newer_version;
  std::vector<std::string> newer;
  // The cache is newer and no list of the installed version is known, so
  // which listed models need the newer client is unknown.
  bool newer_unknown = false;
  bool operator==(const Split&) const = default;
};

Split SplitModels(const std::vector<std::string>& listed, const std::string& cache_version,
                  const std::string& installed, const std::optional<std::vector<std::string>>& recorded);

// Reads the models cache in home and splits it; installed_version is asked
// only when the cache can be read. A split that found nothing newer records
// the listed models as the installed version's list.
Split ReadCatalog(VersionLists& lists, const std::string& home,
                  const std::function<std::string()>& installed_version);

// The model a turn runs with when it names none: the owner's model; else
// nothing when the newer models are unknown; else the newest of the
// preferred family among the current models, or nothing.
std::string PreferredModel(const std::string& configured, const Split& split);

// The last non-empty thread_name recorded for id in the session index; ""
// when none, or when the file cannot be read.
std::string ThreadName(const std::string& index_path, const std::string& id);

}  // namespace vorn::codex
