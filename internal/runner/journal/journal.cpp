#include "internal/runner/journal/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/quote.h"

namespace vorn::journal {
namespace {

constexpr std::string_view kJobFile = "job.json";
constexpr std::string_view kEventsFile = "events.jsonl";

base::Result<std::string> JobDir(const std::string& dir, std::string_view id) {
  if (!ValidJobID(id)) return base::Failf("invalid job id {}", base::GoQuote(id));
  return (std::filesystem::path(dir) / id).string();
}

// Reads the complete lines of path from offset on and hands each decodable
// event to visit. Returns the offset just past the last complete line; the
// bytes of a line whose newline has not arrived are left for the next read.
base::Result<off_t> ReadFrom(const std::string& path, off_t offset, const Visitor& visit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError(errno, "open", path));
  if (::lseek(fd, offset, SEEK_SET) < 0) {
    int err = errno;
    ::close(fd);
    return base::Fail(base::ErrnoError(err, "seek", path));
  }
  char buf[4096];
  std::string line;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of file, or a read failure: keep what we have
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        line.append(chunk);
        break;
      }
      line.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      offset += static_cast<off_t>(line.size() + 1);
      if (auto event = base::FromJSON<protocol::JobEvent>(line)) visit(*event);
      line.clear();
    }
  }
  ::close(fd);
  return offset;
}

}  // namespace

bool ValidJobID(std::string_view id) {
  constexpr std::string_view kPrefix = "job_";
  if (!id.starts_with(kPrefix)) return false;
  std::string_view rest = id.substr(kPrefix.size());
  if (rest.empty() || rest.size() > 64) return false;
  return std::all_of(rest.begin(), rest.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

const base::Error& ErrNotFound() {
  static const base::Error err = base::Error::Sentinel("this runner has no record of that job");
  return err;
}

// job.json is replaced whole, never rewritten in place, so `vorn attach` and
// other readers never see half a record.
base::Status Journal::SaveJob(const protocol::Job& job) const {
  VORN_ASSIGN_OR_RETURN(const std::string folder, JobDir(dir, job.id));
  VORN_ASSIGN_OR_RETURN(const std::string bytes, base::ToJSONIndent(job, "  "));
  VORN_RETURN_IF_ERROR(base::MkdirAll(folder, 0700));
  return base::WriteFileAtomic(std::filesystem::path(folder) / kJobFile, bytes, base::AtomicOptions::StateFile());
}

base::Result<protocol::Job> Journal::LoadJob(std::string_view id) const {
  VORN_ASSIGN_OR_RETURN(const std::string folder, JobDir(dir, id));
  auto bytes = base::ReadFile(std::filesystem::path(folder) / kJobFile);
  if (!bytes) {
    if (base::IsNotExist(bytes.error())) return base::Fail(ErrNotFound());
    return base::Fail(bytes.error());
  }
  return base::FromJSON<protocol::Job>(*bytes);
}

base::Status Journal::Append(const protocol::JobEvent& event) const {
  VORN_ASSIGN_OR_RETURN(const std::string folder, JobDir(dir, event.job_id));
  VORN_RETURN_IF_ERROR(base::MkdirAll(folder, 0700));
  VORN_ASSIGN_OR_RETURN(std::string line, base::ToJSON(event));
  line.push_back('\n');
  return base::AppendFile(std::filesystem::path(folder) / kEventsFile, line, 0600);
}

base::Status Journal::Follow(const base::Context& ctx, std::string_view id, bool follow,
                             const Visitor& visit) const {
  VORN_ASSIGN_OR_RETURN(const std::string folder, JobDir(dir, id));
  const std::string path = (std::filesystem::path(folder) / kEventsFile).string();
  off_t offset = 0;
  for (;;) {
    auto next = ReadFrom(path, offset, visit);
    if (next) {
      offset = *next;
    } else if (!base::IsNotExist(next.error())) {
      return base::Fail(next.error());
    }
    if (!follow) return base::Ok();
    if (ctx.Done().WaitFor(poll)) return base::Ok();
  }
}

base::Result<std::vector<protocol::JobEvent>> Journal::Events(std::string_view id) const {
  std::vector<protocol::JobEvent> events;
  VORN_RETURN_IF_ERROR(
      Follow(base::Background(), id, false, [&](const protocol::JobEvent& e) { events.push_back(e); }));
  return events;
}

base::Result<base::Time> Journal::LastActivity(std::string_view id) const {
  VORN_ASSIGN_OR_RETURN(const std::string folder, JobDir(dir, id));
  const std::string path = (std::filesystem::path(folder) / kEventsFile).string();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::ErrnoError(errno, "stat", path));
  return base::Time::FromUnixNano(static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec);
}

base::Result<std::vector<std::string>> Journal::JobIDs() const {
  std::vector<std::string> ids;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return ids;
    return base::Fail(base::ErrnoError(ec.value(), "open", dir));
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (ValidJobID(name) && it->is_directory(ec) && !it->is_symlink(ec)) ids.push_back(name);
  }
  if (ec) return base::Fail(base::ErrnoError(ec.value(), "read", dir));
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace vorn::journal
