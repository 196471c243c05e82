/*
 * Answers yes-or-no questions about a program by looking it up in fixed tables of names, name
 * prefixes and path prefixes. IsGit reads the executable path of a Proc and Protected reads both
 * its name and its path, while the other checks compare just the text they are given. Comparison
 * is by exact bytes, so letter case matters. The tables are compile-time constants, so the
 * functions share no changing state and can be called in any order.
 */
#include "internal/runner/sysload/tables.h"

#include <algorithm>
#include <array>

#include "internal/runner/sysload/text.h"

namespace vorn::sysload {
namespace {

constexpr std::array<std::string_view, 4> kAgentNames = {"claude", "codex", "cursor-agent", "agent"};
// Entries match whole, so python3 is listed beside python, and another versioned name would need
// an entry of its own. The names sh, bash and zsh also stand in kShellNames, so IsInterpreter and
// IsShell both answer true for them.
constexpr std::array<std::string_view, 11> kInterpreters = {"node", "bun", "deno", "python", "python3", "ruby",
                                                            "perl", "php", "sh",   "bash",   "zsh"};
// Names are expected without a file extension: "main" matches, "main.js" does not.
constexpr std::array<std::string_view, 9> kGenericScripts = {"index", "main", "cli",   "bin", "dist",
                                                             "src",   "lib",  "build", "out"};
// Besides command shells this holds tmux, screen and login, so IsShell answers true for them too.
constexpr std::array<std::string_view, 8> kShellNames = {"bash", "zsh",  "sh",     "fish",
                                                         "dash", "tmux", "screen", "login"};
// Protected tries these against the full name and against its first word. An entry holding a
// blank, such as "tmux: server", can match just the full name, because the first word there is
// "tmux:" with its colon, which differs from the entry "tmux".
constexpr std::array<std::string_view, 74> kProtectedNames = {"init",
                                                              "dbus-daemon",
                                                              "dbus-broker",
                                                              "dbus-launch",
                                                              "Xorg",
                                                              "Xwayland",
                                                              "X",
                                                              "pulseaudio",
                                                              "wireplumber",
                                                              "ssh-agent",
                                                              "gpg-agent",
                                                              "sshd",
                                                              "login",
                                                              "sudo",
                                                              "su",
                                                              "(sd-pam)",
                                                              "polkitd",
                                                              "keyring",
                                                              "kded5",
                                                              "kded6",
                                                              "ksmserver",
                                                              "krunner",
                                                              "xfce4-session",
                                                              "xfwm4",
                                                              "xfdesktop",
                                                              "lxsession",
                                                              "nautilus",
                                                              "evolution-data-server",
                                                              "tracker-miner-fs-3",
                                                              "ibus-daemon",
                                                              "fcitx5",
                                                              "update-notifier",
                                                              "snapd",
                                                              "packagekitd",
                                                              "containerd",
                                                              "dockerd",
                                                              "launchd",
                                                              "WindowServer",
                                                              "loginwindow",
                                                              "Dock",
                                                              "Finder",
                                                              "SystemUIServer",
                                                              "ControlCenter",
                                                              "NotificationCenter",
                                                              "Spotlight",
                                                              "cfprefsd",
                                                              "distnoted",
                                                              "coreaudiod",
                                                              "UserEventAgent",
                                                              "sharingd",
                                                              "trustd",
                                                              "secd",
                                                              "lsd",
                                                              "usernoted",
                                                              "WallpaperAgent",
                                                              "TextInputMenuAgent",
                                                              "universalaccessd",
                                                              "AirPlayUIAgent",
                                                              "talagent",
                                                              "nsurlsessiond",
                                                              "bird",
                                                              "cloudd",
                                                              "Docker",
                                                              "com.docker.backend",
                                                              "bash",
                                                              "zsh",
                                                              "fish",
                                                              "sh",
                                                              "dash",
                                                              "tcsh",
                                                              "tmux",
                                                              "tmux: server",
                                                              "screen",
                                                              "mosh-server"};
// The declared size must equal the number of entries. A larger size would fill the rest with empty
// views, and since every string starts with an empty one, Protected would then answer true for
// every process. Short entries reach far: "mds" also covers mds_stores.
constexpr std::array<std::string_view, 14> kProtectedPrefixes = {
    "systemd",  "gnome-", "gvfs", "at-spi",     "xdg-",       "kwin", "plasma",
    "pipewire", "gsd-",   "goa-", "evolution-", "com.apple.", "mds",  "Xvfb"};
// A trailing slash limits an entry to what lies inside that folder. "/usr/lib/gnome-" and
// "/usr/lib/policykit" have none, so they also cover longer names such as /usr/lib/gnome-shell/.
constexpr std::array<std::string_view, 11> kProtectedPaths = {
    "/System/",          "/usr/libexec/",      "/usr/sbin/",      "/sbin/",
    "/usr/lib/systemd/", "/lib/systemd/",      "/Library/Apple/", "/usr/lib/xorg/",
    "/usr/lib/gnome-",   "/usr/lib/policykit", "/snap/snapd/"};

// N is deduced from the argument, so tables of different sizes share this one linear search.
template <size_t N>
bool In(const std::array<std::string_view, N>& table, std::string_view s) {
  return std::find(table.begin(), table.end(), s) != table.end();
}

template <size_t N>
bool StartsWithAny(const std::array<std::string_view, N>& prefixes, std::string_view s) {
  return std::any_of(prefixes.begin(), prefixes.end(), [s](std::string_view p) { return s.starts_with(p); });
}

}  // namespace

bool IsInterpreter(std::string_view program) { return In(kInterpreters, program); }
bool IsGenericScript(std::string_view name) { return In(kGenericScripts, name); }
bool IsShell(std::string_view name) { return In(kShellNames, name); }

bool IsAgent(std::string_view name) {
  if (In(kAgentNames, name)) return true;
  // Cuts at the first blank: "node claude" leaves "claude" and matches, while "node -r claude"
  // leaves "-r claude" and does not. The word before the blank is not looked at.
  const size_t blank = name.find(' ');
  return blank != std::string_view::npos && In(kAgentNames, name.substr(blank + 1));
}

bool IsGit(const Proc& p) {
  // An empty path gives "." here and so ends in false.
  const std::string_view program = BaseName(p.path);
  // For /usr/lib/git-core/git-remote-https the program starts with "git-" and its folder's last
  // element is git-core, so it counts. A git-foo in /usr/local/bin does not, as its folder is
  // named bin.
  return program == "git" || (program.starts_with("git-") && BaseName(DirName(p.path)) == "git-core");
}

bool Protected(const Proc& p) {
  const std::string_view name = p.name;
  // With no blank in the name, find returns npos and first is the full name.
  const std::string_view first = name.substr(0, name.find(' '));
  // One hit is enough. Testing the prefixes against the first word loses nothing, since none of
  // them holds a blank. An empty path matches no entry, so such a process is judged by its name
  // alone.
  return In(kProtectedNames, name) || In(kProtectedNames, first) || StartsWithAny(kProtectedPrefixes, first) ||
         StartsWithAny(kProtectedPaths, p.path);
}

}  // namespace vorn::sysload
