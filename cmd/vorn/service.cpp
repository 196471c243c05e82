#include "cmd/vorn/service.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/platform.h"
#include "internal/base/process.h"
#include "internal/base/quote.h"
#include "internal/base/strings.h"
#include "internal/runner/macapp/macapp.h"
#include "internal/runner/paths/paths.h"
#include "internal/runner/setup/launchd.h"

namespace vorn::cmd {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLSRegister =
    "/System/Library/Frameworks/CoreServices.framework/Frameworks/LaunchServices.framework/Support/lsregister";
// How long an install waits for launchd to let a booted-out copy go.
constexpr auto kBootoutWait = std::chrono::seconds(5);
constexpr auto kBootoutPoll = std::chrono::milliseconds(100);

std::string Domain() { return fmt::format("gui/{}", ::getuid()); }
std::string Target() { return fmt::format("gui/{}/{}", ::getuid(), kServiceLabel); }

std::string PlistPath(const std::string& home) {
  return paths::Join(home, fmt::format("Library/LaunchAgents/{}.plist", kServiceLabel));
}
std::string LogPath(const std::string& home) { return paths::Join(home, "Library/Logs/quorvane-runner.log"); }

// Runs a launchd or LaunchServices call and waits for it, without a time
// limit; the end of ctx stops it. A program that cannot start counts as a
// failed call.
base::Result<base::ProcessResult> Run(const base::Context& ctx, std::vector<std::string> argv, bool collect = false) {
  base::ProcessSpec spec{.argv = std::move(argv), .merge_stderr = collect, .keep_output = collect};
  return base::RunProcess(ctx, spec);
}

bool Succeeds(const base::Context& ctx, std::vector<std::string> argv) {
  auto r = Run(ctx, std::move(argv));
  return r && r->Success();
}

// Unloads the agent at target when one is loaded and waits (up to
// kBootoutWait, a "print" that hangs included) until launchd no longer
// finds it, so that the bootstrap after it does not meet the old copy.
// Never stopped half-way: it is part of a replacement that, once begun,
// is finished.
void ReplaceLaunchdService(const std::string& target) {
  if (!Succeeds(base::Background(), {"launchctl", "bootout", target})) return;
  const auto [wait, stop] = base::WithTimeout(base::Background(), kBootoutWait);
  while (!wait.IsDone()) {
    if (!Succeeds(wait, {"launchctl", "print", target})) break;
    if (!base::SleepCtx(wait, kBootoutPoll)) break;
  }
  stop();
}

// The property list and its folder are readable by launchd, not private
// state; the file is replaced whole.
base::Status WriteFile(const std::string& path, std::string_view text) {
  VORN_RETURN_IF_ERROR(base::MkdirAll(fs::path(path).parent_path(), 0755));
  return base::WriteFileAtomic(path, text, {.mode = 0644});
}

}  // namespace

std::optional<std::string> ServiceUnavailable() {
  const char* path = std::getenv("PATH");
  if (base::FindExecutable("launchctl", path != nullptr ? path : "")) return std::nullopt;
  if (base::SystemName() != "darwin") return std::string(kServiceIsForMac);
  return "the background service runs under launchd, and there is no launchctl on PATH; keep the runner running "
         "with `vorn start`";
}

std::map<std::string, std::string> ServiceEnv() {
  auto get = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v != nullptr ? v : "");
  };
  std::map<std::string, std::string> env = {{"PATH", get("PATH")}, {"HOME", get("HOME")}};
  if (std::string home = get("QUORVANE_HOME"); !home.empty()) env["QUORVANE_HOME"] = home;
  return env;
}

std::string InstallMacApp(const std::string& home, const std::string& program) {
  const std::string bundle = paths::Join(home, "Applications/Vorn.app");
  auto installed = macapp::Install(bundle, program);
  if (!installed) {
    std::cout << fmt::format("Could not create {} ({}); vorn keeps running from {}.\n", bundle, installed.error(),
                             program);
    return program;
  }
  const std::string& exe = *installed;
  if (auto st = macapp::Link(program, exe); !st) {
    std::cout << fmt::format("Could not link {} to {}: {}\n", program, exe, st.error());
  }
  (void)Run(base::Background(), {std::string(kLSRegister), "-f", bundle});  // only helps macOS show the name and icon
  if (exe != program) {
    std::cout << fmt::format(
        "vorn now lives in {}, so macOS shows it as Vorn with its icon.\n"
        "macOS may ask once more for permissions it gave the old vorn.\n",
        bundle);
  }
  return exe;
}

