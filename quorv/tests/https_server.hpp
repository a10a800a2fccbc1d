// A small HTTPS server for the config tests: a certificate authority and a server certificate for
// 127.0.0.1 made at start, one thread answering requests from a table of routes, one connection at a
// time. Clients trust it through the CA file (SSL_CERT_FILE=ca_file()).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorv::test {

// The answer for one route. Its constructor is implicit, so a route table can list a plain
// {status, body, location}; huge() and drip() build the unusual transfers.
struct Response {
  Response(int status = 200, std::string body = "", std::string location = "")
      : status(status), body(std::move(body)), location(std::move(location)) {}

  // `body` sent `times` times over; without a declared length the end of the connection ends it.
  static Response huge(std::string body, std::size_t times, bool declared) {
    Response r(200, std::move(body));
    r.times = times;
    r.declared = declared;
    return r;
  }
  // `body` sent one byte at a time with `pause` after each.
  static Response drip(std::string body, std::chrono::milliseconds pause) {
    Response r(200, std::move(body));
    r.pause = pause;
    return r;
  }

  int status;
  std::string body;
  std::string location;  // a Location header when not empty
  // Repeating a small body makes a large answer without holding it in memory: 1024 bytes sent 1000
  // times are declared as 1024000.
  std::size_t times = 1;
  bool declared = true;  // a Content-Length header
  // Zero sends each copy of the body in one write; any other value sends it byte by byte.
  std::chrono::milliseconds pause{0};
};

