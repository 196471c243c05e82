// The platform seam: every call that exists on only one of the systems the
// runner is built for sits behind these functions, and nowhere else.
//
// Calls with a portable form have two implementations: Linux's own calls
// (platform_linux.cpp) and their POSIX forms (platform_posix.cpp), which
// macOS uses. A build with VORN_POSIX_FALLBACKS takes the POSIX forms on
// Linux too, so that they are built and tested there. Facts that only one
// system's own interface gives (the running executable, a file's birth
// time) have one form per system in platform.cpp.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

// 1 where Linux's own calls are used, 0 where the POSIX forms are.
#if defined(__linux__) && !defined(VORN_POSIX_FALLBACKS)
#define VORN_LINUX_CALLS 1
#else
#define VORN_LINUX_CALLS 0
#endif

namespace vorn::base {

// Whether Linux's own calls (and its /proc probes) are in use.
inline constexpr bool kLinuxCalls = VORN_LINUX_CALLS;

// These return what the system call they stand for returns: a descriptor,
// or -1 with errno set. Every descriptor they make is close-on-exec.
//
// A pipe: fds[0] reads, fds[1] writes.
int OpenPipe(int fds[2]);
// A socket, as socket(2).
int OpenSocket(int domain, int type, int protocol);
// The next connection of a listening socket, as accept(2) without the
// peer's address.
int AcceptConnection(int listener);
// Sends as send(2) without flags, except that a peer that closed gives
// EPIPE rather than a SIGPIPE for the process. Needs a socket of OpenSocket
// or AcceptConnection.
ssize_t SendNoSignal(int fd, const void* data, size_t size);
// The controlling side of a new pseudo-terminal, granted and unlocked;
// name receives the path of its terminal side.
int OpenTerminal(std::string& name);

// Starts a child process that runs entry(arg), which must end in exec or
// _exit. The child shares this process's memory until then and the calling
// thread waits meanwhile (vfork's contract), so a start copies no page
// tables however large this process has grown; entry may therefore use only
// async-signal-safe calls and change nothing the parent reads but plain
// fields of arg. The caller blocks every signal around the call, so that
// none of its handlers runs in the child. Returns the child's pid, or -1
// with errno set.
pid_t StartSharingMemory(void (*entry)(void*), void* arg);

// Closes every descriptor from lowest up, except keep. Made for a child
// between fork and exec: it allocates nothing and takes no lock.
void CloseDescriptorsFrom(int lowest, int keep);
// Marks every descriptor from lowest up close-on-exec.
void CloseOnExecFrom(int lowest);

// Fills buf with bytes of the system's secure random source; false when
// that cannot be read.
bool SystemRandom(void* buf, size_t size);

// Names the calling thread where the system lets a process name its
// threads (the first 15 bytes are kept); nothing elsewhere.
void NameThisThread(const std::string& name);
// Hands the allocator's free pages back to the system when it holds at
// least `above` bytes free; nothing where the allocator cannot tell.
void ReleaseFreeMemory(size_t above);

// Keeps every allocation of at least `bytes` in a mapping of its own,
// handed back to the system when freed, where the allocator can be told
// (left to itself, glibc's raises that threshold after the first such free,
// and every later large block stays in the heap); nothing elsewhere.
void MapLargeBlocksApart(size_t bytes);

// The system's name as the runner reports it: "darwin" on macOS, "linux"
// elsewhere.
std::string SystemName();

// The program that hands an address to the desktop's browser, by each
// system's convention: "open" on macOS; elsewhere "xdg-open", and only in a
// graphical session (DISPLAY or WAYLAND_DISPLAY set in env, "K=V"
// entries), since without one no page can be shown; "" then. Whether the
// program is installed is the caller's question.
std::string DesktopOpener(const std::vector<std::string>& env);

// The processor the executable was built for, as the runner names it:
// "arm64" or "amd64".
std::string SystemArch();

// The running executable's path as the system knows it (it may be relative
// or pass through links).
Result<std::string> StartedExecutable();
// The arguments this process was started with.
Result<std::vector<std::string>> OwnArguments();
// When the file at path was made, where the system keeps that (st is its
// lstat); its modification time otherwise.
Time BirthOrModTime(const std::string& path, const struct stat& st);

}  // namespace vorn::base