base::Status InstallServiceFrom(const base::Context& ctx, const std::string& program,
                                const std::map<std::string, std::string>& env) {
  if (const std::optional<std::string> unavailable = ServiceUnavailable()) return base::Fail(base::Error(*unavailable));
  VORN_ASSIGN_OR_RETURN(const std::string home, paths::UserHome());
  const std::string plist = PlistPath(home);
  const std::string log = LogPath(home);
  VORN_RETURN_IF_ERROR(ctx.Err());
  const std::string exe = InstallMacApp(home, program);
  // Up to here the service in place, if any, is untouched. From here on it
  // is replaced whole, whatever ctx does: the new property list written
  // and the old copy booted out, a stop before the bootstrap would leave no
  // service, now or at the next login.
  VORN_RETURN_IF_ERROR(ctx.Err());
  VORN_RETURN_IF_ERROR(WriteFile(plist, setup::LaunchdPlist(kServiceLabel, macapp::kBundleID, exe, log, env)));
  ReplaceLaunchdService(Target());
  auto boot = Run(base::Background(), {"launchctl", "bootstrap", Domain(), plist}, /*collect=*/true);
  if (!boot) return base::Failf("launchctl bootstrap: {}", boot.error().Message());
  if (!boot->Success()) return base::Failf("launchctl bootstrap: {}", base::TrimSpace(boot->stdout_data));
  std::cout << fmt::format("The runner now runs in the background and starts when you log in.\nLogs: {}\n", log);
  return base::Ok();
}

base::Status InstallService() {
  VORN_ASSIGN_OR_RETURN(std::string exe, base::ExecutablePath());
  if (exe.empty()) return base::Failf("cannot find executable path");
  std::error_code ec;
  if (fs::path(exe).is_relative()) {
    if (exe.starts_with("./")) exe.erase(0, 2);
    exe = (fs::current_path(ec) / exe).lexically_normal().string();
  }
  // Without its links resolved the path may name a link the bundle's
  // install is about to replace, so an unresolvable path is refused.
  const fs::path resolved = fs::canonical(exe, ec);
  if (ec) return base::Failf("cannot resolve executable path {}: {}", exe, ec.message());
  return InstallServiceFrom(base::Background(), resolved.string(), ServiceEnv());
}

base::Status UninstallService() {
  if (const std::optional<std::string> unavailable = ServiceUnavailable()) {
    std::cout << fmt::format("Nothing removed: {}.\n", *unavailable);
    return base::Ok();
  }
  (void)Succeeds(base::Background(), {"launchctl", "bootout", Target()});
  if (auto home = paths::UserHome()) {
    std::error_code ec;
    fs::remove(PlistPath(*home), ec);
  }
  std::cout << "Background service removed. Run `vorn start` to run it by hand.\n";
  return base::Ok();
}

std::string ServiceStatus() {
  if (ServiceUnavailable()) {
    if (base::SystemName() != "darwin") {
      return "not running as a background service, which is for macOS; on this system keep the runner running with "
             "`vorn start`";
    }
    return "cannot tell whether the runner runs as a background service: there is no launchctl on PATH to ask";
  }
  return Succeeds(base::Background(), {"launchctl", "print", Target()}) ? "running as a background service"
                                                                        : "not running as a background service";
}

CommandResult CmdService(Args args) {
  std::vector<std::string> words;
  if (auto ended = ParseWords("service", args, &words)) return *ended;
  if (words.empty()) return UsageError("service", "say what to do: vorn service install|uninstall|status");
  const std::string& verb = words[0];
  if (verb != "install" && verb != "uninstall" && verb != "status") {
    return UsageError("service", fmt::format("unknown subcommand {}", base::GoQuote(verb)));
  }
  if (words.size() > 1) return UsageError("service", fmt::format("unexpected argument {}", base::GoQuote(words[1])));
  if (verb == "install") {
    VORN_RETURN_IF_ERROR(InstallService());
  } else if (verb == "uninstall") {
    VORN_RETURN_IF_ERROR(UninstallService());
  } else {
    std::cout << ServiceStatus() << "\n";
  }
  return kExitOK;
}

}  // namespace vorn::cmd
