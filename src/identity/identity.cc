/*
 * Keeps a node's key and self-signed certificate as PEM files in one directory and derives the
 * fingerprint that names the key. LoadOrCreateReport ties the steps together: it creates the pair
 * when there is no key file, loads it, checks the key type, and replaces a pair whose key is not
 * accepted. The identity it returns is read back from disk even when just created, so a new pair
 * passes the same checks as an old one.
 */
#include "identity/identity.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>

#include "base/file.h"
#include "base/text.h"

namespace vc::identity {

const Error ErrUnsupportedKey = Error::make(
    "the other node uses an unsupported key type (only ECDSA P-256 is accepted; update velcord "
    "there)");

namespace {

// Reports the oldest queued OpenSSL error and empties the queue, so that leftovers do not turn up
// as the reason for a later failure.
Error sslErr(const std::string& what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  const char* r = e ? ERR_reason_error_string(e) : nullptr;
  return Error::make(what + ": " + (r ? r : "openssl error"));
}

// Copies the bytes, because the memory belongs to the BIO and goes when it is freed.
std::string bioString(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, static_cast<size_t>(n));
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

Error create(const std::string& keyPath, const std::string& certPath, const std::string& name) {
  auto key = generateKey();
  if (!key) return key.error();
  auto der = selfSign(key->get(), name);
  if (!der) return der.error();
  BioPtr kb(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PKCS8PrivateKey(kb.get(), key->get(), nullptr, nullptr, 0, nullptr, nullptr) !=
      1)
    return sslErr("encode node key");
  // The key file is for its owner alone (0600), while the certificate written below may be read by
  // others (0644).
  if (Error e = writeFileAtomic(keyPath, bioString(kb.get()), 0600)) return e;
  // d2i_X509 moves the pointer it is given past what it parsed, so it gets this separate one.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
  X509Ptr cert = adoptX509(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
  if (!cert) return sslErr("parse node certificate");
  BioPtr cb(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(cb.get(), cert.get()) != 1) return sslErr("encode node certificate");
  return writeFileAtomic(certPath, bioString(cb.get()), 0644);
}

Result<Identity> load(const std::string& keyPath, const std::string& certPath) {
  auto wrap = [](const Error& e) { return Error::wrap("load node identity", e); };
  auto keyPem = readFile(keyPath);
  if (!keyPem) return wrap(keyPem.error());
  auto certPem = readFile(certPath);
  if (!certPem) return wrap(certPem.error());
  PKeyPtr key = readPrivateKey(*keyPem).key;
  if (!key) {
    // This error has its own text, so what the PEM reader queued is dropped.
    ERR_clear_error();
    return wrap(Error::make("tls: failed to find any PEM data in key input"));
  }
  BioPtr cb(BIO_new_mem_buf(certPem->data(), static_cast<int>(certPem->size())));
  X509Ptr cert = adoptX509(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  if (!cert) {
    ERR_clear_error();
    return wrap(Error::make("tls: failed to find any PEM data in certificate input"));
  }
  // Catches a key and a certificate that come from different pairs here, at load, and not in a
  // later handshake.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return wrap(Error::make("tls: private key does not match public key"));
  }
  return Identity{cert, key, Fingerprint(cert.get())};
}

}  // namespace

Result<PKeyPtr> generateKey() {
  PKeyPtr key = adoptPKey(EVP_EC_gen("P-256"));
  if (!key) return sslErr("generate node key");
  return key;
}

// Returns the certificate as DER; the key stays the caller's. Signing has to come after every
// field and extension is set, since the signature covers them all.
Result<std::string> selfSign(EVP_PKEY* key, const std::string& name) {
  X509Ptr x = adoptX509(X509_new());
  // The version field counts from zero: 2 means X.509 v3, which extensions need.
  X509_set_version(x.get(), 2);
  // Serial: random below 2^120.
  unsigned char rnd[15];
  if (RAND_bytes(rnd, sizeof rnd) != 1) return sslErr("random serial");
  BIGNUM* bn = BN_bin2bn(rnd, sizeof rnd, nullptr);
  ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn, nullptr);
  // The certificate takes a copy of the serial, so both temporaries are freed here.
  X509_set_serialNumber(x.get(), serial);
  ASN1_INTEGER_free(serial);
  BN_free(bn);

