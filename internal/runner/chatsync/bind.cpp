// Binding a local chat to a job.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "internal/base/defer.h"
#include "internal/base/files.h"
#include "internal/runner/chatsync/catalog.h"
#include "internal/runner/localchats/localchats.h"
#include "internal/runner/localchats/pathutil.h"

namespace vorn::chatsync {
namespace {

namespace pathutil = localchats::pathutil;

// A session id names a file in Claude Code's projects folder: it must be
// one plain file name.
base::Status CheckSessionID(const std::string& id) {
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos ||
      id.find('\0') != std::string::npos) {
    return base::Failf("invalid session id {:?}", id);
  }
  return base::Ok();
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

base::Status WriteAll(int fd, const char* data, size_t size, const std::string& path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError(errno, "write", path));
    data += n;
    size -= static_cast<size_t>(n);
  }
  return base::Ok();
}

// Copies src to dst (0600; its folder made 0700). The bytes go to a
// temporary file beside dst that replaces it only once complete, so a failed
// copy never leaves a cut transcript where Claude Code would resume it.
base::Status CopyFile(const std::string& src, const std::string& dst) {
  VORN_RETURN_IF_ERROR(base::MkdirAll(pathutil::Dir(dst), 0700));
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Fail(base::ErrnoError(errno, "open", src));
  base::Defer close_in([in] { ::close(in); });
  const std::string tmp = dst + ".tmp";
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) return base::Fail(base::ErrnoError(errno, "open", tmp));
  bool done = false;
  base::Defer cleanup([&] {
    if (!done) ::unlink(tmp.c_str());
  });
  char buf[64 * 1024];
  base::Status status = base::Ok();
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      status = base::Fail(base::ErrnoError(errno, "read", src));
      break;
    }
    if (n == 0) break;
    status = WriteAll(out, buf, static_cast<size_t>(n), tmp);
    if (!status) break;
  }
  if (::close(out) != 0 && status) status = base::Fail(base::ErrnoError(errno, "close", tmp));
  VORN_RETURN_IF_ERROR(status);
  if (::rename(tmp.c_str(), dst.c_str()) != 0) return base::Fail(base::ErrnoError(errno, "rename", dst));
  done = true;
  return base::Ok();
}

}  // namespace

base::Status Catalog::Bind(const std::string& agent, const std::string& job_id, const std::string& session_id,
                           const std::string& transcript_path, const std::string& worktree_path) {
  VORN_RETURN_IF_ERROR(CheckSessionID(session_id));
  if (!sessions_) return base::Failf("no session store");
  VORN_RETURN_IF_ERROR(sessions_->Put(agent, job_id, session_id));
  if (agent == "claude") {
    const std::string projects = scanner_.ClaudeProjectsOf(transcript_path);
    const std::string dst = pathutil::Join(pathutil::Join(projects, localchats::ClaudeProjectDir(worktree_path)),
                                           session_id + ".jsonl");
    // A chat that ran in the job's worktree already lies there.
    if (!SameFile(transcript_path, dst)) VORN_RETURN_IF_ERROR(CopyFile(transcript_path, dst));
  }
  (void)RefreshSoon();
  return base::Ok();
}

}  // namespace vorn::chatsync
