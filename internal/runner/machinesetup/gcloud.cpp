#include "internal/runner/machinesetup/gcloud.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/protocol/validate.h"
#include "internal/runner/machinesetup/env.h"

namespace vorn::machinesetup {
namespace {

namespace p = protocol;
namespace fs = std::filesystem;

// The vendor's archive for Linux, the processor appended with ".tar.gz".
constexpr std::string_view kGCloudArchive =
    "https://dl.google.com/dl/cloudsdk/channels/rapid/downloads/google-cloud-cli-linux-";

// Unpacks into a download folder first, so an interrupted install leaves
// the previous CLI in place; pipefail makes a failed download stop the
// script rather than leave tar to guess.
std::string LinuxInstallScript() {
  return fmt::format(R"SH(set -eu
set -o pipefail
machine="$(uname -m)"
case "$machine" in
  x86_64) arch=x86_64 ;;
  aarch64|arm64) arch=arm ;;
  *) echo "no Google Cloud CLI download for $machine" >&2; exit 1 ;;
esac
dir="$HOME/.local/share"
mkdir -p "$dir" "$HOME/.local/bin"
rm -rf "$dir/google-cloud-sdk.download"
mkdir "$dir/google-cloud-sdk.download"
echo "Downloading the Google Cloud CLI…"
curl -fsSL "{}$arch.tar.gz" | tar -xz -C "$dir/google-cloud-sdk.download"
rm -rf "$dir/google-cloud-sdk"
mv "$dir/google-cloud-sdk.download/google-cloud-sdk" "$dir/google-cloud-sdk"
rmdir "$dir/google-cloud-sdk.download"
"$dir/google-cloud-sdk/install.sh" --quiet --usage-reporting false --path-update false --command-completion false
for name in gcloud gsutil bq; do
  ln -sfn "$dir/google-cloud-sdk/bin/$name" "$HOME/.local/bin/$name"
done
echo "Installed the Google Cloud CLI to $dir/google-cloud-sdk"
)SH",
                     kGCloudArchive);
}

Planned Refuse(std::string title, bool sign_in, std::string why) {
  return {.plan = {.Title = std::move(title), .SignIn = sign_in}, .status = base::Fail(base::Error(std::move(why)))};
}

Step RequireOnPath(const std::string& program) { return {.Kind = StepRequireOnPath, .Argv = {program}}; }

// Standard output of program with args; "" on any failure.
std::string Run(const base::Context& ctx, const std::string& program, std::vector<std::string> args) {
  args.insert(args.begin(), program);
  auto run = base::RunProcess(ctx, {.argv = std::move(args), .timeout = kGCloudProbeLimit});
  if (!run || !run->Success()) return "";
  return run->stdout_data;
}

std::string CredentialsFolder(const std::string& home) {
  const char* dir = std::getenv("CLOUDSDK_CONFIG");
  if (dir != nullptr && *dir != '\0') return dir;
  return (fs::path(home) / ".config" / "gcloud").string();
}

}  // namespace

std::string ADCType(const std::string& home) {
  auto bytes = base::ReadFile((fs::path(CredentialsFolder(home)) / "application_default_credentials.json").string());
  if (!bytes) return "";
  auto doc = base::ParseJSON(*bytes);
  if (doc && doc->IsObject()) {
    const base::JsonValue* type = doc->FindFold("type");
    if (type != nullptr && type->IsString() && !type->AsString().empty()) return type->AsString();
  }
  return "unknown";
}

std::string GCloudStamp(const std::string& home) {
  auto gcloud = LookUserPath("gcloud", home);
  if (!gcloud) return "no gcloud";
  std::vector<std::string> files = {*gcloud};
  std::error_code ec;
  if (const fs::path real = fs::canonical(*gcloud, ec); !ec) {
    files.push_back((real.parent_path().parent_path() / "VERSION").string());
  }
  const fs::path settings = CredentialsFolder(home);
  for (const char* name : {"active_config", "credentials.db", "legacy_credentials", "properties",
                           "application_default_credentials.json", "configurations"}) {
    files.push_back((settings / name).string());
  }
  std::vector<std::string> configurations;
  for (fs::directory_iterator it(settings / "configurations", ec), end; !ec && it != end; it.increment(ec)) {
    configurations.push_back(it->path().string());
  }
  std::sort(configurations.begin(), configurations.end());
  files.insert(files.end(), configurations.begin(), configurations.end());
  return base::FileStamps(files);
}

