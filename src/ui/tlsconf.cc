/*
 * Supplies the web server's TLS configuration, either around a certificate signed with the node
 * key or from PEM files on disk. SelfSignedTLS gathers names from certDNSNames and addresses from
 * machineIPs into one certificate, which stays fixed for the life of that configuration. FileTLS
 * instead hands out a certFor callback backed by a shared CertReloader, so a replaced file takes
 * effect without a restart. CertFingerprint serves both kinds. OpenSSL keeps its errors in a
 * per-thread queue, which sslErr turns into an Error and then empties.
 */
#include "ui/tlsconf.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

#include "base/file.h"
#include "base/inet.h"
#include "base/netif.h"
#include "base/text.h"

namespace vc::ui {

namespace {

// Reports the oldest queued OpenSSL error and drops the others, so that a later failure is not
// blamed on this one. With nothing queued the text ends in "failed".
Error sslErr(const std::string& what) {
  unsigned long e = ERR_get_error();
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return Error::make(what + ": " + (e ? buf : "failed"));
}

// Lists the machine's addresses as text, without duplicates. Loopback and link-local ones are left
// out: SelfSignedTLS adds the two loopback addresses itself.
std::vector<std::string> machineIPs() {
  std::vector<std::string> out;
  for (const IfAddr& a : interfaceAddrs()) {
    char buf[INET6_ADDRSTRLEN];
    const auto* b = reinterpret_cast<const unsigned char*>(a.ip.data());
    if (a.ip.size() == 4) {
      if (b[0] == 127 || (b[0] == 0xa9 && b[1] == 0xfe)) continue;
      inet_ntop(AF_INET, b, buf, sizeof buf);
    } else {
      // Whatever is not 4 bytes long is read as 16 bytes, so interfaceAddrs must give one of these
      // two lengths.
      in6_addr v6{};
      std::memcpy(&v6, b, sizeof v6);
      if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_LINKLOCAL(&v6)) continue;
      inet_ntop(AF_INET6, &v6, buf, sizeof buf);
    }
    if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
  }
  return out;
}

// The same time of day five calendar years on, in UTC; 29 February becomes
// 1 March.
time_t fiveYearsOn(time_t t) {
  using namespace std::chrono;
  auto tp = system_clock::from_time_t(t);
  auto day = floor<days>(tp);
  year_month_day ymd{day};
  // Counting from the first of the month keeps the date valid: 29 February 2024 gives 1 February
  // 2029 plus 28 days, which is 1 March.
  auto until = sys_days{(ymd.year() + years{5}) / ymd.month() / 1d} + (ymd.day() - 1d);
  return system_clock::to_time_t(until + (tp - day));
}

bool addExt(X509* x, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is its own issuer, so x stands for both issuer and subject.
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  // X509_add_ext stores a copy, so the local extension is freed whether or not adding worked.
  bool ok = X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

std::string CertSHA256(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  if (!cert || X509_digest(cert, EVP_sha256(), md, &mdLen) != 1) return {};
  return hexLower({reinterpret_cast<const char*>(md), mdLen});
}

std::string CertFingerprint(const TlsConfig& c) {
  // certFor goes first because FileTLS leaves cert unset; asking it may reload the file.
  if (c.certFor) {
    auto ck = c.certFor();
    return ck ? CertSHA256(ck->cert.get()) : std::string();
  }
  return CertSHA256(c.cert.get());
}

// For node "Attic" and host "nas.lan" this gives localhost, attic, attic.local, nas.lan, nas and
// nas.local. NewHandler passes an empty node name, which adds nothing.
std::vector<std::string> certDNSNames(const std::string& nodeName, const std::string& hostName) {
  std::vector<std::string> out;
  auto add = [&](std::string n) {
    n = asciiLower(n);
    while (!n.empty() && n.back() == '.') n.pop_back();
    if (!n.empty() && std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  };
  add("localhost");
  add(nodeName);
  if (!nodeName.empty()) add(nodeName + ".local");
  if (!hostName.empty()) {
    add(hostName);
    size_t dot = hostName.find('.');
    if (dot == std::string::npos || dot == 0) {
      add(hostName + ".local");
    } else {
      add(hostName.substr(0, dot));
      add(hostName.substr(0, dot) + ".local");
    }
  }
  return out;
}

Result<SelfSigned> SelfSignedTLS(const PKeyPtr& nodeKey, const std::string& nodeName) {
  if (!nodeKey) return Error::make("no node key");
  unsigned char serialBytes[15];
  if (RAND_bytes(serialBytes, sizeof serialBytes) != 1)
    return Error::make("secure random source failed");
  X509Ptr x = adoptX509(X509_new());
  if (!x) return sslErr("x509");
  // The version field counts from zero: 2 means version 3, the one that has extensions.
  X509_set_version(x.get(), 2);
  BIGNUM* bn = BN_bin2bn(serialBytes, sizeof serialBytes, nullptr);
  ASN1_INTEGER* serial = bn ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
  BN_free(bn);
  if (!serial) return sslErr("serial");
  X509_set_serialNumber(x.get(), serial);
  ASN1_INTEGER_free(serial);

  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("velcord web page"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(nodeName.c_str()), -1, -1, 0);
  X509_set_issuer_name(x.get(), name);

  time_t now = ::time(nullptr);
  // Validity starts an hour early, so that a client whose clock runs a little behind still accepts
  // the certificate.
  if (!X509_time_adj_ex(X509_getm_notBefore(x.get()), 0, -3600, &now)) return sslErr("validity");
  time_t untilT = fiveYearsOn(now);
  if (!ASN1_TIME_set(X509_getm_notAfter(x.get()), untilT)) return sslErr("validity");
  if (X509_set_pubkey(x.get(), nodeKey.get()) != 1) return sslErr("public key");

  std::string hostName = vc::hostName();
  std::string san;
  for (const auto& d : certDNSNames(nodeName, hostName))
    san += (san.empty() ? "" : ",") + ("DNS:" + d);
  std::vector<std::string> ips = {"127.0.0.1", "::1"};
  for (const auto& ip : machineIPs())
    if (std::find(ips.begin(), ips.end(), ip) == ips.end()) ips.push_back(ip);
  // The leading comma is right because certDNSNames always yields localhost, so san is not empty
  // here.
  for (const auto& ip : ips) san += ",IP:" + ip;
  if (!addExt(x.get(), NID_key_usage, "critical,digitalSignature") ||
      !addExt(x.get(), NID_ext_key_usage, "serverAuth") ||
      !addExt(x.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExt(x.get(), NID_subject_alt_name, san))
    return sslErr("certificate extensions");
  // The signature covers everything set above, so it comes last, and the fingerprint follows it
  // because the hashed DER includes the signature.
  if (X509_sign(x.get(), nodeKey.get(), EVP_sha256()) == 0) return sslErr("sign certificate");

  std::string fp = CertSHA256(x.get());
  SelfSigned out;
  out.config.server = true;
  out.config.cert = x;
  out.config.key = nodeKey;
  out.config.minVersion = TLS1_2_VERSION;
  out.config.maxVersion = TLS1_3_VERSION;
  out.sha256 = fp;
  return out;
}

// The lock is held while the files are read, so connections arriving together wait for one load.
// The modification time is taken before reading: a write during the load shows up as a change on
// the next call.
Result<CertKey> CertReloader::get() {
  std::lock_guard lk(mu_);
  std::error_code ec;
  auto mod = std::filesystem::last_write_time(
      std::filesystem::path(std::u8string(cert_.begin(), cert_.end())), ec);
  bool statOk = !ec;
  if (statOk && loaded_ && haveMod_ && mod == mod_) return cur_;
  auto load = [&]() -> Result<CertKey> {
    auto certPem = readFile(cert_);
    if (!certPem) return certPem.error();
    auto keyPem = readFile(key_);
    if (!keyPem) return keyPem.error();
    // A CA's certificate file (fullchain.pem) carries the intermediates
    // after the leaf; clients without them cannot check the leaf.
    BIO* cb = BIO_new_mem_buf(certPem->data(), static_cast<int>(certPem->size()));
    X509Ptr cert = adoptX509(PEM_read_bio_X509(cb, nullptr, nullptr, nullptr));
    std::vector<X509Ptr> chain;
    if (cert) {
      while (X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr))
        chain.push_back(adoptX509(x));
      ERR_clear_error();  // the end of the file reads as "no start line"
    }
    BIO_free(cb);
    if (!cert) return sslErr("read " + cert_);
    KeyRead kr = readPrivateKey(*keyPem);
    if (kr.encrypted) {
      ERR_clear_error();
      return Error::make("read " + key_ +
                         ": the key is protected by a passphrase; give the key without one "
                         "(openssl pkey -in KEY -out PLAIN.key)");
    }
    PKeyPtr key = kr.key;
    if (!key) return sslErr("read " + key_);
    if (X509_check_private_key(cert.get(), key.get()) != 1)
      return sslErr("the key does not match the certificate");
    return CertKey{cert, key, std::move(chain)};
  };
  auto r = load();
  // A failed load leaves mod_ as it was, so the next call tries again. This carries a renewal
  // through the moment when the new certificate is there but its key is not: the old pair stays in
  // use.
  if (!r) {
    if (loaded_) return cur_;
    return Error::wrap("web certificate", r.error());
  }
  cur_ = *r;
  loaded_ = true;
  haveMod_ = statOk;
  if (statOk) mod_ = mod;
  return cur_;
}

Result<TlsConfig> FileTLS(const std::string& certFile, const std::string& keyFile) {
  auto rl = std::make_shared<CertReloader>(certFile, keyFile);
  // Loading once here makes unusable files fail the start instead of the first connection.
  auto first = rl->get();
  if (!first) return first.error();
  TlsConfig c;
  c.server = true;
  c.minVersion = TLS1_2_VERSION;
  c.maxVersion = TLS1_3_VERSION;
  // The callback shares ownership of the reloader, so its cached pair lives as long as any copy of
  // the configuration.
  c.certFor = [rl] { return rl->get(); };
  return c;
}

}  // namespace vc::ui
