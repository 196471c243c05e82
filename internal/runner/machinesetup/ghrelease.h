// gh from GitHub's releases: where no package manager can be assumed (Linux),
// set-up fetches the latest release record, downloads the archive for this
// processor and unpacks only the gh program into the user's program folder.
//
// The archive is taken as GitHub serves it over HTTPS. Unpacking writes only
// <folder>/gh.download until the final rename, so a failed or cut-short
// unpacking never leaves a partial gh; entry names never become paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/base/record.h"
#include "internal/runner/machinesetup/manager.h"
#include "internal/runner/machinesetup/plan.h"

namespace vorn::machinesetup {

// Each request with its whole body; the release record; the program; what
// the downloaded archive may hold beyond the program. Answers are capped as
// they are read.
inline constexpr base::Duration kGHRequestLimit = std::chrono::minutes(5);
inline constexpr size_t kGHReleaseMaxBytes = 4 << 20;
inline constexpr uint64_t kGHMaxBytes = 300ull << 20;
inline constexpr uint64_t kGHArchiveSlack = 1 << 20;

struct GHAsset {
  std::string Name;
  std::string URL;
};
VORN_RECORD(GHAsset, ALWAYS_AS(Name, "name"), ALWAYS_AS(URL, "browser_download_url"));

// The members of a release record that are read.
struct GHRelease {
  std::string TagName;  // the version with a leading v
  std::vector<GHAsset> Assets;
};
VORN_RECORD(GHRelease, ALWAYS_AS(TagName, "tag_name"), ALWAYS_AS(Assets, "assets"));

// "gh_<version>_linux_<arch>.tar.gz", the version being the tag without one
// leading "v"; only amd64 and arm64 have one.
base::Result<std::string> GHAssetName(std::string_view tag, std::string_view arch);

// The download address of the release's archive for arch.
base::Result<std::string> PickGHAsset(std::string_view tag, const std::vector<GHAsset>& assets, std::string_view arch);

// Unpacks the first regular file named "…/bin/gh" of the tar.gz bytes to
// dest (through dest + ".download", mode 0755), refusing one over max bytes.
base::Status ExtractGH(std::string_view gzip, const std::string& dest, uint64_t max = kGHMaxBytes);

// Fetches the release record at release_url, downloads the archive for arch
// and installs gh into folder (created 0755 when missing); the installed
// program's path.
base::Result<std::string> InstallGHFromRelease(const base::Context& ctx, const base::HttpClient& client,
                                               const std::string& release_url, std::string_view arch,
                                               const std::string& folder);

// The step kind StepInstallGHRelease.
base::Result<std::string> InstallGHReleaseStep(Manager& m, const base::Context& ctx, Manager::Task& task,
                                               const std::string& previous, const Step& step);

}  // namespace vorn::machinesetup
