// The agent adapters this build offers. Each agent program's package gives
// one factory; an agent whose factory is empty is never registered.
#include "cmd/vorn/workers.h"

namespace vorn::cmd {

const AdapterFactories& BuiltAdapterFactories() {
  static const AdapterFactories factories = {
      .claude = nullptr,
      .codex = nullptr,
      .cursor = nullptr,
  };
  return factories;
}

}  // namespace vorn::cmd
