// vorn watchdog set|off|run|status, and repair and repair-status.
#include "cmd/vorn/watchdog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "cmd/vorn/machine_tokens.h"
#include "cmd/vorn/start.h"
#include "internal/base/defer.h"
#include "internal/base/flags.h"
#include "internal/base/http.h"
#include "internal/base/json.h"
#include "internal/base/quote.h"
#include "internal/base/regex.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/chatcrypto/pairing_file.h"
#include "internal/ghauth/login.h"
#include "internal/protocol/events.h"
#include "internal/runner/journal/journal.h"
#include "internal/runner/localconfig/config.h"
#include "internal/runner/paths/paths.h"
#include "internal/runner/relayhttp/relayhttp.h"
#include "internal/runner/secretsclient/secretsclient.h"

namespace vorn::cmd {
namespace {

constexpr size_t kMaxPrompt = 65'536;
constexpr size_t kMaxRepairAnswer = 1'048'576;
constexpr auto kRepairLimit = std::chrono::seconds(30);

// The body of a repair request.
struct RepairRequest {
  std::string cli;
  std::string key;
  std::string prompt;
};
VORN_RECORD(RepairRequest, ALWAYS(cli), ALWAYS(key), ALWAYS(prompt));

// What `repair` prints of the job the relay made.
struct RepairSummary {
  std::string id;
  std::string repo;
  std::string status;
};
VORN_RECORD(RepairSummary, ALWAYS(id), ALWAYS(repo), ALWAYS(status));

// The one project a verb names after its flags, or the shared answer to a
// command line that names none or more.
std::optional<int> CheckOneProject(base::FlagSet& flags, std::string_view verb) {
  const std::vector<std::string>& words = flags.Args();
  if (words.empty()) return UsageError(flags, fmt::format("say which project: vorn watchdog {} <repo>", verb));
  if (words.size() > 1) return UsageError(flags, fmt::format("unexpected argument {}", base::GoQuote(words[1])));
  return std::nullopt;
}

std::string StatusDir() { return paths::Join(paths::Home(), "watchdogs"); }

// A Manager that only reads: status files and runner.json.
watchdog::Manager ReadingManager() {
  return {.dir = StatusDir(), .config = [] { return localconfig::Load(paths::ConfigFile()); }};
}

void Print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Stores the project's watchdog settings (or removes them with nullopt),
// leaving the rest of the project's entry as it was.
base::Status SaveWatchdog(const std::string& project, const std::optional<localconfig::WatchdogSettings>& settings) {
  const std::string path = paths::ConfigFile();
  VORN_RETURN_IF_ERROR(
      localconfig::Update(path, [&](const localconfig::Config& current) -> base::Result<localconfig::Config> {
        VORN_RETURN_IF_ERROR(current.ResolveRepo(project));
        localconfig::Config next = current;
        next.repo_settings[project].watchdog = settings;
        return next;
      }));
  Print(
      fmt::format("Saved watchdog configuration for {}. A running runner picks it up within seconds; use vorn "
                  "watchdog status {} to inspect it.\n",
                  project, project));
  return base::Ok();
}

CommandResult Set(Args args) {
  base::FlagSet flags("watchdog set");
  std::string every, timeout;
  flags.StringVar(&every, "every", "1h", "how often the check runs");
  flags.StringVar(&timeout, "timeout", "10m", "how long one run may take");
  if (auto ended = ParseFlags(flags, args, true)) return *ended;
  const std::vector<std::string>& words = flags.Args();
  if (words.size() < 2) return UsageError(flags, "say both: vorn watchdog set <repo> <command>");
  if (words.size() > 2) {
    return UsageError(flags,
                      fmt::format("unexpected argument {} (quote a command that has blanks)", base::GoQuote(words[2])));
  }
  const localconfig::WatchdogSettings settings{.command = words[1], .every = every, .timeout = timeout};
  // A value that is no duration is a bad command line; one out of range is
  // a setting refused (Durations).
  for (const auto& [flag, value] : {std::pair{"--every", &every}, std::pair{"--timeout", &timeout}}) {
    if (!base::ParseDuration(*value)) {
      return UsageError(
          flags, fmt::format("{} {} is not a duration: give one such as 1h or 10m", flag, base::GoQuote(*value)));
    }
  }
  VORN_RETURN_IF_ERROR(settings.Durations());
  VORN_RETURN_IF_ERROR(SaveWatchdog(words[0], settings));
  return kExitOK;
}

CommandResult Run(const base::Context& ctx, const std::string& project) {
  IncludeUserBin();
  VORN_ASSIGN_OR_RETURN(credentials::Credentials creds, credentials::Load(paths::CredentialsFile()));
  VORN_RETURN_IF_ERROR(WatchdogManager(creds).RunOnce(ctx, project));
  Print(fmt::format("Watchdog passed for {}.\n", project));
  return kExitOK;
}

CommandResult ShowStatus(const std::string& project) {
  VORN_ASSIGN_OR_RETURN(localconfig::Config config, localconfig::Load(paths::ConfigFile()));
  VORN_RETURN_IF_ERROR(config.ResolveRepo(project));
  if (auto settings = config.SettingsFor(project).watchdog) {
    VORN_ASSIGN_OR_RETURN(localconfig::WatchdogDurations d, settings->Durations());
    Print(fmt::format("Watchdog enabled: every {}, timeout {}.\n", watchdog::DurationText(d.every),
                      watchdog::DurationText(d.timeout)));
  } else {
    Print("Watchdog disabled.\n");
  }
  auto status = ReadingManager().ReadStatus(project);
  if (!status && base::IsNotExist(status.error())) {
    Print("No recorded run.\n");
    return kExitOK;
  }
  if (!status) return base::Fail(status.error());
  VORN_ASSIGN_OR_RETURN(std::string text, base::ToJSONIndent(*status, "  "));
  Print(text + "\n");
  return kExitOK;
}

// At most limit + 1 bytes of the file, so a longer file shows as such.
base::Result<std::string> ReadPrompt(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError(errno, "open", path));
  const base::Defer close_fd([fd] { ::close(fd); });
  std::string bytes(kMaxPrompt + 1, '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError(errno, "read", path));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  if (got > kMaxPrompt || base::TrimSpace(bytes).empty()) {
    return base::Failf("repair prompt must contain 1 to {} bytes", kMaxPrompt);
  }
  return bytes;
}

std::string OneOf(std::string_view text, std::initializer_list<std::string_view> known) {
  for (std::string_view k : known) {
    if (text == k) return std::string(text);
  }
  return "unknown";
}

std::string RepairAgentStatus(std::string_view status) {
  return OneOf(status, {"done", "failed", "queued", "running", "cancelled", "awaiting_input"});
}
std::string RepairAction(std::string_view action) {
  return OneOf(action, {"draft", "merge", "ready", "fix_ci", "publish", "resolve", "close_pr", "auto_merge"});
}
std::string RepairStage(std::string_view stage) { return OneOf(stage, {"done", "failed", "started", "checking"}); }

}  // namespace

