/*
 * Runs HTTPS requests on a libcurl easy handle owned by each transfer object. The constructor sets
 * the limits and TLS options, set_url and set_sink supply the address and the receiver, and
 * perform does the work. During perform, libcurl passes body chunks to write_trampoline, which
 * counts them against the limit and forwards them to the sink. https_get_or_empty walks through
 * that whole sequence for callers that only need the text.
 */
#include "quorv/src/vey/config/https.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

namespace quorv::vey::config {
namespace {

void global_init() {
  // libcurl's global setup must be done before a handle is created; call_once also makes
  // concurrent constructors wait until it has finished.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t write_trampoline(char* data, size_t size, size_t nmemb, void* user);

}  // namespace

// libcurl holds raw pointers to this object and its error buffer, so it lives on the heap at a
// fixed address until the handle is gone.
struct HttpsTransfer::Impl {
  CURL* easy = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  Sink sink = nullptr;
  void* context = nullptr;
  std::size_t max_body = 0;
  // Never exceeds max_body, so the unsigned subtraction in write_trampoline cannot wrap.
  std::size_t received = 0;
  // Needed because libcurl reports a chunk refused by the callback only as a write error, which
  // would hide the real reason.
  bool too_large = false;

  // The client's error text: its description of the code, then its detail when it gave one.
  std::string error_text(CURLcode code) const {
    if (too_large || code == CURLE_FILESIZE_EXCEEDED) {
      return fmt::format("{} (the body is larger than {} bytes)", curl_easy_strerror(CURLE_FILESIZE_EXCEEDED),
                         max_body);
    }
    std::string text = curl_easy_strerror(code);
    if (error[0] != '\0') text += fmt::format(" ({})", error);
    return text;
  }
};

namespace {

size_t write_trampoline(char* data, size_t size, size_t nmemb, void* user) {
  auto* impl = static_cast<HttpsTransfer::Impl*>(user);
  const size_t total = size * nmemb;
  // A body without a declared length is cut off here, before the sink sees the chunk that overflows.
  if (total > impl->max_body - impl->received) {
    // With max_body 1024 and 1000 bytes received, a chunk of 30 exceeds the remaining 24. The
    // chunk is not empty here, so answering 0 is a short count and makes libcurl abort.
    impl->too_large = true;
    return 0;
  }
  impl->received += total;
  if (impl->sink == nullptr) return total;
  return impl->sink(data, total, impl->context);
}

}  // namespace

HttpsTransfer::HttpsTransfer(TransferLimits limits) : impl_(new Impl) {
  global_init();
  impl_->easy = curl_easy_init();
  if (impl_->easy == nullptr) {
    // The destructor does not run when a constructor throws, so Impl is released by hand.
    delete impl_;
    throw std::bad_alloc();
  }
  CURL* e = impl_->easy;
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, impl_->error);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // Statuses of 400 and above make curl_easy_perform itself fail; perform checks the rest.
  curl_easy_setopt(e, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 30L);
  // Abort a transfer that stalls (under 1 byte/s for a minute).
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.max_time.count()));
  // A declared length over the limit is refused before the body is read.
  impl_->max_body = limits.max_body;
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_body));
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    curl_easy_setopt(e, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    curl_easy_setopt(e, CURLOPT_CAPATH, dir);
  }
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, write_trampoline);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, impl_);
}

HttpsTransfer::~HttpsTransfer() {
  // The handle goes first, since it still points into Impl.
  curl_easy_cleanup(impl_->easy);
  delete impl_;
}

std::optional<std::string> HttpsTransfer::set_url(const std::string& url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) throw std::bad_alloc();
  // This parse serves only to get the parser's error text; the handle receives the original
  // string, which libcurl copies. An http address passes here and is refused by the protocol
  // option during perform.
  const CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(parsed);
  if (rc != CURLUE_OK) return std::string(curl_url_strerror(rc));
  if (const CURLcode set = curl_easy_setopt(impl_->easy, CURLOPT_URL, url.c_str()); set != CURLE_OK) {
    return impl_->error_text(set);
  }
  return std::nullopt;
}

void HttpsTransfer::set_sink(Sink sink, void* context) {
  impl_->sink = sink;
  impl_->context = context;
}

std::optional<std::string> HttpsTransfer::perform() {
  // Clearing the state of an earlier run lets the object be used again with the full size limit.
  impl_->error[0] = '\0';
  impl_->received = 0;
  impl_->too_large = false;
  const CURLcode rc = curl_easy_perform(impl_->easy);
  if (rc != CURLE_OK) return impl_->error_text(rc);
  long status = 0;
  curl_easy_getinfo(impl_->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    return fmt::format("The requested URL returned status {}, not a success (redirects are not followed)", status);
  }
  return std::nullopt;
}

std::size_t append_to_string(const char* data, std::size_t size, void* text) {
  static_cast<std::string*>(text)->append(data, size);
  return size;
}

std::string https_get_or_empty(const std::string& url, TransferLimits limits) {
  HttpsTransfer transfer(limits);
  if (transfer.set_url(url)) return {};
  std::string body;
  transfer.set_sink(append_to_string, &body);
  // The sink may already have stored part of a body, or the page sent with a redirect, so `body`
  // is dropped on failure.
  if (transfer.perform()) return {};
  return body;
}

}  // namespace quorv::vey::config
