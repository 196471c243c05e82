/*
 * Turns a release record's address into an installed gh program. The step handler calls the
 * installer, which makes two capped GETs, one for the record and one for the archive it names, and
 * then unpacks the archive from memory. Unpacking is a single forward pass: a gzip reader inflates
 * bytes as the tar loop asks for them, and headers, skipped entries and the program all draw on
 * that one stream. Each helper that the loop continues after must therefore consume whole 512-byte
 * blocks, or the next header would be read from the wrong place. Failures travel back as results,
 * with the stage that failed put in front by the installer.
 */
#include "internal/runner/machinesetup/ghrelease.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>

#include "internal/base/json.h"
#include "internal/base/platform.h"
#include "internal/runner/machinesetup/env.h"

namespace vorn::machinesetup {
namespace {

namespace fs = std::filesystem;

constexpr size_t kBlock = 512;
// A PAX size record that was not given.
constexpr uint64_t kNoSize = ~uint64_t{0};

// A gzip stream over bytes in memory, inflated on demand; several members
// one after another read as one stream.
class GzipReader {
 public:
  explicit GzipReader(std::string_view in) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    // The window value 16 + MAX_WBITS makes zlib accept gzip framing only. The size comparison
    // comes first because avail_in is narrower than size_t on 64-bit systems: an input that does
    // not fit leaves ok_ false, inflate is never initialised, and the destructor must not end it.
    ok_ = in.size() == z_.avail_in && inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
  }
  ~GzipReader() {
    if (ok_) inflateEnd(&z_);
  }
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  base::Status Open() const {
    if (!ok_) return base::Fail(base::Error("gzip: cannot read the archive"));
    return {};
  }

  // Fills buf completely; a stream ending first is "unexpected EOF", one
  // ending before any byte is the clean end (false).
  base::Result<bool> ReadFull(char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
      // One call may deliver less than asked, for instance at the end of a gzip member, so the
      // loop collects pieces until n bytes are there.
      VORN_ASSIGN_OR_RETURN(size_t k, ReadSome(buf + got, n - got));
      if (k == 0) {
        if (got == 0) return false;
        return base::Fail(base::Error("unexpected EOF"));
      }
      got += k;
    }
    return true;
  }

 private:
  // Returns between 1 and n bytes, or 0 once the last member has ended. A round that yields no
  // output, such as one that only consumed a header or trailer, goes round again, so that 0 keeps
  // its single meaning for ReadFull.
  base::Result<size_t> ReadSome(char* buf, size_t n) {
    for (;;) {
      if (done_) return size_t{0};
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = static_cast<uInt>(n);
      const int rc = inflate(&z_, Z_NO_FLUSH);
      const size_t k = n - z_.avail_out;
      if (rc == Z_STREAM_END) {
        // Another member may follow.
        if (z_.avail_in == 0) {
          done_ = true;
        } else if (inflateReset(&z_) != Z_OK) {
          return base::Fail(base::Error("gzip: invalid header"));
        }
      } else if (rc == Z_BUF_ERROR && z_.avail_in == 0 && k == 0) {
        return base::Fail(base::Error("unexpected EOF"));
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return base::Fail(base::Error(std::string("gzip: ") + (z_.msg != nullptr ? z_.msg : "invalid data")));
      }
      if (k > 0 || n == 0) return k;
    }
  }

  z_stream z_{};
  bool ok_ = false;
  bool done_ = false;
};

std::string_view Field(const std::array<char, kBlock>& h, size_t off, size_t len) {
  std::string_view s(h.data() + off, len);
  // A field that fills its whole width has no NUL; find then gives npos, and the minimum keeps the
  // full length.
  return s.substr(0, std::min(s.find('\0'), s.size()));
}

