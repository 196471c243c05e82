/*
 * Sets the app up through osascript dialogs and turns the result into an exit code and a closing
 * message. RunDialogApp picks the target and calls InstallApp, which settles the console address
 * first and only then installs, links, saves the address and starts the service, returning at the
 * first failure among these. ShowDialog and AskText both wrap the expression built by
 * DialogCommand and run it through Osascript, so a cancelled dialog and a failed one look the same
 * to their callers. ErrCancelled carries a refusal up to RunDialogApp, which ends without a
 * message for it.
 */
#include "cmd/vorn/app_dialogs.h"

#include <sys/stat.h>

#include <iostream>

#include <fmt/format.h>

#include "cmd/vorn/app_entry.h"
#include "cmd/vorn/app_shell.h"
#include "cmd/vorn/app_work.h"
#include "cmd/vorn/browser.h"
#include "cmd/vorn/env_file.h"
#include "cmd/vorn/login.h"
#include "cmd/vorn/service.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/runner/credentials/credentials.h"
#include "internal/runner/macapp/macapp.h"
#include "internal/runner/macsetup/address.h"
#include "internal/runner/paths/paths.h"

namespace vorn::cmd {
namespace {

constexpr std::string_view kIconFile = "Contents/Resources/vorn.icns";

// stat follows symbolic links, so a link whose target is gone counts as missing. An empty path is
// answered without a system call.
bool Exists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

std::string UserHomeOrEmpty() {
  auto home = paths::UserHome();
  return home ? *home : "";
}

std::string WithoutTrailingSlashes(std::string s) {
  while (s.ends_with('/')) s.pop_back();
  return s;
}

// osascript's standard output, trimmed; nullopt when it failed (the
// dialog's Cancel button makes it fail). It draws on the owner's desktop:
// it gets the environment vorn was started with, nothing of a .env.
std::optional<std::string> Osascript(const std::string& script) {
  // The script travels as one argument with no shell in between, so AppleScript quoting is the
  // only quoting it needs.
  base::ProcessSpec spec;
  spec.argv = {"osascript", "-e", script};
  spec.env = OwnersEnvironment();
  spec.output_cap = 1 << 20;
  auto r = base::RunProcess(base::Background(), spec);
  if (!r || !r->Success()) return std::nullopt;
  return std::string(base::TrimSpace(r->stdout_data));
}

}  // namespace

// One static sentinel serves all callers, which lets RunDialogApp recognise it with base::Is.
const base::Error& ErrCancelled() {
  static const base::Error err = base::Error::Sentinel("cancelled");
  return err;
}

// Backslashes and double quotes get a backslash in front, so the text cannot end the literal
// early: say "hi" becomes "say \"hi\"". Other characters, line breaks included, pass through
// unchanged.
std::string AppleString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// For the buttons Cancel and Continue the tail reads: buttons {"Cancel", "Continue"} default
// button "Continue". An answer, even an empty one, adds the input field; nullopt leaves it out.
std::string DialogCommand(const std::string& icon, const std::string& text, const std::vector<std::string>& buttons,
                          const std::optional<std::string>& answer) {
  std::string cmd = "display dialog " + AppleString(text);
  if (answer) cmd += " default answer " + AppleString(*answer);
  cmd += " with title " + AppleString("Vorn") + " buttons {";
  for (size_t i = 0; i < buttons.size(); ++i) cmd += (i ? ", " : "") + AppleString(buttons[i]);
  cmd += "} default button " + AppleString(buttons.empty() ? "" : buttons.back());
  if (Exists(icon)) cmd += " with icon POSIX file " + AppleString(icon);
  return cmd;
}

// The parentheses make AppleScript evaluate the dialog first and then take one property of its
// reply. Callers compare the result with a button label, so "" counts as not pressed.
std::string ShowDialog(const std::string& icon, const std::string& text, const std::vector<std::string>& buttons) {
  return Osascript("button returned of (" + DialogCommand(icon, text, buttons, std::nullopt) + ")").value_or("");
}

std::optional<std::string> AskText(const std::string& icon, const std::string& text, const std::string& answer,
                                   const std::vector<std::string>& buttons) {
  return Osascript("text returned of (" + DialogCommand(icon, text, buttons, answer) + ")");
}

base::Result<Installed> InstallApp(const base::Context& ctx, const std::string& bundle, const std::string& target) {
  VORN_ASSIGN_OR_RETURN(const std::string exe, base::ExecutablePath());
  // creds may hold an error here, so its fields are read only where linked is true or after a
  // fresh link has replaced it.
  auto creds = credentials::Load(paths::CredentialsFile());
  const bool linked = creds.has_value();
  const std::string icon = paths::Join(bundle, std::string(kIconFile));
  // The address in the opened bundle takes precedence over the one left in an earlier
  // installation.
  std::string saved = macapp::ServerURL(bundle);
  if (saved.empty()) saved = macapp::ServerURL(target);

  std::string console;
  std::string link_code;
  bool skip_link = false;
  // No question is needed when the machine is linked and the saved address is absent or names the
  // same console. A different saved address leads to the question, even on a linked machine.
  if (linked && (saved.empty() || WithoutTrailingSlashes(saved) == creds->server_url)) {
    console = creds->server_url;
    skip_link = true;
  } else {
    auto [clip_address, clip_code] = macsetup::SplitLink(ClipboardURL());
    // The text about an earlier approval appears only when the clipboard holds a link code and no
    // saved address displaces the clipboard's address in the input field.
    const std::string question =
        !clip_code.empty() && saved.empty()
            ? "Connect this Mac to your Vorn console, so agents can work on it.\n\nYou already approved it on the "
              "console's setup page.\n\nConsole address:"
            : "Connect this Mac to your Vorn console, so agents can work on it.\n\nYour browser opens next: press "
              "Approve there.\n\nConsole address:";
    auto answer = AskText(icon, question, saved.empty() ? clip_address : saved, {"Cancel", "Continue"});
    if (!answer) return base::Fail(ErrCancelled());
    // The owner may paste a whole link, so a code is split off before the address is checked.
    auto [typed, code] = macsetup::SplitLink(base::TrimSpace(*answer));
    VORN_ASSIGN_OR_RETURN(console, macsetup::ConsoleURL(typed));
    link_code = code;
    if (link_code.empty()) {
      if (auto clip_console = macsetup::ConsoleURL(clip_address); clip_console && *clip_console == console) {
        link_code = clip_code;
      }
    }
    if (linked && console != creds->server_url) {
      const std::string relink =
          fmt::format("This Mac is linked to {}.\n\nLink it to {} instead?", creds->server_url, console);
      // Anything but "Link" stops here, a dialog that could not be shown included, so the existing
      // link is not replaced without consent.
      if (ShowDialog(icon, relink, {"Cancel", "Link"}) != "Link") return base::Fail(ErrCancelled());
    }
    // Covers a saved address that differed while the owner typed the console already linked: the
    // existing credentials are kept.
    skip_link = linked && console == creds->server_url;
  }

  // Both cancellation points lie above, so backing out leaves the target without a new
  // installation.
  if (auto st = macapp::Install(target, exe); !st) {
    return base::Fail(base::Wrap(st.error(), "could not install into {}", target));
  }
  if (!skip_link) {
    auto fresh = LinkMachine(ctx, {.console_url = console,
                                   .relay_url = "",
                                   .name = DefaultMachineName(),
                                   .open_browser = true,
                                   .link_code = link_code});
    if (!fresh) return base::Fail(base::Wrap(fresh.error(), "could not link this Mac to {}", console));
    // From here creds describes the new link, which the returned machine name relies on.
    creds = std::move(fresh);
  }
  // Saved only once a link to this console exists, so a failed link does not record its address in
  // the target.
  VORN_RETURN_IF_ERROR(macapp::SetServerURL(target, console));
  const std::string home = UserHomeOrEmpty();
  // The service is given the installed copy's executable, not the one running now, which may sit
  // in a download folder.
  if (auto st = InstallServiceFrom(ctx, BundleExecutable(target), AppServiceEnv(ctx, home)); !st) {
    return base::Fail(base::Wrap(st.error(), "could not start the background service"));
  }
  // The command link is a convenience: its failure is not the owner's
  // problem here.
  const std::string bin = paths::Join(home, ".local/bin");
  if (base::MkdirAll(bin, 0755)) (void)macapp::Link(paths::Join(bin, "vorn"), BundleExecutable(target));
  return Installed{console, creds->runner_name};
}

int RunDialogApp(const base::Context& ctx, const std::string& bundle) {
  const std::string target = InstallTarget(bundle, UserHomeOrEmpty());
  auto installed = InstallApp(ctx, bundle, target);
  std::string icon;
  // Looked up after InstallApp, because the target may not have had an icon before. If neither
  // copy has one, icon stays empty and DialogCommand omits its clause.
  for (const std::string& candidate :
       {paths::Join(target, std::string(kIconFile)), paths::Join(bundle, std::string(kIconFile))}) {
    if (Exists(candidate)) {
      icon = candidate;
      break;
    }
  }
  if (!installed) {
    if (base::Is(installed.error(), ErrCancelled())) return 0;
    (void)ShowDialog(icon, "Vorn could not finish setting up.\n\n" + installed.error().Message(), {"OK"});
    return 1;
  }
  const std::string done = fmt::format(
      "This Mac is connected as \u201c{}\u201d.\n\nVorn runs in the background and starts when you log in. Choose "
      "the projects agents may work in from the console.",
      installed->name);
  if (ShowDialog(icon, done, {"Later", "Open console"}) == "Open console") OpenURL(installed->console);
  return 0;
}

}  // namespace vorn::cmd