  X509_NAME* n = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(n, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("velcord node"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  // Issuer and subject are the same name, as in any self-signed certificate.
  X509_set_issuer_name(x.get(), n);

  time_t now = time(nullptr);
  // Valid from an hour ago, so that a checker whose clock runs a little behind does not find it
  // not yet valid.
  X509_time_adj_ex(X509_getm_notBefore(x.get()), 0, -3600, &now);
  // 30 calendar years later, same month, day and time.
  struct tm t;
  if (!OPENSSL_gmtime(&now, &t)) return Error::make("certificate validity: clock out of range");
  char buf[32];
  // tm_year counts from 1900 and tm_mon from 0. Thirty years after a leap year is never a leap
  // year, so 29 February becomes the 28th: 2028-02-29 12:00:00 gives 20580228120000Z.
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02dZ", t.tm_year + 1900 + 30, t.tm_mon + 1,
                t.tm_mday == 29 && t.tm_mon == 1 ? 28 : t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  // Accepts the four-digit year and picks the encoding X.509 asks for: UTCTime through 2049,
  // GeneralizedTime from 2050.
  if (ASN1_TIME_set_string_X509(X509_getm_notAfter(x.get()), buf) != 1)
    return sslErr("certificate validity");
  X509_set_pubkey(x.get(), key);

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
  const char* exts[][2] = {{"keyUsage", "critical,digitalSignature"},
                           {"extendedKeyUsage", "serverAuth,clientAuth"},
                           {"basicConstraints", "critical,CA:FALSE"}};
  for (auto& e : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf(nullptr, &ctx, e[0], e[1]);
    if (!ext) return sslErr("certificate extension");
    // Adds a copy at the end of the list, so ext is still ours to free.
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(x.get(), key, EVP_sha256()) <= 0) return sslErr("sign certificate");
  // Given a null pointer, i2d_X509 allocates the buffer itself, and OPENSSL_free must release it.
  unsigned char* der = nullptr;
  int len = i2d_X509(x.get(), &der);
  if (len <= 0) return sslErr("encode certificate");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

// Hashes the public key and not the whole certificate, so a new certificate for the same key keeps
// its fingerprint. Empty when the key cannot be encoded.
std::string Fingerprint(X509* cert) {
  // The certificate's own SubjectPublicKeyInfo: the same bytes as encoding
  // its key again, without OpenSSL's encoder lookup (a tenth of a refused
  // handshake's cost).
  unsigned char* der = nullptr;
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (len <= 0) return {};
  unsigned char md[32];
  unsigned int mdlen = 0;
  EVP_Digest(der, static_cast<size_t>(len), md, &mdlen, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  return "sha256:" + hexLower({reinterpret_cast<const char*>(md), mdlen});
}

// Shortens a fingerprint for people to read: "sha256:0123456789abcdef0123" becomes
// "0123-4567-89ab-cdef". The loop stops at four characters or fewer, so no dash trails; a shorter
// input just gives fewer groups.
std::string ShortFP(const std::string& fp) {
  std::string s = fp;
  if (s.size() >= 7 && s.compare(0, 7, "sha256:") == 0) s = s.substr(7);
  if (s.size() > 16) s = s.substr(0, 16);
  std::string out;
  while (s.size() > 4) {
    out += s.substr(0, 4) + "-";
    s = s.substr(4);
  }
  return out + s;
}

Error CheckKey(X509* cert) {
  EVP_PKEY* pk = cert ? X509_get0_pubkey(cert) : nullptr;
  if (!pk || EVP_PKEY_get_base_id(pk) != EVP_PKEY_EC) return ErrUnsupportedKey;
  char group[64] = {0};
  size_t glen = 0;
  // OpenSSL reports the P-256 curve under the name prime256v1.
  if (EVP_PKEY_get_utf8_string_param(pk, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &glen) !=
          1 ||
      std::string(group) != "prime256v1") {
    ERR_clear_error();
    return ErrUnsupportedKey;
  }
  return {};
}

Result<LoadReport> LoadOrCreateReport(const std::string& dir, const std::string& name) {
  std::string keyPath = joinPath(dir, "node.key");
  std::string certPath = joinPath(dir, "node.crt");
  // The key file alone decides: a key without its certificate is a load error, while a certificate
  // without its key is overwritten by a new pair.
  if (!fileExists(keyPath)) {
    if (Error e = create(keyPath, certPath, name)) return e;
  }
  auto id = load(keyPath, certPath);
  if (!id) return id.error();
  // No error from CheckKey means the key is accepted; false tells the caller that the pair was not
  // replaced.
  if (!CheckKey(id->cert.get())) return LoadReport{std::move(*id), false};
  // The key moves first: should a later step fail before a new key is written, the next start
  // finds no key file and creates a fresh pair. The new key also means a new fingerprint, which
  // the true below reports.
  if (Error e = renameReplace(keyPath, keyPath + ".old")) return e;
  if (Error e = renameReplace(certPath, certPath + ".old")) return e;
  if (Error e = create(keyPath, certPath, name)) return e;
  auto fresh = load(keyPath, certPath);
  if (!fresh) return fresh.error();
  return LoadReport{std::move(*fresh), true};
}

}  // namespace vc::identity
