/*
 * Works out which console the app should offer at launch by asking a chain of sources and stopping
 * at the first usable answer. AppEntry runs the chain: credentials, clipboard link, saved
 * addresses, download records, then the default. The clipboard and download sources run small
 * system programs through Probe, which turns a failure, a timeout or cut-off output into no
 * answer, so the chain moves on. DownloadedFrom has its own order within that: the bundle's
 * record, the downloaded archives, and last the quarantine database.
 */
#include "cmd/vorn/app_entry.h"

#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>

#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/runner/credentials/credentials.h"
#include "internal/runner/macapp/macapp.h"
#include "internal/runner/macsetup/address.h"
#include "internal/runner/paths/paths.h"

namespace vorn::cmd {
namespace {

// Atomic because the limit may be set while another thread probes. Each probe reads it once at its
// start, so a change affects later probes only.
std::atomic<base::Duration> probe_limit{kProbeLimit};

// The standard output of a probe that ran and exited 0.
std::optional<std::string> Probe(std::vector<std::string> argv, std::optional<std::string> input = std::nullopt) {
  base::ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.stdin_data = std::move(input);
  spec.timeout = probe_limit.load();
  spec.kill_grace = std::chrono::seconds(0);
  spec.kill_group_on_exit = true;
  spec.output_cap = 1 << 20;
  auto r = base::RunProcess(base::Background(), spec);
  // Truncated output counts as no answer, so a partial property list or address is not parsed.
  if (!r || !r->Success() || r->truncated) return std::nullopt;
  return r->stdout_data;
}

std::string HomeDir() {
  auto home = paths::UserHome();
  return home ? *home : "";
}

// The two addresses of the download's quarantine event in the LaunchServices
// quarantine database.
std::string FromQuarantine(const std::string& bundle) {
  auto attr = Probe({"xattr", "-p", "com.apple.quarantine", bundle});
  if (!attr) return "";
  // Only a UUID ever reaches the query: nothing else of the attribute does.
  const std::string event = macsetup::QuarantineEvent(*attr);
  if (event.empty()) return "";
  const std::string db = paths::Join(HomeDir(), "Library/Preferences/com.apple.LaunchServices.QuarantineEventsV2");
  auto rows = Probe({"sqlite3", db,
                     "select LSQuarantineDataURLString, LSQuarantineOriginURLString from LSQuarantineEvent where "
                     "LSQuarantineEventIdentifier = '" +
                         event + "'"});
  if (!rows) return "";
  std::vector<std::string> fields;
  std::string field;
  for (char c : *rows + "\n") {
    if (c == '|' || c == '\n' || c == '\r') {
      if (!field.empty()) fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  return macsetup::ConsoleFromDownload(fields);
}

}  // namespace

void SetProbeLimit(base::Duration limit) { probe_limit = limit; }

// The text is returned as found, code included, and callers take it apart with SplitLink.
// ConsoleURL serves here only as a check that it is an address.
std::string ClipboardURL() {
  auto out = Probe({"pbpaste"});
  if (!out) return "";
  const std::string text(base::TrimSpace(*out));
  if (text.size() > 300 || !text.starts_with("http") || !macsetup::ConsoleURL(text)) return "";
  return text;
}

// The attribute is a binary property list, so it is read as hex, decoded to bytes and converted to
// JSON by plutil before parsing.
std::vector<std::string> WhereFroms(const std::string& path) {
  auto hex = Probe({"xattr", "-px", "com.apple.metadata:kMDItemWhereFroms", path});
  if (!hex) return {};
  // xattr spaces and wraps its hex output; "68 74 74 70" has to become "68747470" before decoding.
  std::string digits;
  for (char c : *hex)
    if (!base::IsSpaceRune(static_cast<unsigned char>(c))) digits += c;
  auto plist = base::HexDecode(digits);
  if (!plist) return {};
  auto json = Probe({"plutil", "-convert", "json", "-o", "-", "-"}, *plist);
  if (!json) return {};
  // Both malformed JSON and JSON of another shape, such as an object, throw and end as an empty
  // list.
  try {
    return nlohmann::json::parse(*json).get<std::vector<std::string>>();
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<std::string> NewestFirst(const std::string& pattern) {
  glob_t g{};
  std::vector<std::pair<int64_t, std::string>> found;
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) {
      struct stat st;
      // A file that disappears between glob and stat gets time 0 and sorts behind files with a
      // real date.
      const int64_t t = ::stat(g.gl_pathv[i], &st) == 0 ? base::ModTime(st).UnixNano() : 0;
      found.emplace_back(t, g.gl_pathv[i]);
    }
  }
  ::globfree(&g);
  // glob returns names in sorted order, and the stable sort keeps that order for equal times.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> out;
  for (auto& [t, path] : found) out.push_back(std::move(path));
  return out;
}

// The bundle goes first because its own record is the most direct one; an archive only stands in
// for it. The first candidate that yields a console ends the search, so older archives are not
// probed.
std::string DownloadedFrom(const std::string& bundle) {
  std::vector<std::string> candidates = {bundle};
  for (std::string& zip : NewestFirst(paths::Join(HomeDir(), "Downloads") + "/Vorn*.zip")) {
    candidates.push_back(std::move(zip));
  }
  for (const std::string& candidate : candidates) {
    std::string console = macsetup::ConsoleFromDownload(WhereFroms(candidate));
    if (!console.empty()) return console;
  }
  return FromQuarantine(bundle);
}

macsetup::Entry AppEntry(const std::string& bundle, const std::string& target) {
  macsetup::Entry entry;
  // A plain comparison of text: both paths must be spelled alike to count as the same place.
  entry.in_applications = bundle == target;
  // Returning here means a linked machine runs none of the probes. Credentials without a server
  // address are passed over.
  if (auto creds = credentials::Load(paths::CredentialsFile()); creds && !creds->server_url.empty()) {
    entry.console = creds->server_url;
    entry.origin = macsetup::OriginLinked;
    entry.linked_name = creds->runner_name;
    return entry;
  }
  auto [address, code] = macsetup::SplitLink(ClipboardURL());
  // An address without a code is ignored here, so a page address that happens to be copied does
  // not displace a saved one.
  if (!code.empty()) {
    if (auto console = macsetup::ConsoleURL(address)) {
      entry.console = *console;
      entry.origin = macsetup::OriginClipboard;
      entry.link = code;
      return entry;
    }
  }
  // The bundle's address is tried before the target's, the same order InstallApp uses.
  for (const std::string& saved : {macapp::ServerURL(bundle), macapp::ServerURL(target)}) {
    if (saved.empty()) continue;
    entry.console = saved;
    entry.origin = macsetup::OriginSaved;
    return entry;
  }
  if (std::string downloaded = DownloadedFrom(bundle); !downloaded.empty()) {
    entry.console = downloaded;
    entry.origin = macsetup::OriginDownload;
    return entry;
  }
  entry.console = macsetup::kDefaultConsoleURL;
  entry.origin = macsetup::OriginDefault;
  return entry;
}

}  // namespace vorn::cmd
