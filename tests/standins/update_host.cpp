#include "tests/standins/update_host.hpp"

#include <chrono>
#include <stdexcept>

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace standins {

namespace {

// A P-256 key and a certificate for 127.0.0.1 signed by itself.
std::unique_ptr<httplib::Server> self_signed_server() {
  // The certificate is valid from a minute ago to an hour ahead, with the issuer equal to the
  // subject and a subject alternative name for 127.0.0.1.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  if (!key || !cert) throw std::runtime_error("cannot make a test certificate");
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "IP:127.0.0.1");
  X509_add_ext(cert, san, -1);
  X509_EXTENSION_free(san);
  X509_sign(cert, key, EVP_sha256());
  auto server = std::make_unique<httplib::SSLServer>(cert, key);
  // The server has been built from them, so the local certificate and key are freed here.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!server->is_valid()) throw std::runtime_error("the TLS stand-in is not usable");
  return server;
}

}  // namespace

UpdateHost::UpdateHost(Transport transport)
    : server_(transport == Transport::http ? std::make_unique<httplib::Server>() : self_signed_server()),
      scheme_(transport == Transport::http ? "http" : "https") {
  // Every GET path is recorded first, including ones answered 404; an unregistered path gets 404
  // with no body.
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    requests_.push_back(req.path);
    auto it = files_.find(req.path);
    if (it == files_.end()) {
      res.status = 404;
      return;
    }
    res.status = it->second.status;
    // Lets a test serve redirects, e.g. put("/a", "", 302, "/b").
    if (!it->second.location.empty()) res.set_header("Location", it->second.location);
    res.set_content(it->second.body, "application/octet-stream");
  });
  // The system chooses the port; the check catches a failed bind.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the update host stand-in cannot bind 127.0.0.1");
  // The loop after this waits until the server is listening, so a request made right after
  // construction is answered.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

UpdateHost::~UpdateHost() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string UpdateHost::url(const std::string& path) const {
  return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
}

void UpdateHost::put(const std::string& path, std::string body, int status, std::string location) {
  std::lock_guard lock(mutex_);
  // Replaces any earlier entry for the same path.
  files_[path] = {std::move(body), status, std::move(location)};
}

void UpdateHost::remove(const std::string& path) {
  std::lock_guard lock(mutex_);
  files_.erase(path);
}

std::vector<std::string> UpdateHost::requests() const {
  std::lock_guard lock(mutex_);
  // A copy taken under the lock, in arrival order.
  return requests_;
}

}  // namespace standins
