// The node's long-lived ECDSA P-256 key, its self-signed certificate and
// fingerprints.
#pragma once

#include <string>

#include "base/error.h"
#include "base/tls.h"

namespace vc::identity {

struct Identity {
  X509Ptr cert;
  PKeyPtr key;
  std::string fp;  // "sha256:" + 64 hex digits
};

struct LoadReport {
  Identity id;
  bool replaced = false;  // an old key of another type was moved aside
};

Result<LoadReport> LoadOrCreateReport(const std::string& dir, const std::string& name);

// "sha256:" and the hex SHA-256 of the certificate's SubjectPublicKeyInfo.
std::string Fingerprint(X509* cert);
std::string ShortFP(const std::string& fp);
// Empty for an ECDSA P-256 key, else the unsupported-key error.
Error CheckKey(X509* cert);
extern const Error ErrUnsupportedKey;

// Internal, exposed for tests and for web certificates.
Result<std::string> selfSign(EVP_PKEY* key, const std::string& name);  // DER
Result<PKeyPtr> generateKey();

}  // namespace vc::identity