// A tar number: octal text (blanks and NULs around it), or base-256 when the
// first byte's high bit is set.
base::Result<uint64_t> Number(const std::array<char, kBlock>& h, size_t off, size_t len) {
  const auto* b = reinterpret_cast<const unsigned char*>(h.data() + off);
  if ((b[0] & 0x80) != 0) {
    // Bit 0x40 is the sign in base-256 form, so negative numbers are refused.
    if ((b[0] & 0x40) != 0) return base::Fail(base::Error("archive/tar: invalid tar header"));
    uint64_t v = b[0] & 0x3f;
    for (size_t i = 1; i < len; ++i) {
      // Checked before each shift: a value below 2^56 still fits in 64 bits after gaining another
      // byte.
      if (v >> 56 != 0) return base::Fail(base::Error("archive/tar: invalid tar header"));
      v = v << 8 | b[i];
    }
    return v;
  }
  uint64_t v = 0;
  bool digits = false;
  for (size_t i = 0; i < len; ++i) {
    const char c = static_cast<char>(b[i]);
    if (c >= '0' && c <= '7') {
      if (v >> 60 != 0) return base::Fail(base::Error("archive/tar: invalid tar header"));
      v = v * 8 + static_cast<uint64_t>(c - '0');
      digits = true;
    } else if (c == ' ' || c == '\0') {
      // Blanks before the first digit are passed over, and one after a digit ends the number:
      // "0000644" followed by a NUL gives 420. A field of blanks and NULs alone gives 0.
      if (digits) break;
    } else {
      return base::Fail(base::Error("archive/tar: invalid tar header"));
    }
  }
  return v;
}

bool ChecksumOK(const std::array<char, kBlock>& h, uint64_t want) {
  uint64_t sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    // The checksum's own eight bytes, 148 to 155, count as spaces, because the sum was formed
    // before the field was filled in.
    sum += (i >= 148 && i < 156) ? static_cast<uint64_t>(' ') : static_cast<unsigned char>(h[i]);
  }
  return sum == want;
}

// The "path" and "size" records of a PAX extended header.
void ReadPAX(std::string_view data, std::string& path, uint64_t& size) {
  // Each record reads "<len> <key>=<value>" and a newline, with len counting the entire record,
  // its own digits included. For "12 path=a/b" plus newline, sp is 2, the record text is the 9
  // bytes after the blank, and path becomes "a/b". A malformed length ends the reading and keeps
  // what was found so far.
  while (!data.empty()) {
    const size_t sp = data.find(' ');
    if (sp == std::string_view::npos) return;
    size_t len = 0;
    for (char c : data.substr(0, sp)) {
      if (c < '0' || c > '9') return;
      len = len * 10 + static_cast<size_t>(c - '0');
    }
    // Guards the subtraction below against wrapping and ensures that each round removes at least
    // one byte; it also keeps the record within data.
    if (len <= sp + 1 || len > data.size()) return;
    std::string_view rec = data.substr(sp + 1, len - sp - 1);
    if (!rec.empty() && rec.back() == '\n') rec.remove_suffix(1);
    const size_t eq = rec.find('=');
    if (eq != std::string_view::npos) {
      const std::string_view key = rec.substr(0, eq), value = rec.substr(eq + 1);
      if (key == "path") path = std::string(value);
      if (key == "size") {
        uint64_t v = 0;
        bool ok = !value.empty();
        for (char c : value) ok = ok && c >= '0' && c <= '9', v = v * 10 + static_cast<uint64_t>(c - '0');
        if (ok) size = v;
      }
    }
    data.remove_prefix(len);
  }
}

// Reads and drops n bytes of entry data plus the padding to the block.
base::Status Skip(GzipReader& gz, uint64_t n) {
  std::array<char, 64 * 1024> buf;
  // Rounds up to whole blocks: 700 bytes of data take 1024 in the archive, 512 take 512, and 0
  // take none.
  uint64_t left = (n + kBlock - 1) / kBlock * kBlock;
  while (left > 0) {
    const size_t k = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    VORN_ASSIGN_OR_RETURN(bool more, gz.ReadFull(buf.data(), k));
    if (!more) return base::Fail(base::Error("unexpected EOF"));
    left -= k;
  }
  return {};
}

// Reads an extended-header entry's data (names and PAX records are small).
base::Result<std::string> SmallData(GzipReader& gz, uint64_t n) {
  // The size comes from the archive, so it is limited to 1 MiB before memory is set aside for it.
  if (n > (1 << 20)) return base::Fail(base::Error("archive/tar: header too large"));
  std::string data((n + kBlock - 1) / kBlock * kBlock, '\0');
  VORN_ASSIGN_OR_RETURN(bool more, gz.ReadFull(data.data(), data.size()));
  if (!more && !data.empty()) return base::Fail(base::Error("unexpected EOF"));
  // The padding had to be read to stay on a block boundary, but it is not part of the data.
  data.resize(n);
  return data;
}

