// HTTPS transfers with libcurl's easy interface, as the config commands make them: HTTPS only,
// TLS 1.2 or newer, no redirects followed, the CA bundle from SSL_CERT_FILE / SSL_CERT_DIR when set.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace quorv::vey::config {

// What one transfer may take: the body's size and the whole time, connecting included. Beside them a
// transfer fails when connecting takes over 30 s or the body stalls (under 1 byte/s for a minute).
struct TransferLimits {
  std::size_t max_body;
  std::chrono::milliseconds max_time;
};

class HttpsTransfer {
 public:
  // Receives each chunk of the body; answers the number of bytes it consumed (less aborts the transfer).
  using Sink = std::size_t (*)(const char* data, std::size_t size, void* context);

  explicit HttpsTransfer(TransferLimits limits);
  ~HttpsTransfer();
  HttpsTransfer(const HttpsTransfer&) = delete;
  HttpsTransfer& operator=(const HttpsTransfer&) = delete;

  // Sets the address; the URL parser's error text when it rejects it.
  std::optional<std::string> set_url(const std::string& url);
  void set_sink(Sink sink, void* context);

  // Runs the transfer. A status other than 2xx counts as a failure (no redirect is followed), and so
  // does a body over the size limit: the transfer stops there. The client's error text on failure.
  std::optional<std::string> perform();

  struct Impl;  // the libcurl handle and its callbacks' state (https.cpp)

 private:
  Impl* impl_;
};

// A sink that appends each chunk to the std::string at `text`.
std::size_t append_to_string(const char* data, std::size_t size, void* text);

// The body at `url`, or the empty text when the request fails in any way (a limit reached included).
std::string https_get_or_empty(const std::string& url, TransferLimits limits);

}  // namespace quorv::vey::config
