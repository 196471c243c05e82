// The table from agent name to worker.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/workers/worker.h"

namespace vorn::workers {

// Copies of a Registry share one table. The table's map is never changed in
// place: Replace builds a new one and swaps it in whole, so a worker
// obtained from Get stays usable after a Replace. A default-constructed
// Registry has no table: it finds nothing and names nothing.
class Registry {
 public:
  Registry() = default;

  // Builds a new map keyed by each worker's Name (a later worker of a name
  // replaces an earlier one) and swaps it in under the write lock.
  void Replace(const std::vector<std::shared_ptr<Worker>>& workers);
  // The worker of that name, or nullptr.
  std::shared_ptr<Worker> Get(const std::string& name) const;
  // The registered names in ascending byte order.
  std::vector<std::string> Names() const;

 private:
  friend Registry NewRegistry(const std::vector<std::shared_ptr<Worker>>& workers);
  using Map = std::map<std::string, std::shared_ptr<Worker>>;
  struct Table {
    mutable std::shared_mutex mu;
    std::shared_ptr<const Map> workers;  // guarded by mu
  };
  std::shared_ptr<Table> table_;
};

// A Registry with a new table holding workers.
Registry NewRegistry(const std::vector<std::shared_ptr<Worker>>& workers);

}  // namespace vorn::workers
