// The facts of the platform seam (platform.h) that only each system's own
// interface gives, one form per system. A call of Linux's own is made only
// where Linux's calls are in use (VORN_LINUX_CALLS): the POSIX-forms build
// takes the form of a system without it, as macOS's build must do without
// every call macOS lacks.
#include "internal/base/platform.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "internal/base/files.h"
#include "internal/base/process.h"

#if defined(__APPLE__)
#include <crt_externs.h>
#include <mach-o/dyld.h>
#endif
#if VORN_LINUX_CALLS && defined(__GLIBC__)
#define VORN_GLIBC_MALLOC 1
#include <malloc.h>
#else
#define VORN_GLIBC_MALLOC 0
#endif

namespace vorn::base {

std::string SystemName() {
#if defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

std::string DesktopOpener(const std::vector<std::string>& env) {
#if defined(__APPLE__)
  (void)env;
  return "open";
#else
  // A variable that is missing and one set to an empty value both count as not set.
  const auto set = [&](std::string_view name) { return !LookupEnv(env, name).value_or("").empty(); };
  return set("DISPLAY") || set("WAYLAND_DISPLAY") ? "xdg-open" : "";
#endif
}

std::string SystemArch() {
#if defined(__aarch64__)
  return "arm64";
#else
  return "amd64";
#endif
}

void NameThisThread(const std::string& name) {
#if defined(__APPLE__)
  (void)pthread_setname_np(name.substr(0, 15).c_str());
#elif defined(__linux__)
  (void)pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#else
  (void)name;
#endif
}

void ReleaseFreeMemory(size_t above) {
#if VORN_GLIBC_MALLOC
  // fordblks is the total of free bytes the allocator holds; trimming with 0 asks it to keep no
  // extra room at the top of the heap.
  if (::mallinfo2().fordblks >= above) ::malloc_trim(0);
#else
  (void)above;
#endif
}

void MapLargeBlocksApart(size_t bytes) {
#if VORN_GLIBC_MALLOC
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes));
#else
  (void)bytes;
#endif
}

Result<std::string> StartedExecutable() {
#if defined(__APPLE__)
  uint32_t size = 0;
  // With a size of 0 this call copies nothing and stores the needed length in size, the
  // terminating NUL included.
  _NSGetExecutablePath(nullptr, &size);
  std::string started(size, '\0');
  if (_NSGetExecutablePath(started.data(), &size) != 0) return Failf("cannot find executable path");
  // Cuts the string at the first NUL, so that the terminator counted in size does not become part
  // of the path.
  started.resize(std::char_traits<char>::length(started.c_str()));
  return started;
#else
  // The link is resolved by whichever process opens it: another process given this path would
  // reach its own executable.
  return std::string("/proc/self/exe");  // the kernel's link to it
#endif
}

Result<std::vector<std::string>> OwnArguments() {
  std::vector<std::string> args;
#if defined(__APPLE__)
  char** argv = *_NSGetArgv();
  for (int i = 0; i < *_NSGetArgc(); ++i) args.emplace_back(argv[i]);
#else
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return Fail(ErrnoError(errno, "open", "/proc/self/cmdline"));
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t start = 0;
  // The kernel ends each argument with a NUL, so empty arguments survive: the five bytes a, NUL,
  // NUL, b, NUL give "a", "" and "b". A last piece without a NUL runs to the end of the data.
  while (start < all.size()) {
    size_t nul = all.find('\0', start);
    if (nul == std::string::npos) nul = all.size();
    args.push_back(all.substr(start, nul - start));
    start = nul + 1;
  }
#endif
  return args;
}

Time BirthOrModTime(const std::string& path, const struct stat& st) {
#if defined(__APPLE__)
  (void)path;
  if (st.st_birthtimespec.tv_sec > 0) {
    return Time{.unix_sec = st.st_birthtimespec.tv_sec, .nsec = static_cast<int32_t>(st.st_birthtimespec.tv_nsec)};
  }
#elif VORN_LINUX_CALLS
  struct statx sx {};
  // statx can succeed without knowing the birth time, so the returned mask is checked as well. Not
  // following links matches st, which comes from lstat. A failure, a missing birth time or one not
  // after 1970 falls through to the modification time.
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME) &&
      sx.stx_btime.tv_sec > 0) {
    return Time{.unix_sec = sx.stx_btime.tv_sec, .nsec = static_cast<int32_t>(sx.stx_btime.tv_nsec)};
  }
#else
  (void)path;
#endif
  return ModTime(st);
}

}  // namespace vorn::base