// The constructor prepares the certificates and the socket, then starts a thread where serve()
// accepts connections and answer() handles each one. The test thread reads results meanwhile, so
// the counters are atomic and requests_ is guarded by mutex_. routes_ needs no lock because it
// does not change after construction.
class HttpsServer {
 public:
  // Writes ca.pem into `dir`.
  HttpsServer(const std::filesystem::path& dir, std::map<std::string, Response> routes)
      : routes_(std::move(routes)), ca_file_(dir / "ca.pem") {
    make_certificates();
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;  // a free port
    socklen_t len = sizeof addr;
    // The kernel picks the port at bind; getsockname then writes the chosen one back into addr.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("bind/listen");
    }
    port_ = ntohs(addr.sin_port);
    // Started last: serve() uses the socket and ctx_. By the constructor's body, the members
    // declared after thread_, such as stop_ and mutex_, exist as well.
    thread_ = std::thread([this] { serve(); });
  }

  ~HttpsServer() { stop(); }

  // Stops serving after answering what is already queued; afterwards connections() is final.
  void stop() {
    // Lets the destructor run after an explicit stop(); a joined thread is no longer joinable.
    if (!thread_.joinable()) return;
    stop_ = true;
    // Joined before the socket and ctx_ are released, since the thread uses both until it returns.
    thread_.join();
    ::close(listen_fd_);
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
  }

  std::string url(const std::string& path = "") const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  // Leads to the same TLS port. A plain HTTP client fails the handshake there, so it adds to
  // connections() but not to requests().
  std::string plain_url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  const std::filesystem::path& ca_file() const { return ca_file_; }

  // Returns a copy made under the lock, as the serving thread may append at any time.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int connections() const { return connections_; }
  // Body bytes that reached the connection, over all answers.
  std::size_t body_bytes_sent() const { return body_bytes_sent_; }

 private:
  static EVP_PKEY* new_key() { return EVP_EC_gen("P-256"); }

  // Builds and signs a certificate that the caller must free. A null issuer makes it self-signed:
  // name, extension context and signing key then fall back to the certificate's own.
  static X509* new_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca, long serial) {
    X509* cert = X509_new();
    // The field counts from zero, so 2 means version 3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Valid from one hour ago until two days ahead, which leaves room for small clock differences.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    // Gives the extensions their context: "hash" is computed from the subject's public key and
    // "keyid" is taken from the issuer. The key must therefore be set before, and the authority's
    // certificate finished before the server's.
    X509V3_set_ctx(&v3, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    const auto add = [&](int nid, const char* value) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      // X509_add_ext stores a copy, so the extension is freed here.
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    };
    if (ca) {
      add(NID_basic_constraints, "critical,CA:TRUE");
      add(NID_key_usage, "critical,keyCertSign,cRLSign");
      add(NID_subject_key_identifier, "hash");
    } else {
      add(NID_basic_constraints, "CA:FALSE");
      add(NID_key_usage, "critical,digitalSignature");
      add(NID_ext_key_usage, "serverAuth");
      // Clients that connect by address compare it with an IP entry here, not with a DNS name.
      add(NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
      add(NID_authority_key_identifier, "keyid");
    }
    // Signed last, because the signature covers all the fields set above.
    X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256());
    return cert;
  }

  // Creates an authority and a server certificate signed by it. Only the authority's certificate
  // is written to disk; both private keys stay in memory.
  void make_certificates() {
    EVP_PKEY* ca_key = new_key();
    X509* ca = new_cert(ca_key, "quorv test CA", nullptr, nullptr, true, 1);
    EVP_PKEY* key = new_key();
    X509* cert = new_cert(key, "127.0.0.1", ca, ca_key, false, 2);
    std::FILE* f = std::fopen(ca_file_.c_str(), "w");
    if (f == nullptr) throw std::runtime_error("ca.pem");
    PEM_write_X509(f, ca);
    std::fclose(f);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate(ctx_, cert) != 1 || SSL_CTX_use_PrivateKey(ctx_, key) != 1) {
      throw std::runtime_error("server certificate");
    }
    // The context holds its own references to the certificate and key, so these can be released.
    X509_free(cert);
    EVP_PKEY_free(key);
    X509_free(ca);
    EVP_PKEY_free(ca_key);
  }

  void serve() {
    // A client that hangs up early makes writes fail with EPIPE; the signal stays blocked on this thread.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (true) {
      pollfd p{listen_fd_, POLLIN, 0};
      // The timeout bounds how late stop_ is noticed: about 50 ms once no connection is waiting.
      const int ready = ::poll(&p, 1, 50);
      if (ready <= 0) {
        if (stop_) return;  // nothing queued any more
        continue;
      }
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      // Ten seconds for each blocking read or write, so a silent client cannot hold the only
      // thread, and with it stop(), forever.
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      answer(fd);
      ::close(fd);
    }
  }

  // Handles one request and then gives up the connection. A failed handshake or an incomplete
  // request line gets no HTTP answer.
  void answer(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string request;
      char buf[4096];
      // Reads up to the blank line that ends the headers, which may arrive in several pieces; a
      // request body is not waited for.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      const auto sp1 = request.find(' ');
      const auto sp2 = request.find(' ', sp1 + 1);
      if (sp1 != std::string::npos && sp2 != std::string::npos) {
        // For "GET /a.toml HTTP/1.1" the spaces are at 3 and 11, so this takes 7 characters from
        // position 4: "/a.toml". A query string stays part of the path and of the route lookup.
        const std::string path = request.substr(sp1 + 1, sp2 - sp1 - 1);
        {
          std::lock_guard lock(mutex_);
          // Recorded before the answer is sent, so a client that has its response finds the
          // request already listed.
          requests_.push_back(path);
        }
        const auto it = routes_.find(path);
        const Response r = it != routes_.end() ? it->second : Response{404, "not found\n", ""};
        std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nConnection: close\r\n";
        if (r.declared) head += "Content-Length: " + std::to_string(r.body.size() * r.times) + "\r\n";
        if (!r.location.empty()) head += "Location: " + r.location + "\r\n";
        head += "\r\n";
        // SSL_shutdown tells the client that the data ended on purpose; it is left out after a
        // failed write, where the connection is no longer usable.
        if (send_all(ssl, head) && send_body(ssl, r)) SSL_shutdown(ssl);
      }
    }
    SSL_free(ssl);
    // OpenSSL keeps its error queue per thread, and this thread goes on to serve the next
    // connection.
    ERR_clear_error();
  }

  // Empty data counts as sent without calling SSL_write, for which a zero length is not a valid
  // request. On a blocking socket SSL_write returns after the whole buffer by default, so any
  // other result is a failure.
  static bool send_all(SSL* ssl, std::string_view data) {
    return data.empty() || SSL_write(ssl, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
  }

  // Stops at the first failed write (the client has gone).
  bool send_body(SSL* ssl, const Response& r) {
    for (std::size_t k = 0; k < r.times; ++k) {
      if (r.pause.count() == 0) {
        if (!send_all(ssl, r.body)) return false;
        // Counted only after a successful write, so a client that leaves early keeps the total
        // below the full size.
        body_bytes_sent_ += r.body.size();
        continue;
      }
      for (std::size_t i = 0; i < r.body.size(); ++i) {
        if (!send_all(ssl, std::string_view(r.body).substr(i, 1))) return false;
        ++body_bytes_sent_;
        std::this_thread::sleep_for(r.pause);
      }
    }
    return true;
  }

  std::map<std::string, Response> routes_;
  std::filesystem::path ca_file_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<std::size_t> body_bytes_sent_{0};
  // Mutable so that the const requests() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace quorv::test
