/*
 * Finds the title of a conversation by walking the project folders of each account for its
 * transcripts and scanning them line by line, and reads the sign-in state from the program's own
 * status output. SessionTitle drives the first path: Transcripts lists the candidate files,
 * TitleFromTranscript reads each through LineReader, and the first title found ends the search.
 */
#include "internal/workers/claude/titles.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "internal/base/json.h"
#include "internal/base/record.h"
#include "internal/workers/claude/accounts.h"
#include "internal/workers/claude/adapter.h"
#include "internal/workers/cliworker/probes.h"

namespace vorn::claude {
namespace {

constexpr size_t kMaxTranscriptLine = 8 << 20;

struct TitleLine {
  std::string type;
  std::string customTitle;
  std::string aiTitle;
};
VORN_RECORD(TitleLine, ALWAYS(type), ALWAYS(customTitle), ALWAYS(aiTitle));

struct AuthStatus {
  bool loggedIn = false;
  std::string authMethod;
};
VORN_RECORD(AuthStatus, ALWAYS(loggedIn), ALWAYS(authMethod));

// The project folders of one configuration folder, in ascending order.
std::vector<std::filesystem::path> ProjectFolders(const std::string& config_dir) {
  std::vector<std::filesystem::path> folders;
  std::error_code ec;
  std::filesystem::directory_iterator it(std::filesystem::path(config_dir) / "projects", ec);
  // The error_code forms keep a missing or unreadable folder from throwing: the loop then ends
  // with what it has, possibly nothing.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) folders.push_back(it->path());
  std::sort(folders.begin(), folders.end());
  return folders;
}

// Hands out the lines of a stream, read in chunks; a line longer than the
// limit ends the reading.
class LineReader {
 public:
  explicit LineReader(std::istream& in) : in_(in) {}

  // Joins pieces across chunks until a newline turns up. A last line without a newline is still
  // handed out, but an empty rest is not. Callers must stop at the first false: after an overlong
  // line, a further call would hand out the tail of that line as a line of its own.
  bool Next(std::string& line) {
    line.clear();
    while (true) {
      const size_t nl = buf_.find('\n', at_);
      const size_t end = nl == std::string::npos ? buf_.size() : nl;
      // Checked before appending, so line never grows past the limit.
      if (line.size() + (end - at_) > kMaxTranscriptLine) return false;
      line.append(buf_, at_, end - at_);
      if (nl != std::string::npos) {
        at_ = nl + 1;
        return true;
      }
      at_ = buf_.size();
      if (!Fill()) return !line.empty();
    }
  }

 private:
  bool Fill() {
    buf_.resize(64 * 1024);
    in_.read(buf_.data(), static_cast<std::streamsize>(buf_.size()));
    // The last chunk is usually short; without the cut, filler bytes would be taken for text. At
    // the end of the stream the buffer becomes empty, which tells Next to stop.
    buf_.resize(static_cast<size_t>(in_.gcount()));
    at_ = 0;
    return !buf_.empty();
  }

  std::istream& in_;
  std::string buf_;
  size_t at_ = 0;
};

}  // namespace

std::vector<std::string> Transcripts(std::string_view home, std::string_view session_id) {
  if (session_id.empty() || session_id.find_first_of("/*?[\\") != std::string_view::npos) return {};
  const std::string file = std::string(session_id) + ".jsonl";
  // The order of this list decides which account's title SessionTitle prefers.
  std::vector<std::string> dirs = {ConfigDir(home)};
  for (const std::string& name : AccountNames(home)) dirs.push_back(AccountDir(home, name));
  std::vector<std::string> found;
  for (const std::string& dir : dirs) {
    for (const auto& project : ProjectFolders(dir)) {
      std::error_code ec;
      const auto path = project / file;
      if (std::filesystem::exists(path, ec)) found.push_back(path.string());
    }
  }
  return found;
}

std::string TitleFromTranscript(std::istream& in) {
  std::string custom, generated, line;
  LineReader lines(in);
  while (lines.Next(line)) {
    auto parsed = base::FromJSON<TitleLine>(line);
    if (!parsed) continue;
    // Later titles replace earlier ones, but an empty one does not erase: "A" followed by "" stays
    // "A".
    if (parsed->type == "custom-title" && !parsed->customTitle.empty()) custom = parsed->customTitle;
    if (parsed->type == "ai-title" && !parsed->aiTitle.empty()) generated = parsed->aiTitle;
  }
  // A custom title wins even if a generated one came after it.
  return custom.empty() ? generated : custom;
}

base::Result<cliworker::Login> ParseAuthStatus(std::string_view text) {
  auto status = base::FromJSON<AuthStatus>(text);
  if (!status) return base::Failf("could not read `claude auth status`");
  return cliworker::Login{.logged_in = status->loggedIn, .method = status->authMethod};
}

std::string Adapter::SessionTitle(const std::string& session_id) {
  auto home = HomeDir();
  if (!home) return "";
  for (const std::string& path : Transcripts(*home, session_id)) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    // A transcript without a title does not end the search; the next account or project may hold
    // one.
    if (std::string title = TitleFromTranscript(in); !title.empty()) return title;
  }
  return "";
}

base::Result<cliworker::Login> Adapter::Login(const base::Context& ctx) {
  // Only the output is looked at, so a run that prints no JSON ends in the parse error of
  // ParseAuthStatus.
  return ParseAuthStatus(cliworker::RunProbe(ctx, Binary(), {"auth", "status"}).output);
}

}  // namespace vorn::claude
