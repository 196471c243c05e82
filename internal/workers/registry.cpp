#include "internal/workers/registry.h"

#include <mutex>

namespace vorn::workers {

Registry NewRegistry(const std::vector<std::shared_ptr<Worker>>& workers) {
  Registry r;
  r.table_ = std::make_shared<Registry::Table>();
  r.Replace(workers);
  return r;
}

void Registry::Replace(const std::vector<std::shared_ptr<Worker>>& workers) {
  if (!table_) return;
  auto next = std::make_shared<Map>();
  for (const auto& w : workers) {
    if (w) (*next)[w->Name()] = w;
  }
  std::unique_lock lock(table_->mu);
  table_->workers = std::move(next);
}

std::shared_ptr<Worker> Registry::Get(const std::string& name) const {
  if (!table_) return nullptr;
  std::shared_lock lock(table_->mu);
  if (!table_->workers) return nullptr;
  auto it = table_->workers->find(name);
  return it == table_->workers->end() ? nullptr : it->second;
}

std::vector<std::string> Registry::Names() const {
  std::vector<std::string> names;
  if (!table_) return names;
  std::shared_lock lock(table_->mu);
  if (!table_->workers) return names;
  for (const auto& [name, w] : *table_->workers) names.push_back(name);
  return names;
}

}  // namespace vorn::workers
