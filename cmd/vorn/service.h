// vorn service: the per-user launchd agent that starts `vorn start` at login
// and again whenever it exits, and its installation, which the set-up
// wizard and the first-run app share.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/vorn/dispatch.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace vorn::cmd {

// The agent's launchd label; its property list is
// ~/Library/LaunchAgents/<label>.plist.
inline constexpr std::string_view kServiceLabel = "app.vorn.runner.agent";

// What a system other than macOS is told of the background service.
inline constexpr std::string_view kServiceIsForMac =
    "the background service is for macOS; on this system keep the runner running with `vorn start`";

// Why the background service cannot run on this system and how the runner
// is kept running instead (a sentence without a full stop), or nullopt
// where it can: it runs under launchd, so it needs `launchctl` on PATH.
// Elsewhere than on macOS that is kServiceIsForMac.
std::optional<std::string> ServiceUnavailable();

// vorn service install|uninstall|status (exactly one word).
CommandResult CmdService(Args args);

// Installs the agent for the running executable (its absolute path with
// symbolic links resolved) and ServiceEnv().
base::Status InstallService();

// Installs the agent for program with env: places program in
// ~/Applications/Vorn.app (InstallMacApp), writes the property list (0644,
// replacing an earlier one), boots out a loaded copy and waits for it to
// go, then bootstraps the new one into the owner's gui domain. Fails only
// when the service is not available here (ServiceUnavailable, before
// anything is copied or written), the home folder is unknown, the property
// list cannot be written, the bootstrap fails ("launchctl bootstrap:
// <launchctl's own message>"), or ctx ended first.
// ctx is checked before each step up to the property list's write: ended
// by then, it leaves the service in place untouched and nothing new
// installed. From the write on the replacement is finished whatever ctx
// does (the boot-out, the wait for the old copy, which a hanging launchctl
// cannot stretch, and the bootstrap): stopped half-way it would leave the
// owner with no service at all.
// Prints what it did on standard output.
base::Status InstallServiceFrom(const base::Context& ctx, const std::string& program,
                                const std::map<std::string, std::string>& env);

// The agent's environment: PATH and HOME as this process has them (empty
// when unset), and QUORVANE_HOME only when it is set and not empty.
std::map<std::string, std::string> ServiceEnv();

// Places program in the app bundle <home>/Applications/Vorn.app, leaves a
// link to the bundle's executable where program was, registers the bundle
// with LaunchServices and returns the path the agent is to run. When the
// bundle cannot be made, says so and returns program itself.
std::string InstallMacApp(const std::string& home, const std::string& program);

// Boots the agent out and removes its property list; the bundle, the link
// and the log stay. Never fails; where the service is not available it says
// why and removes nothing.
base::Status UninstallService();

// "running as a background service" when launchd knows the label, else
// "not running as a background service"; on another system than macOS the
// latter with kServiceIsForMac; on macOS without launchctl, that it cannot
// tell.
std::string ServiceStatus();

}  // namespace vorn::cmd
