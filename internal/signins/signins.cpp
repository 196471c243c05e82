/*
 * Gathers sign-ins from the built-in list, the folder's JSON files and plugin manifests, then
 * describes them for the console and for agents. Load starts the list and With extends a copy of
 * it; both validate each newcomer and refuse an id already present, so the earlier source wins.
 * Whatever is refused becomes a problem next to the sign-ins that were accepted. The remaining
 * functions only read a gathered list, and Described works out each sign-in's source again from
 * its id.
 */
#include "internal/signins/signins.h"

#include <algorithm>
#include <system_error>

#include "internal/base/files.h"
#include "internal/base/quote.h"
#include "internal/base/record.h"

namespace vorn::signins {
namespace {

using protocol::PluginManifest;
using protocol::SignInSpec;

// The hint must read on after the word "when", because AgentNote places it there.
SignInSpec BuiltIn(std::string id, std::string label, protocol::Argv login, std::string hint) {
  SignInSpec s;
  s.id = std::move(id);
  s.label = std::move(label);
  s.login = std::move(login);
  s.input = protocol::kSignInInputCode;
  s.hint = std::move(hint);
  return s;
}

bool Taken(std::span<const SignInSpec> sign_ins, std::string_view id) {
  return std::any_of(sign_ins.begin(), sign_ins.end(),
                     [&](const SignInSpec& s) { return s.id == id; });
}

// The *.json entries directly in dir, sorted by path. A missing folder holds
// none; any other failure to list it is returned.
base::Result<std::vector<std::filesystem::path>> JSONFiles(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    // A path that exists but is not a folder is treated like a missing one and raises no problem.
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return files;
    return base::Fail(base::ErrnoError(ec.value(), "open", dir.string()));
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops and the error
  // is seen only by the check below. The names read until then are dropped.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // Goes by name alone and is case-sensitive: a.JSON is passed over, while a subfolder called
    // x.json is listed.
    if (it->path().filename().string().ends_with(".json")) files.push_back(it->path());
  }
  if (ec) return base::Fail(base::ErrnoError(ec.value(), "read", dir.string()));
  // The order decides who keeps a duplicate id: if a.json and b.json both use one id, a.json gets
  // it and b.json becomes a problem.
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.native() < b.native(); });
  return files;
}

// Errors from reading, parsing and validating come back without the file name; Load puts it in
// front.
base::Result<SignInSpec> ReadSignIn(const std::filesystem::path& file) {
  auto bytes = base::ReadFile(file);
  if (!bytes) return base::Fail(bytes.error());
  auto spec = base::FromJSON<SignInSpec>(*bytes);
  if (!spec) return spec;
  if (auto st = spec->Validate(); !st) return base::Fail(st.error());
  return spec;
}

}  // namespace

std::vector<SignInSpec> BuiltIns() {
  return {
      BuiltIn("gcloud", "Google Cloud", {"gcloud", "auth", "login", "--no-launch-browser"},
              "gcloud, gsutil or bq say you are not signed in, or that credentials expired or need "
              "reauthentication"),
      BuiltIn("gcloud-adc", "Google Cloud default credentials",
              {"gcloud", "auth", "application-default", "login", "--no-launch-browser"},
              "Google client libraries, Terraform or other tools find no Application Default "
              "Credentials, or theirs expired"),
  };
}

std::filesystem::path Dir(const std::filesystem::path& home) { return home / "sign-ins"; }

Gathered Load(const std::filesystem::path& dir) {
  // The built-ins go in first, so a file can't replace one by reusing its id, and they are
  // returned even when the folder can't be listed.
  Gathered out{BuiltIns(), {}};
  auto files = JSONFiles(dir);
  if (!files) {
    out.problems.push_back(files.error());
    return out;
  }
  for (const std::filesystem::path& file : *files) {
    std::string name = file.filename().string();
    auto spec = ReadSignIn(file);
    if (!spec) {
      out.problems.push_back(base::Wrap(spec.error(), "{}", name));
    } else if (Taken(out.sign_ins, spec->id)) {
      out.problems.push_back(base::Errorf("{}: id {} is already taken", name, base::GoQuote(spec->id)));
    } else {
      out.sign_ins.push_back(std::move(*spec));
    }
  }
  return out;
}

