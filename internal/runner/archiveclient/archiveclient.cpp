/*
 * Fetches one archive of a job over HTTP and returns its plain bytes. Download works in a fixed
 * order: relay address, token, request, status, then the body. With a chat key the body must match
 * the archive id and open; without one a sealed body is refused. The size check comes last, so it
 * measures the opened bytes.
 */
#include "internal/runner/archiveclient/archiveclient.h"

#include <chrono>

#include "internal/base/http.h"
#include "internal/chatcrypto/binding.h"
#include "internal/chatcrypto/sealed_job.h"
#include "internal/runner/relayhttp/relayhttp.h"

namespace vorn::archiveclient {
namespace {

// 10,485,760 bytes, held against the ZIP after opening, while kMaxBodyBytes bounds the body as the
// relay sends it, sealed or not.
constexpr size_t kMaxZipBytes = 10 * 1024 * 1024;
constexpr auto kExchangeLimit = std::chrono::seconds(60);

}  // namespace

base::Result<std::string> Client::Download(const base::Context& ctx, std::string_view job_id,
                                           std::string_view archive_id) const {
  auto base_url = relayhttp::HTTPBase(
      relay_url, {"invalid relay URL for ZIP download", "ZIP downloads require an HTTPS relay connection"});
  if (!base_url) return base::Fail(base_url.error());
  auto token = tokens ? tokens->Token(ctx) : base::Result<std::string>(base::Fail(base::Error("no token source")));
  if (!token) return base::Failf("could not authenticate ZIP download");

  const base::HttpClient client({.timeout = kExchangeLimit, .follow_redirects = false, .max_body = kMaxBodyBytes});
  // Each id is escaped as one path segment, so a slash inside it adds no level: "job/a b" becomes
  // job%2Fa%20b.
  const std::string url = *base_url + "/runner/jobs/" + relayhttp::PathSegment(job_id) + "/archives/" +
                          relayhttp::PathSegment(archive_id);
  auto resp = client.Do(ctx, base::HttpRequest{.method = "GET", .url = url}.Bearer(*token));
  if (!resp) return base::Fail(base::Wrap(resp.error(), "could not download ZIP"));
  if (resp->status != 200) return base::Failf("ZIP download failed (HTTP {}); attach the file again", resp->status);

  std::string zip = std::move(resp->body);
  if (chat_key) {
    // The id names the sealed bytes: bytes the relay swapped are refused
    // even when they would open.
    if (archive_id != chatcrypto::AttachmentID(chatcrypto::kArchivePrefix, zip)) {
      return base::Fail(chatcrypto::OpeningError());
    }
    auto plain = chat_key->Open(zip, chatcrypto::ArchiveBinding());
    if (!plain) return base::Fail(plain.error());
    zip = std::move(*plain);
  } else if (chatcrypto::IsEncrypted(zip)) {
    return base::Fail(chatcrypto::OpeningError());
  }
  // Exactly 10 MiB still passes; one byte more fails.
  if (zip.size() > kMaxZipBytes) return base::Failf("ZIP download exceeds 10 MB");
  return zip;
}

}  // namespace vorn::archiveclient
