#include "cmd/vorn/app_work.h"

#include <cstdlib>

#include "cmd/vorn/browser.h"
#include "cmd/vorn/login.h"
#include "cmd/vorn/service.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/runner/macapp/macapp.h"
#include "internal/runner/macsetup/address.h"
#include "internal/runner/paths/paths.h"

namespace vorn::cmd {
namespace {

constexpr auto kLoginShellLimit = std::chrono::seconds(8);
constexpr std::string_view kPathStart = "__VORN_PATH__";
constexpr std::string_view kPathEnd = "__VORN_END__";

deviceflow::Client ClientFor(const std::string& console) {
  return deviceflow::Client{.server_url = console, .client_id = std::string(kClientID)};
}

std::string UserHomeOrEmpty() {
  auto home = paths::UserHome();
  return home ? *home : "";
}

std::string Parent(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

}  // namespace

std::string BundleExecutable(const std::string& bundle) { return paths::Join(bundle, "Contents/MacOS/vorn"); }

std::string DisplayFolder(const std::string& path, const std::string& home) {
  if (!home.empty() && path.starts_with(home + "/")) return "~/" + path.substr(home.size() + 1);
  return path;
}

void MachineWork::Open(const std::string& address) { OpenURL(address); }

base::Result<std::string> MachineWork::Redeem(const base::Context& ctx, const std::string& console,
                                              const std::string& link) {
  return ClientFor(console).Redeem(ctx, link);
}

base::Result<deviceflow::Code> MachineWork::RequestCode(const base::Context& ctx, const std::string& console) {
  return ClientFor(console).RequestCode(ctx);
}

base::Result<std::string> MachineWork::WaitForApproval(const base::Context& ctx, const std::string& console,
                                                       const deviceflow::Code& code) {
  return ClientFor(console).WaitForToken(ctx, code);
}

base::Result<std::string> MachineWork::Run(const base::Context& ctx, macsetup::Task task, const std::string& console,
                                           const std::string& session) {
  const std::string home = UserHomeOrEmpty();
  switch (task) {
    case macsetup::TaskCopyApp: {
      const std::string folder = Parent(installed_);
      auto installed = [&]() -> base::Status {
        VORN_ASSIGN_OR_RETURN(const std::string exe, base::ExecutablePath());
        VORN_RETURN_IF_ERROR(macapp::Install(installed_, exe));
        return base::Ok();
      }();
      if (!installed) return base::Fail(base::Wrap(installed.error(), "could not copy Vorn into {}", folder));
      return "In " + DisplayFolder(folder, home);
    }
    case macsetup::TaskConnect: {
      auto creds = ConnectMachine(
          ctx, {.console_url = console, .relay_url = "", .session_token = session, .name = DefaultMachineName()});
      if (!creds) {
        return base::Fail(base::Wrap(creds.error(), "could not connect this Mac to {}", macsetup::Host(console)));
      }
      VORN_RETURN_IF_ERROR(macapp::SetServerURL(installed_, console));
      return creds->runner_name;
    }
    case macsetup::TaskBackground: {
      const std::map<std::string, std::string> env = AppServiceEnv(ctx, home);
      if (auto st = InstallServiceFrom(ctx, BundleExecutable(installed_), env); !st) {
        return base::Fail(base::Wrap(st.error(), "could not start Vorn in the background"));
      }
      return std::string("Starts when you log in");
    }
    case macsetup::TaskCommand: {
      const std::string bin = paths::Join(home, ".local/bin");
      auto linked = [&]() -> base::Status {
        VORN_RETURN_IF_ERROR(base::MkdirAll(bin, 0755));
        return macapp::Link(paths::Join(bin, "vorn"), BundleExecutable(installed_));
      }();
      // The command is a convenience: set-up goes on without it.
      if (!linked) return "Not added: " + linked.error().Message();
      return "In " + DisplayFolder(bin, home) + ": vorn status, vorn doctor";
    }
  }
  return base::Failf("unknown set-up task {}", static_cast<int>(task));
}

std::map<std::string, std::string> AppServiceEnv(const base::Context& ctx, const std::string& home) {
  std::map<std::string, std::string> env = ServiceEnv();
  env["PATH"] = ServicePath(LoginShellPath(ctx), Getenv("PATH"), home);
  return env;
}

std::string LoginShellPath(const base::Context& ctx) {
  std::string shell = Getenv("SHELL");
  if (shell.empty()) shell = "/bin/zsh";
  base::ProcessSpec spec;
  spec.argv = {shell, "-ilc", "printf '%s%s%s' " + std::string(kPathStart) + " \"$PATH\" " + std::string(kPathEnd)};
  spec.timeout = kLoginShellLimit;
  spec.kill_grace = std::chrono::seconds(0);
  spec.kill_group_on_exit = true;
  spec.output_cap = 1 << 20;
  // What the shell printed before it failed or was stopped still counts.
  auto r = base::RunProcess(ctx, spec);
  return r ? MarkedPath(r->stdout_data) : "";
}

std::string MarkedPath(std::string_view output) {
  const size_t start = output.find(kPathStart);
  if (start == std::string_view::npos) return "";
  const std::string_view rest = output.substr(start + kPathStart.size());
  const size_t end = rest.find(kPathEnd);
  if (end == std::string_view::npos) return "";
  return std::string(base::TrimSpace(rest.substr(0, end)));
}

std::string ServicePath(std::string_view shell_path, std::string_view current_path, const std::string& home) {
  if (!shell_path.empty() && shell_path.starts_with('/')) return std::string(shell_path);
  std::vector<std::string> entries;
  for (size_t at = 0;;) {
    const size_t colon = current_path.find(':', at);
    entries.emplace_back(
        current_path.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at));
    if (colon == std::string_view::npos) break;
    at = colon + 1;
  }
  for (const std::string& dir :
       {paths::Join(home, ".local/bin"), std::string("/opt/homebrew/bin"), std::string("/usr/local/bin")}) {
    if (std::find(entries.begin(), entries.end(), dir) == entries.end()) entries.push_back(dir);
  }
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) out += (i ? ":" : "") + entries[i];
  return out;
}

}  // namespace vorn::cmd