p::GCloudSetup ProbeGCloud(const base::Context& ctx, const std::string& home) {
  p::GCloudSetup out;
  auto gcloud = LookUserPath("gcloud", home);
  if (!gcloud) return out;

  if (auto v = base::ParseJSON(Run(ctx, *gcloud, {"version", "--format=json"})); v && v->IsObject()) {
    const base::JsonValue* sdk = v->Find("Google Cloud SDK");
    if (sdk != nullptr && sdk->IsString()) out.version = sdk->AsString();
  }
  if (auto list = base::ParseJSON(Run(ctx, *gcloud, {"auth", "list", "--format=json"})); list && list->IsArray()) {
    for (const base::JsonValue& entry : list->items()) {
      if (!entry.IsObject()) continue;
      const base::JsonValue* account = entry.FindFold("account");
      const base::JsonValue* status = entry.FindFold("status");
      out.accounts.push_back({.account = account != nullptr ? account->AsString() : "",
                              .active = status != nullptr && status->AsString() == "ACTIVE"});
    }
  }
  if (auto config = base::ParseJSON(Run(ctx, *gcloud, {"config", "list", "--format=json"}));
      config && config->IsObject()) {
    const base::JsonValue* core = config->FindFold("core");
    const base::JsonValue* project = core != nullptr ? core->FindFold("project") : nullptr;
    if (project != nullptr) out.project = project->AsString();
  }
  out.adc = ADCType(home);
  return out;
}

Planned GCloudInstallPlan(const p::SetupRequest& request, const Facts& facts) {
  const std::string title = Title(request);
  auto has = [&](const std::string& program) { return facts.Has && facts.Has(program); };
  Plan plan{.Title = title};
  if (facts.OS == "linux") {
    if (!has("curl") || !has("tar")) {
      return Refuse(title, false, "installing the Google Cloud CLI needs curl and tar; install them, then try again");
    }
    plan.Steps.push_back({.Kind = StepCommand, .Argv = {"bash", "-c", LinuxInstallScript()}});
  } else if (facts.OS == "darwin") {
    if (!has("brew")) {
      return Refuse(title, false,
                    fmt::format("installing the Google Cloud CLI on macOS needs Homebrew; install it from {} instead",
                                kGCloudInstallPage));
    }
    plan.Steps.push_back(
        {.Kind = StepCommand,
         .Argv = {"bash", "-lc", "brew install --cask gcloud-cli || brew install --cask google-cloud-sdk"},
         .Env = {"HOMEBREW_NO_AUTO_UPDATE=1"}});
  } else {
    return Refuse(title, false, fmt::format("install the Google Cloud CLI from {}", kGCloudInstallPage));
  }
  plan.Steps.push_back(RequireOnPath("gcloud"));
  return {.plan = std::move(plan), .status = base::Ok()};
}

Planned GCloudPlan(const p::SetupRequest& request, const Facts& facts) {
  const std::string title = Title(request);
  const std::string_view a = request.action;
  const bool sign_in = a == p::kSetupGCloudLogin || a == p::kSetupGCloudADC;
  if (!facts.Has || !facts.Has("gcloud")) return Refuse(title, sign_in, "install the Google Cloud CLI first");
  Plan plan{.Title = title, .SignIn = sign_in};
  if (a == p::kSetupGCloudLogin) {
    plan.Steps.push_back({.Kind = StepCommand,
                          .Argv = {"gcloud", "auth", "login", "--no-launch-browser"},
                          .PTY = true,
                          .Input = InputAfterURL});
  } else if (a == p::kSetupGCloudADC) {
    plan.Steps.push_back({.Kind = StepCommand,
                          .Argv = {"gcloud", "auth", "application-default", "login", "--no-launch-browser"},
                          .PTY = true,
                          .Input = InputAfterURL});
  } else if (a == p::kSetupGCloudLogout) {
    // Nothing to revoke ends with status 1, which is no failure here.
    plan.Steps.push_back(
        {.Kind = StepCommand, .Argv = {"gcloud", "auth", "revoke", "--all", "--quiet"}, .OKExit = {1}});
    plan.Steps.push_back(
        {.Kind = StepCommand, .Argv = {"gcloud", "auth", "application-default", "revoke", "--quiet"}, .OKExit = {1}});
  } else if (a == p::kSetupGCloudProject) {
    if (!p::ValidGCloudProject(request.project)) {
      return Refuse(title, false,
                    "a Google Cloud project id is 6 to 30 lowercase letters, digits and hyphens, e.g. my-app-123");
    }
    plan.Steps.push_back(
        {.Kind = StepCommand, .Argv = {"gcloud", "config", "set", "project", request.project, "--quiet"}});
  }
  return {.plan = std::move(plan), .status = base::Ok()};
}

}  // namespace vorn::machinesetup
