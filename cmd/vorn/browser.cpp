// The browser opener.
#include "cmd/vorn/browser.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/platform.h"
#include "internal/base/process.h"

namespace vorn::cmd {
namespace {

// The opener returns as soon as the browser has the address; anything
// slower is a hang, and the whole group it started is stopped.
constexpr base::Duration kOpenLimit = std::chrono::seconds(10);

// The openers still running, each waited for on a thread of its own so
// that the caller never waits. Threads that ended are joined at the next
// start; those still running when the program ends are waited for (each
// within its limit), so an address opened just before the end still opens.
class Openers {
 public:
  ~Openers() {
    std::lock_guard lock(mu_);
    for (const std::unique_ptr<Opening>& o : openings_) {
      if (o->thread.joinable()) o->thread.join();
    }
  }

  // Stops every opener still running (its whole group) and waits for it.
  void StopAll() {
    std::lock_guard lock(mu_);
    for (const std::unique_ptr<Opening>& o : openings_) o->thread.request_stop();
    openings_.clear();
  }

  void Start(base::ProcessSpec spec) {
    std::lock_guard lock(mu_);
    std::erase_if(openings_, [](const std::unique_ptr<Opening>& o) { return o->ended.load(); });
    auto opening = std::make_unique<Opening>();
    Opening* raw = opening.get();
    raw->thread = std::jthread([raw, spec = std::move(spec)](std::stop_token stop) {
      const auto [ctx, cancel] = base::WithCancel(base::Background());
      {
        const std::stop_callback on_stop(stop, [&cancel] { cancel(); });
        // Nothing to report: the address is printed for the owner anyway.
        (void)base::RunProcess(ctx, spec);
      }
      cancel();
      raw->ended = true;
    });
    openings_.push_back(std::move(opening));
  }

 private:
  struct Opening {
    std::atomic<bool> ended{false};
    std::jthread thread;
  };

  std::mutex mu_;
  std::vector<std::unique_ptr<Opening>> openings_;  // guarded by mu_
};

Openers& TheOpeners() {
  static Openers openers;
  return openers;
}

// The desktop's opener (base::DesktopOpener) when it is on PATH; "" where
// there is none to run.
std::string InstalledOpener() {
  std::string opener = base::DesktopOpener();
  const char* path = std::getenv("PATH");
  if (opener.empty() || !base::FindExecutable(opener, path != nullptr ? path : "")) return "";
  return opener;
}

bool Disabled() {
  const char* off = std::getenv("RUNNER_NO_BROWSER");
  return off != nullptr && *off != '\0';
}

}  // namespace

bool BrowserOpens() { return !Disabled() && !InstalledOpener().empty(); }

bool SystemBrowserOpens() { return !InstalledOpener().empty(); }

void StopOpeners() { TheOpeners().StopAll(); }

void OpenURL(std::string_view address) {
  if (Disabled()) return;
  std::string opener = InstalledOpener();
  if (opener.empty()) return;
  base::ProcessSpec spec;
  spec.argv = {std::move(opener), std::string(address)};
  spec.timeout = kOpenLimit;
  spec.kill_grace = std::chrono::seconds(1);
  // Whatever it says is of no use here; keep little of it.
  spec.output_cap = 4096;
  TheOpeners().Start(std::move(spec));
}

}  // namespace vorn::cmd
