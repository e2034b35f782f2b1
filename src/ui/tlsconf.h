// Certificates of the web server: one made from the node key at each
// start, or the user's PEM files, read again when the certificate changes.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/tls.h"

namespace vc::ui {

struct SelfSigned {
  TlsConfig config;
  std::string sha256;  // of the certificate's DER, 64 hex digits
};

// The SHA-256 of a certificate's DER as 64 lower-case hex digits, as the
// start-up log and the status show it.
std::string CertSHA256(X509* cert);
// That of the certificate a server configuration presents now; empty when
// it has none.
std::string CertFingerprint(const TlsConfig& c);

Result<SelfSigned> SelfSignedTLS(const PKeyPtr& nodeKey, const std::string& nodeName);
Result<TlsConfig> FileTLS(const std::string& certFile, const std::string& keyFile);

// The DNS names of the self-signed certificate for a node name and the
// machine's host name (empty when unknown).
std::vector<std::string> certDNSNames(const std::string& nodeName, const std::string& hostName);

class CertReloader {
 public:
  CertReloader(std::string cert, std::string key) : cert_(std::move(cert)), key_(std::move(key)) {}
  // The certificate (with the intermediates after it in its file) and key
  // for a new connection: reloaded when the certificate file's modification
  // time changed; the last good ones when reloading fails.
  Result<CertKey> get();

 private:
  std::string cert_, key_;
  std::mutex mu_;
  bool loaded_ = false;
  bool haveMod_ = false;
  std::filesystem::file_time_type mod_{};
  CertKey cur_;
};

}  // namespace vc::ui