watchdog::Manager WatchdogManager(const credentials::Credentials& creds) {
  watchdog::Manager m = ReadingManager();
  m.secrets = [creds](const base::Context& ctx,
                      const std::string& project) -> base::Result<std::map<std::string, std::string>> {
    VORN_ASSIGN_OR_RETURN(
        chatcrypto::KeyRef key,
        chatcrypto::LoadPairing(paths::Join(paths::Home(), "chat-encryption.json"), creds.runner_id, creds.server_url));
    const secretsclient::Client client{.relay_url = creds.relay_url, .tokens = MachineTokens(creds), .chat_key = key};
    return client.ResolveWatchdog(ctx, project);
  };
  return m;
}

CommandResult CmdWatchdog(const base::Context& ctx, Args args) {
  if (args.empty()) return UsageError("watchdog", "say what to do: vorn watchdog set|off|run|status <repo>");
  const std::string& verb = args[0];
  if (verb == "repair-status") return CmdWatchdogRepairStatus(ctx, args.subspan(1));
  if (verb == "repair") return CmdWatchdogRepair(ctx, args.subspan(1));
  if (verb == "set") return Set(args.subspan(1));
  if (verb != "off" && verb != "run" && verb != "status") {
    return UsageError("watchdog", fmt::format("unknown subcommand {}", base::GoQuote(verb)));
  }
  base::FlagSet flags("watchdog " + verb);
  if (auto ended = ParseFlags(flags, args.subspan(1), /*words_follow=*/true)) return *ended;
  if (auto ended = CheckOneProject(flags, verb)) return *ended;
  const std::string& project = flags.Args()[0];
  if (verb == "off") {
    VORN_RETURN_IF_ERROR(SaveWatchdog(project, std::nullopt));
    return kExitOK;
  }
  if (verb == "run") return Run(ctx, project);
  return ShowStatus(project);
}

