#include "internal/workers/cursor/adapter.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "internal/base/strings.h"
#include "internal/workers/cliworker/probes.h"
#include "internal/workers/cursor/stream.h"
#include "internal/workers/notes.h"
#include "internal/workers/suggestion.h"

namespace vorn::cursor {
namespace {

// The effort words a model name may carry ("extra-high" counts as one).
constexpr std::array<std::string_view, 7> kEffortWords = {"none", "minimal", "low", "medium", "high", "xhigh", "max"};

bool IsEffortWord(std::string_view part) {
  return std::find(kEffortWords.begin(), kEffortWords.end(), part) != kEffortWords.end();
}

// The names to try for an effort, in order; "" stands for no effort word.
std::vector<std::string_view> Candidates(std::string_view effort) {
  if (effort == "low") return {"low"};
  if (effort == "medium") return {"medium", ""};
  if (effort == "high") return {"high"};
  if (effort == "xhigh") return {"xhigh", "extra-high", "high"};
  if (effort == "max") return {"max", "xhigh", "extra-high", "high"};
  return {};
}

std::vector<std::string> SplitHyphens(const std::string& name) {
  std::vector<std::string> parts;
  for (size_t at = 0;;) {
    const size_t hyphen = name.find('-', at);
    parts.push_back(name.substr(at, hyphen - at));
    if (hyphen == std::string::npos) return parts;
    at = hyphen + 1;
  }
}

std::string Join(std::vector<std::string>::const_iterator from, std::vector<std::string>::const_iterator to) {
  std::string out;
  for (auto it = from; it != to; ++it) {
    if (it != from) out += '-';
    out += *it;
  }
  return out;
}

// A model name cut around its effort word: the stem before it and the
// suffix after it. Without an effort word, a last part "fast" is the
// suffix.
struct SplitName {
  std::string stem;
  std::string suffix;
};

SplitName SplitLevel(const std::string& name) {
  const std::vector<std::string> parts = SplitHyphens(name);
  for (size_t i = parts.size() - 1; i >= 1; --i) {
    if (!IsEffortWord(parts[i])) continue;
    const size_t stem_end = parts[i] == "high" && i >= 2 && parts[i - 1] == "extra" ? i - 1 : i;
    return {Join(parts.begin(), parts.begin() + static_cast<long>(stem_end)),
            Join(parts.begin() + static_cast<long>(i) + 1, parts.end())};
  }
  if (parts.size() >= 2 && parts.back() == "fast") return {Join(parts.begin(), parts.end() - 1), "fast"};
  return {name, ""};
}

}  // namespace

std::vector<std::string> ModeArgs(std::string_view mode) {
  if (mode == "plan") return {"--mode", "plan"};
  if (mode == "edits") return {"--sandbox", "disabled"};
  if (mode == "bypass") return {"--force", "--sandbox", "disabled"};
  return {"--sandbox", "enabled"};
}

bool IsModelEffort(std::string_view effort) { return !Candidates(effort).empty(); }

std::string EffortModel(const std::string& name, std::string_view effort, const std::vector<std::string>& models) {
  const std::vector<std::string_view> candidates = Candidates(effort);
  if (name.empty() || candidates.empty() || models.empty()) return name;
  const SplitName split = SplitLevel(name);
  for (std::string_view candidate : candidates) {
    std::string joined = split.stem;
    if (!candidate.empty()) joined += "-" + std::string(candidate);
    if (!split.suffix.empty()) joined += "-" + split.suffix;
    if (std::find(models.begin(), models.end(), joined) != models.end()) return joined;
  }
  return name;
}

cliworker::Login ParseStatus(std::string_view output, bool ok) {
  std::string lower(output);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ok && lower.find("not logged in") == std::string::npos && lower.find("logged in") != std::string::npos) {
    return {.logged_in = true, .method = "Cursor"};
  }
  return {};
}

std::string Adapter::Name() const { return std::string(kName); }

std::string Adapter::Binary() const { return opts_.binary.empty() ? std::string(kDefaultBinary) : opts_.binary; }

std::string Adapter::NewSessionID() { return ""; }

std::vector<std::string> Adapter::Args(const workers::Turn& turn, const cliworker::Session& session) {
  std::vector<std::string> args = {"-p", "--output-format", "stream-json", "--trust", "--workspace", turn.repo_path};
  for (auto& arg : ModeArgs(turn.permission_mode)) args.push_back(std::move(arg));
  if (session.existing) {
    args.push_back("--resume");
    args.push_back(session.id);
  }
  if (std::string model = ChooseModel(turn); !model.empty()) {
    args.push_back("--model");
    args.push_back(std::move(model));
  }
  return args;
}

std::vector<cliworker::Output> Adapter::Parse(std::string_view line) { return cursor::Parse(line); }

std::string Adapter::StdinPrompt(const workers::Turn& turn) {
  std::string prompt = workers::FirstTurnPrompt(turn);
  return opts_.no_suggestions ? prompt : workers::AskForSuggestion(prompt);
}

std::vector<std::string> Adapter::InteractiveArgs(const std::string& session_id) {
  if (session_id.empty()) return {};
  return {"--resume", session_id};
}

base::Result<cliworker::Login> Adapter::Login(const base::Context& ctx) {
  cliworker::ProbeResult probe = cliworker::RunProbe(ctx, Binary(), {"status"});
  return ParseStatus(probe.output, probe.ok);
}

workers::ModelList Adapter::Models(const base::Context& ctx) {
  ModelListing listing = ListModels(ctx, Binary());
  std::string preferred = opts_.model;
  if (preferred.empty()) preferred = cliworker::LatestOf(listing.models, kPreferredFamily);
  if (preferred.empty()) preferred = listing.current;
  return {.models = std::move(listing.models), .default_model = std::move(preferred)};
}

base::Result<workers::Usage> Adapter::Usage(const base::Context& ctx) {
  return FetchUsage(ctx, UsageSource{.web_url = opts_.web_url,
                                     .login = opts_.login ? *opts_.login : LoginPlaces::FromEnvironment(),
                                     .clock = opts_.clock != nullptr ? opts_.clock : &base::SystemClock()});
}

std::string Adapter::ChooseModel(const workers::Turn& turn) {
  std::string model = turn.model.empty() ? opts_.model : turn.model;
  const bool by_effort = IsModelEffort(turn.effort);
  if (!model.empty() && !by_effort) return model;
  const ModelListing listing = Cache().Listed(Binary());
  if (model.empty()) model = cliworker::LatestOf(listing.models, kPreferredFamily);
  if (!by_effort) return model;
  const bool marked = model.empty();
  const std::string chosen = EffortModel(marked ? listing.current : model, turn.effort, listing.models);
  // The program runs its marked model anyway when given no model.
  if (marked && chosen == listing.current) return "";
  return chosen;
}

ModelCache& Adapter::Cache() const { return opts_.models_cache ? *opts_.models_cache : SharedModelCache(); }

std::shared_ptr<cliworker::Worker> NewWorker(Options opts, cliworker::Options runner) {
  runner.adapter = std::make_shared<Adapter>(std::move(opts));
  return std::make_shared<cliworker::Worker>(std::move(runner));
}

}  // namespace vorn::cursor
