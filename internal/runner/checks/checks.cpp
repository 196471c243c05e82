#include "internal/runner/checks/checks.h"

#include <algorithm>
#include <filesystem>

#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/ghauth/bind.h"
#include "internal/projectsecrets/redact.h"
#include "internal/projectsecrets/secrets.h"

namespace vorn::checks {
namespace {

constexpr std::string_view kEllipsis = "…";

// The values no output may show: the project's secrets and every value the
// runner injected to act as the folder's GitHub account (its token). A check
// that prints its environment must not carry the token into prompts, events
// or the journal.
projectsecrets::Values Hidden(const base::Context& ctx, const std::vector<std::string>& account_env) {
  projectsecrets::Values values;
  if (const auto* secrets = projectsecrets::ValuesOf(ctx)) values = *secrets;
  for (const auto& entry : account_env) {
    auto eq = entry.find('=');
    if (eq == std::string::npos || eq + 1 == entry.size()) continue;
    values["\x01" + entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return values;
}

// Keeps the last `keep` bytes of a stream and remembers whether any were
// dropped, so a command may print without bound.
class Tail {
 public:
  explicit Tail(size_t keep) : keep_(keep) {}
  void Add(std::string_view data) {
    buf_.append(data);
    // Trim in batches so a chatty command costs amortised constant time.
    if (buf_.size() > 2 * keep_) {
      buf_.erase(0, buf_.size() - keep_);
      dropped_ = true;
    }
  }
  const std::string& Text() const { return buf_; }
  bool Dropped() const { return dropped_; }

 private:
  size_t keep_;
  std::string buf_;
  bool dropped_ = false;
};

size_t Longest(const projectsecrets::Values& values) {
  size_t n = 0;
  for (const auto& [name, value] : values) n = std::max(n, value.size());
  return n;
}

// A tail that was cut may begin inside a secret; the redaction cannot see
// that piece, so it goes: the longest front that is the end of some secret.
std::string_view DropCutSecret(std::string_view text, const projectsecrets::Values& values) {
  size_t cut = 0;
  for (const auto& [name, value] : values) {
    for (size_t k = value.size() > 0 ? value.size() - 1 : 0; k > cut; --k) {
      if (text.starts_with(std::string_view(value).substr(value.size() - k))) {
        cut = k;
        break;
      }
    }
  }
  return text.substr(cut);
}

std::string FailedOutput(const Tail& tail, const projectsecrets::Values& hidden) {
  std::string_view raw = tail.Text();
  if (tail.Dropped()) raw = DropCutSecret(raw, hidden);
  std::string text = projectsecrets::Redact(raw, hidden);
  if (!tail.Dropped() && text.size() <= kOutputKeep) return text;
  if (text.size() > kOutputKeep) text.erase(0, text.size() - kOutputKeep);
  return std::string(kEllipsis) + text;
}

}  // namespace

bool Report::Passed() const {
  return std::all_of(results.begin(), results.end(), [](const Result& r) { return r.passed; });
}

std::vector<Result> Report::Failures() const {
  std::vector<Result> out;
  for (const auto& r : results) {
    if (!r.passed) out.push_back(r);
  }
  return out;
}

Report Shell::Run(const base::Context& ctx, const std::string& folder, const std::vector<std::string>& commands,
                  const StartFn& start) {
  Report report;
  for (const auto& command : commands) {
    if (start) start(command);
    report.results.push_back(RunOne(ctx, folder, command));
    if (!report.results.back().passed || ctx.IsDone()) break;
  }
  return report;
}

Result Shell::RunOne(const base::Context& ctx, const std::string& folder, const std::string& command) const {
  Result result{.command = command};
  std::error_code ec;
  std::string dir = std::filesystem::absolute(folder, ec).string();
  if (ec) dir = folder;

  std::vector<std::string> env = projectsecrets::StripRelayEnvironment(base::CurrentEnviron());
  base::SetEnv(env, "PWD", dir);
  const std::vector<std::string> account_env = ghauth::EnvForDir(ctx, dir);
  env = base::MergeEnv(std::move(env), account_env);
  env = base::MergeEnv(std::move(env), projectsecrets::Environment(ctx));
  const projectsecrets::Values hidden = Hidden(ctx, account_env);

  Tail tail(kOutputKeep + Longest(hidden));
  base::ProcessSpec spec;
  spec.argv = {"sh", "-c", command};
  spec.env = std::move(env);
  spec.dir = dir;
  spec.own_process_group = true;
  spec.timeout = limit_;
  spec.kill_grace = base::Duration::zero();
  spec.pipe_wait = output_wait_;
  spec.merge_stderr = true;
  spec.keep_output = false;
  spec.on_stdout_data = [&tail](std::string_view data) { tail.Add(data); };

  auto run = base::RunProcessTold(ctx, spec, record_.get());
  if (!run) {
    tail.Add(run.error().Message());
    result.output = FailedOutput(tail, hidden);
    return result;
  }
  if (run->Success()) {
    result.passed = true;
    return result;
  }
  result.output = FailedOutput(tail, hidden);
  if (run->timed_out) result.output = "timed out after " + base::FormatDuration(limit_) + "\n" + result.output;
  return result;
}

std::string FixPrompt(const std::vector<Result>& results) {
  std::string out = "These checks failed after your changes. Fix the code so they pass, then stop.\n";
  for (const auto& r : results) {
    if (r.passed) continue;
    out += "\n$ " + r.command + "\n" + std::string(base::TrimSpace(r.output)) + "\n";
  }
  return out;
}

}  // namespace vorn::checks