// Copies n bytes of the entry to dest + ".download" and renames it to dest;
// the temporary file is removed on any failure.
base::Status WriteProgram(GzipReader& gz, uint64_t n, const std::string& dest) {
  const std::string tmp = dest + ".download";
  // O_TRUNC lets a temporary file left by an interrupted run be reused. The mode applies when the
  // file is created, and is reduced by the process's umask.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return base::Fail(base::ErrnoError(errno, "open", tmp));
  base::Status st;
  std::array<char, 64 * 1024> buf;
  uint64_t left = n;
  while (st && left > 0) {
    const size_t k = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    auto more = gz.ReadFull(buf.data(), k);
    if (!more) {
      st = base::Fail(more.error());
    } else if (!*more) {
      st = base::Fail(base::Error("unexpected EOF"));
    } else {
      // write may take only part of the buffer, so off advances by what was accepted, and an
      // interrupted call is simply repeated.
      for (size_t off = 0; st && off < k;) {
        const ssize_t w = ::write(fd, buf.data() + off, k - off);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) st = base::Fail(base::ErrnoError(errno, "write", tmp));
        if (w > 0) off += static_cast<size_t>(w);
      }
      left -= k;
    }
  }
  // close runs whatever happened before, so the descriptor is not leaked; its error is reported
  // only when no earlier one exists. A failed close counts as a failed write, and the file is not
  // renamed.
  if (::close(fd) != 0 && st) st = base::Fail(base::ErrnoError(errno, "close", tmp));
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  if (::rename(tmp.c_str(), dest.c_str()) != 0) {
    // Saved first because unlink may overwrite errno.
    const int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::ErrnoError(err, "rename", tmp));
  }
  return {};
}

// GET with the request limit, reading at most max bytes of the answer: a
// longer one is never received past max + 1 bytes and fails with "the answer
// from <url> is larger than <max> bytes". Any status but 200 fails with
// "HTTP <status> from <url>".
base::Result<std::string> Get(const base::Context& ctx, const base::HttpClient& client, const std::string& url,
                              size_t max) {
  base::HttpClientOptions options = client.options();
  // The extra byte lets the size check below tell an answer of exactly max bytes, which is
  // accepted, from a longer one. A client limit that is already lower is kept.
  if (options.max_body == 0 || options.max_body > max + 1) options.max_body = max + 1;
  const base::HttpClient capped(options);
  auto [limited, cancel] = base::WithTimeout(ctx, kGHRequestLimit);
  base::HttpRequest req{.method = "GET", .url = url};
  req.Header("User-Agent", "vorn-runner");
  auto resp = capped.Do(limited, req);
  cancel();
  if (!resp) return base::Fail(resp.error());
  if (resp->status != 200) return base::Failf("HTTP {} from {}", resp->status, url);
  if (resp->body.size() > max) return base::Failf("the answer from {} is larger than {} bytes", url, max);
  return std::move(resp->body);
}

}  // namespace

base::Result<std::string> GHAssetName(std::string_view tag, std::string_view arch) {
  if (arch != "amd64" && arch != "arm64") return base::Failf("no gh download for linux/{}", arch);
  // Only one "v" goes: tag "v7" for arm64 gives "gh_7_linux_arm64.tar.gz", while a tag of just "v"
  // leaves nothing and fails below.
  if (tag.starts_with('v')) tag.remove_prefix(1);
  if (tag.empty()) return base::Failf("gh release has no version");
  return fmt::format("gh_{}_linux_{}.tar.gz", tag, arch);
}

base::Result<std::string> PickGHAsset(std::string_view tag, const std::vector<GHAsset>& assets, std::string_view arch) {
  VORN_ASSIGN_OR_RETURN(std::string name, GHAssetName(tag, arch));
  for (const GHAsset& a : assets) {
    // The name must match exactly, so packages in other formats and for other systems are passed
    // over.
    if (a.Name == name) return a.URL;
  }
  return base::Failf("gh release {} has no {}", tag, name);
}

