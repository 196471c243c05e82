/*
 * Keeps a set of job ids in RAM, mirrored by one empty file per id, so that membership survives a
 * restart. Open fills the set from the file names, Record adds an id to the disk and then to the
 * set, and Has asks only the set.
 */
#include "internal/runner/commandguard/plain_starts.h"

#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/quote.h"

namespace vorn::commandguard {
namespace {

namespace fs = std::filesystem;

bool ValidJobID(std::string_view id) {
  if (!id.starts_with("job_") || id.size() < 5 || id.size() > 4 + 64) return false;
  for (char c : id.substr(4)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace

base::Result<std::unique_ptr<PlainStarts>> PlainStarts::Open(const std::string& dir) {
  std::unique_ptr<PlainStarts> starts(new PlainStarts(dir));
  if (dir.empty()) return starts;
  if (auto st = base::MkdirAll(dir, 0700); !st) return base::Fail(st.error());
  std::error_code ec;
  // An error in opening or stepping through the folder ends the loop and is returned below, so a
  // partly read folder never yields a usable object.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (ValidJobID(name) && it->is_regular_file(ec)) starts->jobs_.insert(name);
  }
  if (ec) return base::Fail(base::ErrnoError(ec.value(), "read plain starts", dir));
  return starts;
}

base::Status PlainStarts::Record(std::string_view job_id) {
  if (!ValidJobID(job_id)) return base::Failf("plain starts: bad job id {}", base::GoQuote(job_id));
  std::lock_guard lock(mu_);
  // A repeated start succeeds without another write.
  if (jobs_.contains(job_id)) return base::Ok();
  if (!dir_.empty()) {
    // A failed write returns here, before the id enters the set.
    VORN_RETURN_IF_ERROR(base::WriteFileAtomic(fs::path(dir_) / job_id, "", base::AtomicOptions::StateFile()));
  }
  jobs_.emplace(job_id);
  return base::Ok();
}

bool PlainStarts::Has(std::string_view job_id) const {
  std::lock_guard lock(mu_);
  return jobs_.contains(job_id);
}

}  // namespace vorn::commandguard