CommandResult CmdWatchdogRepair(const base::Context& ctx, Args args) {
  base::FlagSet flags("watchdog repair");
  std::string key, prompt_file, cli;
  flags.StringVar(&key, "key", "", "a stable name of the incident");
  flags.StringVar(&prompt_file, "prompt-file", "", "the repair job's first message, from this file");
  flags.StringVar(&cli, "cli", "codex", "the agent the repair job uses");
  if (auto ended = ParseFlags(flags, args, true)) return *ended;
  if (auto ended = CheckOneProject(flags, "repair")) return *ended;
  if (key.empty() || prompt_file.empty()) return UsageError(flags, "give both --key and --prompt-file");
  const std::string project = flags.Args()[0];

  VORN_ASSIGN_OR_RETURN(localconfig::Config config, localconfig::Load(paths::ConfigFile()));
  VORN_RETURN_IF_ERROR(config.ResolveRepo(project));
  if (!config.SettingsFor(project).watchdog) {
    return base::Failf("configure the project's watchdog before requesting a repair");
  }
  VORN_ASSIGN_OR_RETURN(std::string prompt, ReadPrompt(prompt_file));
  VORN_ASSIGN_OR_RETURN(credentials::Credentials creds, credentials::Load(paths::CredentialsFile()));
  VORN_ASSIGN_OR_RETURN(protocol::Job job, RequestWatchdogRepair(ctx, project, key, cli, creds, prompt));
  if (!WatchdogManager(creds).RecordRepair(project, job.id)) {
    std::fputs("Repair job created; its local reference could not be saved.\n", stderr);
    std::fflush(stderr);
  }
  VORN_ASSIGN_OR_RETURN(std::string line,
                        base::ToJSON(RepairSummary{job.id, job.repo, std::string(job.status.text())}));
  Print(line + "\n");
  return kExitOK;
}

base::Result<protocol::Job> RequestWatchdogRepair(const base::Context& ctx, const std::string& project,
                                                  const std::string& key, const std::string& agent,
                                                  const credentials::Credentials& creds, const std::string& prompt) {
  VORN_ASSIGN_OR_RETURN(std::string base,
                        relayhttp::HTTPBase(creds.relay_url, {.invalid = "invalid relay URL",
                                                              .insecure = "watchdog repairs require HTTPS"}));
  auto token = MachineTokens(creds)->Token(ctx);
  if (!token) return base::Failf("could not authenticate watchdog repair");
  VORN_ASSIGN_OR_RETURN(std::string body, base::ToJSON(RepairRequest{agent, key, prompt}));
  const base::HttpClient client({.timeout = kRepairLimit, .follow_redirects = false, .max_body = kMaxRepairAnswer});
  auto resp = client.Do(ctx,
                        base::HttpRequest{
                            .method = "POST",
                            .url = base + "/runner/projects/" + relayhttp::PathSegment(project) + "/watchdog-jobs",
                        }
                            .Bearer(*token)
                            .WithJSON(std::move(body)));
  if (!resp) return base::Failf("could not reach relay for watchdog repair");
  if (resp->status != 201) return base::Failf("watchdog repair request failed (HTTP {})", resp->status);
  auto job = base::FromJSON<protocol::Job>(resp->body);
  if (!job || job->id.empty() || job->repo != project || job->runner_id != creds.runner_id) {
    return base::Failf("invalid watchdog repair response");
  }
  return *job;
}

