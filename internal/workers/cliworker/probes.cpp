/*
 * Asks agent programs about themselves in short runs, and picks a default model from a list of
 * names. RunProbe and Version both go through RunProbeEnv, which turns a failed start into an
 * empty result with ok false, so callers have no error to handle. LatestOf starts no program: it
 * filters names with OfFamily, ranks them by the numbers from ModelVersion and settles ties by the
 * number of parts.
 */
#include "internal/workers/cliworker/probes.h"

#include <cctype>
#include <optional>

#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/workers/versions.h"

namespace vorn::cliworker {
namespace {

// Returns views into name, which must outlive them. There is at least one part, since an empty
// name gives one empty part.
std::vector<std::string_view> Parts(std::string_view name) {
  std::vector<std::string_view> parts;
  for (size_t at = 0;;) {
    const size_t hyphen = name.find('-', at);
    parts.push_back(name.substr(at, hyphen - at));
    if (hyphen == std::string_view::npos) return parts;
    at = hyphen + 1;
  }
}

// For the family "gpt", "gpt-5" and "gpt5" match, while "gptx-5" does not because a letter follows
// the word.
bool OfFamily(std::string_view name, std::string_view family) {
  for (std::string_view part : Parts(name)) {
    if (!part.starts_with(family)) continue;
    // The size comparison must come first: it keeps the index inside the part.
    if (part.size() == family.size() || std::isdigit(static_cast<unsigned char>(part[family.size()]))) return true;
  }
  return false;
}

// Every run of decimal digits in the name, as numbers, in order. Runs too
// long for a number count as the largest.
std::vector<uint64_t> ModelVersion(std::string_view name) {
  // "gpt-5.1-mini" gives {5, 1}; a name without digits gives an empty list, which sorts below the
  // others.
  std::vector<uint64_t> version;
  for (size_t at = 0; at < name.size();) {
    if (!std::isdigit(static_cast<unsigned char>(name[at]))) {
      ++at;
      continue;
    }
    uint64_t n = 0;
    for (; at < name.size() && std::isdigit(static_cast<unsigned char>(name[at])); ++at) {
      // The bound leaves room for n * 10 + 9. Once n is UINT64_MAX it is over the bound, so
      // further digits leave it there instead of wrapping round to a small number.
      n = n > (UINT64_MAX - 9) / 10 ? UINT64_MAX : n * 10 + static_cast<uint64_t>(name[at] - '0');
    }
    version.push_back(n);
  }
  return version;
}

}  // namespace

ProbeResult RunProbeEnv(const base::Context& ctx, const std::vector<std::string>& extra_env,
                        const std::string& program, const std::vector<std::string>& args) {
  base::ProcessSpec spec;
  spec.argv.push_back(program);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  // Left unset without extra entries, so that the child simply inherits the runner's environment.
  if (!extra_env.empty()) spec.env = base::MergeEnv(base::CurrentEnviron(), extra_env);
  spec.own_process_group = false;
  spec.merge_stderr = true;
  spec.timeout = kProbeLimit;
  spec.kill_grace = base::Duration::zero();
  auto r = base::RunProcess(ctx, spec);
  // The program could not be run: empty output and ok false.
  if (!r) return {};
  return {std::string(base::TrimSpace(r->stdout_data)), r->Success()};
}

ProbeResult RunProbe(const base::Context& ctx, const std::string& program, const std::vector<std::string>& args) {
  return RunProbeEnv(ctx, {}, program, args);
}

std::string Version(const base::Context& ctx, const std::string& program) {
  ProbeResult r = RunProbe(ctx, program, {"--version"});
  if (!r.ok || r.output.empty()) return "";
  // Warnings merged in may come first (codex prints one when it cannot
  // set up its helpers): the line with the version is the answer.
  for (size_t at = 0; at < r.output.size();) {
    const size_t nl = r.output.find('\n', at);
    std::string_view line =
        std::string_view(r.output).substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    // The first line that parses wins, so later lines are not looked at.
    if (!workers::ParseCLIVersion(line).empty()) return std::string(base::TrimSpace(line));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return std::string(base::FirstLine(r.output));
}

std::string LatestOf(const std::vector<std::string>& models, std::string_view family) {
  std::optional<size_t> best;
  std::vector<uint64_t> best_version;
  for (size_t i = 0; i < models.size(); ++i) {
    if (!OfFamily(models[i], family)) continue;
    std::vector<uint64_t> version = ModelVersion(models[i]);
    // Lists compare number by number, so {5, 1} beats {5}. "gpt-5-mini" and "gpt-5" both give {5},
    // and the second wins with two parts against three. Both comparisons are strict, which keeps
    // the earlier name on a full tie.
    const bool better = !best || version > best_version ||
                        (version == best_version && Parts(models[i]).size() < Parts(models[*best]).size());
    if (better) {
      best = i;
      best_version = std::move(version);
    }
  }
  return best ? models[*best] : "";
}

}  // namespace vorn::cliworker
