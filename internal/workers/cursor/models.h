// The Cursor agent's model list, as the program prints it for "models":
// parsed, and kept for a while per program so that choosing a turn's model
// does not run the program every turn.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/time.h"

namespace vorn::cursor {

// How long one model listing may run.
inline constexpr auto kListLimit = std::chrono::seconds(10);
// How long a cached listing serves the model choice of turns.
inline constexpr auto kListCacheTime = std::chrono::minutes(10);

struct ModelListing {
  // The model ids in the program's order, duplicates kept.
  std::vector<std::string> models;
  // The model the program marks as current (else as default); may be "".
  std::string current;
  bool operator==(const ModelListing&) const = default;
};

// Reads lines of the form "<id> - <description>" (ids in lower case). A
// description ending in "(current)", "(default)" or both words, separated
// by ", ", marks its model; the last line marked current wins, else the last
// marked default. Every other line is ignored.
ModelListing ParseModelList(std::string_view output);

// Runs program with the single argument "models" (at most kListLimit within
// ctx) and parses its standard output. Any failure gives an empty listing.
ModelListing ListModels(const base::Context& ctx, const std::string& program);

// Listings per program, each kept for kListCacheTime. The lock is held
// while a listing is fetched, so turns that start together run the program
// once. Never written to disk.
class ModelCache {
 public:
  using Fetch = std::function<ModelListing(const std::string& program)>;

  // fetch defaults to ListModels with no deadline but its own.
  explicit ModelCache(const base::Clock& clock = base::SystemClock(), Fetch fetch = nullptr);

  // The cached listing of program when it is younger than kListCacheTime;
  // otherwise a fresh one, kept when it names at least one model. An empty
  // fetch leaves an older entry in place and is tried again next time.
  ModelListing Listed(const std::string& program);

 private:
  struct Entry {
    ModelListing listing;
    std::chrono::steady_clock::time_point at;
  };
  const base::Clock& clock_;
  Fetch fetch_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;  // guarded by mu_
};

// The one cache of this process.
ModelCache& SharedModelCache();

}  // namespace vorn::cursor