// Walks the archive header by header, carrying names and sizes from extension entries over to the
// entry that follows them, and stops at the first match. Entries after the program are not read.
base::Status ExtractGH(std::string_view gzip, const std::string& dest, uint64_t max) {
  GzipReader gz(gzip);
  VORN_RETURN_IF_ERROR(gz.Open());
  std::string long_name;
  std::string pax_path;
  uint64_t pax_size = kNoSize;
  std::array<char, kBlock> h;
  for (;;) {
    VORN_ASSIGN_OR_RETURN(bool more, gz.ReadFull(h.data(), h.size()));
    // The archive ends at a block of zeros or, if there is none, where the stream ends between two
    // blocks.
    if (!more || std::all_of(h.begin(), h.end(), [](char c) { return c == '\0'; })) break;
    VORN_ASSIGN_OR_RETURN(uint64_t sum, Number(h, 148, 8));
    if (!ChecksumOK(h, sum)) return base::Fail(base::Error("archive/tar: invalid tar header"));
    VORN_ASSIGN_OR_RETURN(uint64_t size, Number(h, 124, 12));
    const char type = h[156];
    if (type == 'L' || type == 'x' || type == 'g') {
      VORN_ASSIGN_OR_RETURN(std::string data, SmallData(gz, size));
      if (type == 'L') long_name = data.substr(0, std::min(data.find('\0'), data.size()));
      if (type == 'x') ReadPAX(data, pax_path, pax_size);
      // These entries describe another entry and are no files themselves. What 'L' and 'x'
      // supplied is kept for the next header; the data of 'g' is read past but not used.
      continue;
    }
    std::string name(Field(h, 0, 100));
    // The field is cut at its NUL, so "ustar" followed by NUL matches while GNU's "ustar" followed
    // by a blank does not; that format uses the prefix area for other things.
    if (Field(h, 257, 6) == "ustar") {
      const std::string_view prefix = Field(h, 345, 155);
      if (!prefix.empty()) name = std::string(prefix) + "/" + name;
    }
    // Later sources win: a PAX path replaces a GNU long name, which replaces the header's own. A
    // PAX size also replaces the header's, both for the limit and for skipping.
    if (!long_name.empty()) name = long_name;
    if (!pax_path.empty()) name = pax_path;
    if (pax_size != kNoSize) size = pax_size;
    // Extensions hold for one entry only; left set, they would rename and resize every entry after
    // it.
    long_name.clear();
    pax_path.clear();
    pax_size = kNoSize;
    // Regular files have type '0', or NUL in old archives. The leading slash requires a folder
    // above bin, so "x/bin/gh" matches and a bare "bin/gh" does not.
    if ((type == '0' || type == '\0') && name.ends_with("/bin/gh")) {
      // The size is known before a byte is written: an oversized program
      // never reaches the disk.
      if (size > max) return base::Fail(base::Error("gh binary is unexpectedly large"));
      // The padding after the program may stay unread because nothing more is taken from the
      // stream.
      return WriteProgram(gz, size, dest);
    }
    VORN_RETURN_IF_ERROR(Skip(gz, size));
  }
  return base::Fail(base::Error("no bin/gh in the archive"));
}

base::Result<std::string> InstallGHFromRelease(const base::Context& ctx, const base::HttpClient& client,
                                               const std::string& release_url, std::string_view arch,
                                               const std::string& folder) {
  auto body = Get(ctx, client, release_url, kGHReleaseMaxBytes);
  if (!body) return base::Fail(base::Wrap(body.error(), "find the latest gh release"));
  auto release = base::FromJSON<GHRelease>(*body);
  if (!release) return base::Fail(base::Wrap(release.error(), "find the latest gh release"));
  VORN_ASSIGN_OR_RETURN(std::string url, PickGHAsset(release->TagName, release->Assets, arch));
  // The archive holds the program compressed: it is no larger than the
  // largest program taken, give or take the archive's own records.
  auto archive = Get(ctx, client, url, kGHMaxBytes + kGHArchiveSlack);
  if (!archive) return base::Fail(base::Wrap(archive.error(), "download gh"));
  std::error_code ec;
  // Reached only after the download succeeded, so a network failure does not create the folder.
  fs::create_directories(folder, ec);
  if (ec) return base::Fail(base::Error(fmt::format("mkdir {}: {}", folder, ec.message())));
  const std::string dest = (fs::path(folder) / "gh").string();
  if (auto st = ExtractGH(*archive, dest); !st) return base::Fail(base::Wrap(st.error(), "unpack gh"));
  return dest;
}

base::Result<std::string> InstallGHReleaseStep(Manager& m, const base::Context& ctx, Manager::Task& task,
                                               const std::string&, const Step&) {
  m.appendOutput(task, "Downloading the latest gh release from GitHub\u2026\n");
  // HTTPClient is dereferenced here, so the manager's options must hold one before this step runs.
  VORN_ASSIGN_OR_RETURN(std::string path, InstallGHFromRelease(ctx, *m.options().HTTPClient, m.options().GHReleaseURL,
                                                               base::SystemArch(), UserBinDir(m.options().Home)));
  m.appendOutput(task, "Installed gh to " + path + "\n");
  // The step hands on an empty string; the path is reported through the task's output alone.
  return std::string();
}

}  // namespace vorn::machinesetup