CommandResult CmdWatchdogRepairStatus(const base::Context& ctx, Args args) {
  base::FlagSet flags("watchdog repair-status");
  std::string job_id;
  flags.StringVar(&job_id, "job", "", "the repair job (default: the project's latest)");
  if (auto ended = ParseFlags(flags, args, true)) return *ended;
  if (auto ended = CheckOneProject(flags, "repair-status")) return *ended;
  const std::string project = flags.Args()[0];
  VORN_ASSIGN_OR_RETURN(localconfig::Config config, localconfig::Load(paths::ConfigFile()));
  VORN_RETURN_IF_ERROR(config.ResolveRepo(project));
  if (job_id.empty()) {
    watchdog::Manager m{.dir = StatusDir(),
                        .config = [config]() -> base::Result<localconfig::Config> { return config; }};
    const protocol::WatchdogCatalog catalog = m.Snapshot();
    for (const protocol::ProjectWatchdog& item : *catalog.items) {
      if (item.repo == project) job_id = item.repair_job_id;
    }
    if (job_id.empty()) return base::Failf("no recorded repair job for this project");
  }
  VORN_ASSIGN_OR_RETURN(RepairProgress progress, ReadRepairProgress(ctx, paths::JobsDir(), project, job_id));
  VORN_ASSIGN_OR_RETURN(std::string line, base::ToJSON(progress));
  Print(line + "\n");
  return kExitOK;
}

base::Result<RepairProgress> ReadRepairProgress(const base::Context& ctx, const std::string& jobs_dir,
                                                const std::string& project, const std::string& job_id) {
  const journal::Journal journal{jobs_dir};
  auto job = journal.LoadJob(job_id);
  if (!job) return base::Failf("repair job is not recorded on this machine");
  if (job->id != job_id || job->repo != project) return base::Failf("repair job does not belong to this project");
  RepairProgress p{.job_id = job_id, .repo = project, .status = RepairAgentStatus(job->status.text())};
  std::vector<protocol::JobEvent> delivery;
  const base::Status read = journal.Follow(ctx, job_id, false, [&](const protocol::JobEvent& e) {
    if (e.job_id != job_id) return;
    if (protocol::AffectsJobDelivery(e)) delivery.push_back(e);
    if (e.type == protocol::kEventStatus) {
      auto payload = base::FromJSON<protocol::StatusPayload>(e.payload.bytes);
      p.status = payload ? RepairAgentStatus(payload->status.text()) : "unknown";
    } else if (e.type == protocol::kEventDelivery) {
      auto payload = base::FromJSON<protocol::DeliveryPayload>(e.payload.bytes);
      p.last_action = payload ? RepairAction(payload->action) : "unknown";
      p.last_action_stage = payload ? RepairStage(payload->stage) : "unknown";
    } else if (e.type == protocol::kEventPR) {
      if (auto payload = base::FromJSON<protocol::PRPayload>(e.payload.bytes)) p.pr_url = SafeRepairPR(payload->url);
    }
  });
  if (!read) return base::Failf("could not read repair job events");
  const protocol::JobDelivery summary = protocol::JobDeliveryOf(delivery);
  p.work_state = summary.kind == protocol::kDeliveryNone || summary.kind.empty() ? "unknown" : summary.kind;
  if (std::string url = SafeRepairPR(summary.url); !url.empty()) p.pr_url = url;
  return p;
}

std::string SafeRepairPR(std::string_view address) {
  static const base::Regex path_re = base::Regex::MustCompile("^/[A-Za-z0-9_.-]+/[A-Za-z0-9_.-]+/pull/[0-9]+$");
  constexpr std::string_view kScheme = "https://";
  if (address.size() < kScheme.size()) return "";
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(address[i])) != kScheme[i]) return "";
  }
  const std::string_view rest = address.substr(kScheme.size());
  if (rest.find_first_of("?#") != std::string_view::npos) return "";
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos || rest.substr(0, slash) != ghauth::kWebHost) return "";
  if (!path_re.FullMatch(rest.substr(slash))) return "";
  return std::string(kScheme) + std::string(rest);
}

}  // namespace vorn::cmd
