/*
 * Installs a new build when the console publishes one and later restarts into it. Update runs on
 * the caller's thread and reports through progress; its first install starts one background
 * thread, which sleeps until busy_ returns false and then calls restart_. Both threads call busy_,
 * so it must allow that. The thread's sleeps end early when the caller's stop context or the
 * destructor cancels stop_.
 */
#include "internal/runner/autoupdate/autoupdate.h"

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "internal/base/files.h"

namespace vorn::autoupdate {
namespace {

bool PermissionDenied(const base::Error& err) {
  const int code = base::ErrnoOf(err);
  return code == EACCES || code == EPERM;
}

}  // namespace

std::string Short(std::string_view sum) { return std::string(sum.substr(0, 12)); }

bool InBuildTree(const std::string& exe) {
  std::error_code ec;
  for (std::filesystem::path dir = std::filesystem::path(exe).parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (std::filesystem::exists(dir / "CMakeCache.txt", ec)) return true;
    // The parent of "/" is "/" again, so without this break the walk would never end; a relative
    // path ends at the empty path instead.
    if (dir == dir.root_path()) break;
  }
  return false;
}

std::unique_ptr<Updater> Updater::New(const std::string& console_url, Busy busy, base::Logger log, base::Context stop) {
  auto exe = base::ExecutablePath();
  if (!exe || InBuildTree(*exe)) return nullptr;
  return std::make_unique<Updater>(selfupdate::Source{.ServerURL = console_url, .Asset = selfupdate::AssetName()},
                                   std::move(*exe), std::move(busy), std::move(log), std::move(stop));
}

Updater::Updater(selfupdate::Source source, std::string exe, Busy busy, base::Logger log, base::Context stop,
                 RestartFn restart, const base::Clock& clock)
    : source_(std::move(source)),
      exe_(std::move(exe)),
      busy_(std::move(busy)),
      log_(std::move(log)),
      restart_(std::move(restart)),
      clock_(clock) {
  // A child context lets the destructor end the wait without cancelling the caller's stop.
  auto [ctx, cancel] = base::WithCancel(stop);
  stop_ = ctx;
  cancel_ = cancel;
}

Updater::~Updater() {
  // Cancelling must come first: the assignment below joins the thread, which would otherwise sleep
  // out its delay or keep waiting while a job is busy.
  cancel_();
  waiter_ = {};
}

base::Status Updater::Update(const base::Context& ctx, const std::function<void(std::string_view)>& progress) {
  progress("Checking the console for a new vorn build\u2026");
  auto r = source_.Check(ctx, exe_);
  if (!r) {
    if (PermissionDenied(r.error())) {
      return base::Failf("vorn may not replace {}; reinstall it with the install command", exe_);
    }
    return base::Fail(r.error());
  }
  if (!r->installed) {
    progress(fmt::format("vorn is up to date ({}).", Short(r->running)));
    return base::Ok();
  }
  progress(fmt::format("Installed build {} (was {}).", Short(r->published), Short(r->running)));
  progress(busy_() ? "vorn restarts as soon as no session is running."
                   : "Restarting vorn; it reconnects in a few seconds.");
  // Later installs find the flag set and start no second thread; the waiting one restarts whatever
  // build is then at exe_.
  std::call_once(restarting_, [this] { waiter_ = std::jthread([this] { RestartWhenIdle(); }); });
  return base::Ok();
}

void Updater::RestartWhenIdle() {
  if (!clock_.Sleep(stop_, kRestartDelay)) return;
  while (busy_()) {
    if (!clock_.Sleep(stop_, kBusyRecheck)) return;
  }
  log_.Info("restarting into the updated vorn");
  auto st = restart_(exe_);
  // Reached only when restart_ came back, so even an ok status is logged as an error.
  log_.Error("restart failed; the new build runs after the next restart",
             {{"err", st ? base::Error("restart returned") : st.error()}});
}

}  // namespace vorn::autoupdate
