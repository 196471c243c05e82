#include "internal/base/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "internal/base/quote.h"
#include "internal/base/strings.h"

namespace vorn::base {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Exchange {
  const Context* ctx = nullptr;
  size_t max_body = 0;
  // Set when the body reached max_body and the transfer was stopped.
  bool cut = false;
  HttpResponse resp;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (ex->max_body > 0 && ex->resp.body.size() + n > ex->max_body) {
    ex->resp.body.append(data, ex->max_body - ex->resp.body.size());
    ex->cut = true;
    return 0;  // curl ends the transfer with a write error
  }
  ex->resp.body.append(data, n);
  return n;
}

// Called once per header line, status lines included; a new status line
// (after a redirect or an interim 1xx answer) starts a fresh header list.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    ex->resp.headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    ex->resp.headers.emplace_back(std::string(TrimSpace(line.substr(0, colon))), std::string(TrimSpace(line.substr(colon + 1))));
  }
  return size * count;
}

// A non-zero answer makes curl abort the transfer; the caller then reports
// the context's error.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  return ex->ctx->IsDone() ? 1 : 0;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The time left for the exchange: the client's limit and the context's
// deadline, whichever comes first; zero when neither is set.
std::chrono::milliseconds TimeLimit(const Context& ctx, Duration client_timeout) {
  std::optional<Duration> limit;
  if (client_timeout > Duration::zero()) limit = client_timeout;
  if (auto deadline = ctx.Deadline()) {
    Duration left = *deadline - std::chrono::steady_clock::now();
    if (!limit || left < *limit) limit = left;
  }
  if (!limit) return std::chrono::milliseconds(0);
  // curl reads 0 as "no limit": a limit already used up becomes 1 ms.
  return std::max(std::chrono::milliseconds(1), std::chrono::ceil<std::chrono::milliseconds>(*limit));
}

// Whether the context's deadline, not the client's own limit, ends the exchange.
bool DeadlineBinds(const Context& ctx, Duration client_timeout) {
  auto deadline = ctx.Deadline();
  if (!deadline) return false;
  return client_timeout <= Duration::zero() ||
         *deadline <= std::chrono::steady_clock::now() + client_timeout;
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  auto equal_fold = [](std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
      return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
    });
  };
  for (const auto& [k, v] : headers) {
    if (equal_fold(k, name)) return v;
  }
  return "";
}

std::string HttpMethodTitle(std::string_view method) {
  std::string out(method);
  for (size_t i = 0; i < out.size(); ++i) {
    char& c = out[i];
    if (i == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& req) const {
  GlobalInit();
  auto fail = [&](Error cause) {
    return Fail(Wrap(cause, "{} {}", HttpMethodTitle(req.method), GoQuote(req.url)));
  };
  if (ctx.IsDone()) return fail(ctx.Err().error());

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail(Error("cannot start an HTTP exchange"));
  CURL* c = curl.get();

  Exchange ex;
  ex.ctx = &ctx;
  ex.max_body = options_.max_body;
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  for (const auto& [k, v] : req.headers) add_header(k + ": " + v);
  // No "Expect: 100-continue" round trip before a body.
  add_header("Expect:");

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, options_.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(TimeLimit(ctx, options_.timeout).count()));

  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    // POST fields (possibly empty) carry the body; other methods name
    // themselves but still send it.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.c_str());
    if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  const bool deadline_binds = DeadlineBinds(ctx, options_.timeout);
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_WRITE_ERROR && ex.cut) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    // curl's own limit may fire a moment before the context's deadline that
    // set it; report that as the context's end, which callers recognise.
    if (rc == CURLE_OPERATION_TIMEDOUT && deadline_binds) {
      ctx.Done().WaitFor(std::chrono::seconds(1));
    }
    if (ctx.IsDone()) return fail(ctx.Err().error());
    if (rc == CURLE_OPERATION_TIMEDOUT && options_.timeout > Duration::zero()) {
      return fail(Errorf("request timed out after {}", FormatDuration(options_.timeout)));
    }
    return fail(Error(errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc))));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  ex.resp.status = static_cast<int>(status);
  return std::move(ex.resp);
}

std::string HttpHost(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    return close == std::string_view::npos ? "" : std::string(rest.substr(1, close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

bool IsLoopbackHost(std::string_view host) {
  std::string h(host);
  std::ranges::transform(h, h.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  if (h.ends_with('.')) h.pop_back();
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  if (h == "::1" || h == "0:0:0:0:0:0:0:1") return true;
  // A dotted IPv4 address whose first part is 127.
  if (!h.starts_with("127.")) return false;
  int parts = 1;
  for (char ch : h) {
    if (ch == '.') {
      ++parts;
    } else if (ch < '0' || ch > '9') {
      return false;
    }
  }
  return parts == 4;
}

}  // namespace vorn::base