Gathered With(std::span<const SignInSpec> sign_ins, std::span<const PluginManifest> manifests) {
  // The given sign-ins are copied without being checked again; only the manifests are validated
  // and compared, each also against those accepted before it.
  Gathered out{{sign_ins.begin(), sign_ins.end()}, {}};
  for (const PluginManifest& m : manifests) {
    const std::optional<SignInSpec>& spec = m.extensions.vorn.sign_in;
    if (!spec) {
      out.problems.push_back(base::Errorf("{}: not a sign-in plugin", m.name));
    } else if (auto st = spec->Validate(); !st) {
      out.problems.push_back(base::Wrap(st.error(), "{}", m.name));
    } else if (Taken(out.sign_ins, spec->id)) {
      out.problems.push_back(
          base::Errorf("{}: id {} is already taken", m.name, base::GoQuote(spec->id)));
    } else {
      out.sign_ins.push_back(*spec);
    }
  }
  return out;
}

// Returns a copy, which stays valid after the list is gone.
std::optional<SignInSpec> Find(std::span<const SignInSpec> sign_ins, std::string_view id) {
  for (const SignInSpec& s : sign_ins) {
    if (s.id == id) return s;
  }
  return std::nullopt;
}

std::string AttachedID(const PluginManifest& manifest) {
  const auto& spec = manifest.extensions.vorn.sign_in;
  return spec ? spec->id : "";
}

std::vector<protocol::SignIn> Described(std::span<const SignInSpec> sign_ins,
                                        std::span<const PluginManifest> manifests,
                                        const InstalledTest& installed, std::string_view system) {
  const std::vector<SignInSpec> builtins = BuiltIns();
  std::vector<protocol::SignIn> out;
  for (const SignInSpec& spec : sign_ins) {
    protocol::SignIn d = Describe(installed, system, spec);
    // The built-in check comes first, and relies on Load having refused other sign-ins with those
    // ids. An id that matches neither a built-in nor a manifest leaves the source unset.
    if (Taken(builtins, spec.id)) {
      d.source = protocol::kSignInSourceBuiltin;
    } else {
      auto it = std::find_if(manifests.begin(), manifests.end(),
                             [&](const PluginManifest& m) { return AttachedID(m) == spec.id; });
      if (it != manifests.end()) {
        d.source = protocol::kSignInSourcePlugin;
        d.plugin = it->name;
        d.version = it->version;
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

protocol::SignIn Describe(const InstalledTest& installed, std::string_view system,
                          const SignInSpec& sign_in) {
  protocol::SignIn d;
  d.id = sign_in.id;
  d.label = sign_in.label;
  d.program = sign_in.Program();
  // The test is called without a check, so it must hold a function; calling an empty std::function
  // throws.
  d.missing = !installed(d.program);
  // Set only when the program is missing and there is an install entry for this system. A program
  // already present is never offered for installation.
  d.installable = d.missing && !sign_in.InstallFor(system).empty();
  return d;
}

std::vector<std::string> AgentEnv(std::span<const SignInSpec> sign_ins) {
  std::vector<std::string> env;
  for (const SignInSpec& s : sign_ins) {
    for (const auto& [name, value] : s.agent_env) env.push_back(name + "=" + value);
  }
  // Sorting makes the result independent of the order of the sign-ins. Repeated names are not
  // merged: A=1 and A=2 both stay, in that order.
  std::sort(env.begin(), env.end());
  return env;
}

// Writes one line per sign-in between a fixed opening and closing text. The closing blank line
// separates the block from whatever follows it.
std::string AgentNote(std::span<const SignInSpec> sign_ins, const InstalledTest& installed) {
  if (sign_ins.empty()) return "";
  std::string note =
      "Sign-ins the user can run from the chat on this machine (end with \"SIGN-IN: <name>\"):\n";
  for (const SignInSpec& s : sign_ins) {
    std::string program = s.Program();
    std::string missing;
    // The extra advice names the sign-in by its id, the same text that starts its line in the
    // list.
    if (!installed(program)) {
      missing = fmt::format(
          " [{} is not installed yet: end with \"SIGN-IN: {}\" and the user can have it installed, "
          "or install it yourself for this user without sudo (Homebrew, pipx, or into "
          "~/.local/bin) and check it runs]",
          program, s.id);
    }
    // For the first built-in this gives "- gcloud (Google Cloud): when gcloud, gsutil or bq say
    // ...", followed by the advice if the program is missing.
    note += fmt::format("- {} ({}): when {}{}\n", s.id, s.label, s.hint, missing);
  }
  note +=
      "A tool you need that is not listed: end with \"SIGN-IN: <tool>\" anyway; the user can add a "
      "sign-in for it.\n\n";
  return note;
}

}  // namespace vorn::signins
