#include "identity/identity.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <functional>

#include "base/text.h"
#include "test_util.h"

namespace vc::identity {
namespace {

using vc::testing::readText;
using vc::testing::TempDir;
using vc::testing::writeText;

// A key of another type and its self-signed certificate, as older nodes
// and other programs write them (PKCS #8 and X.509 PEM).
struct ForeignKey {
  std::string key, cert;
};

std::string pemOf(const std::function<int(BIO*)>& write) {
  BIO* b = BIO_new(BIO_s_mem());
  std::string out;
  if (write(b) == 1) {
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    out.assign(p, static_cast<size_t>(n));
  }
  BIO_free(b);
  return out;
}

ForeignKey foreignKey(const PKeyPtr& key) {
  X509Ptr x = adoptX509(X509_new());
  if (!key || !x) return {};
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  X509_NAME* n = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("old"),
                             -1, -1, 0);
  X509_set_issuer_name(x.get(), n);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
  X509_set_pubkey(x.get(), key.get());
  // Ed25519 signs the message itself, with no separate digest.
  const EVP_MD* md = EVP_PKEY_get_id(key.get()) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  if (X509_sign(x.get(), key.get(), md) <= 0) return {};
  return {pemOf([&](BIO* b) {
            return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
          }),
          pemOf([&](BIO* b) { return PEM_write_bio_X509(b, x.get()); })};
}

X509Ptr certOf(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509Ptr x = adoptX509(PEM_read_bio_X509(b, nullptr, nullptr, nullptr));
  BIO_free(b);
  return x;
}

// The curve of a PEM private key; empty when it is none.
std::string curveOfKey(const std::string& pem) {
  PKeyPtr k = readPrivateKey(pem).key;
  char name[64] = {};
  size_t len = 0;
  if (!k || EVP_PKEY_get_group_name(k.get(), name, sizeof name, &len) != 1) return {};
  return std::string(name, len);
}

// The files' own checks by an outside program are in identity_linux_test.cc.
TEST(Identity, FirstStartCreatesAKeyTheNextStartLoads) {
  TempDir d;
  auto r = LoadOrCreateReport(d.path(), "build-pc");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(r->replaced);
  std::string key = readText(d.file("node.key"));
  EXPECT_EQ(key.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  EXPECT_EQ(curveOfKey(key), "prime256v1");
  // The certificate carries the key file's key, whose encoded public key
  // the fingerprint hashes.
  PKeyPtr k = readPrivateKey(key).key;
  X509Ptr cert = certOf(readText(d.file("node.crt")));
  ASSERT_TRUE(k);
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_check_private_key(cert.get(), k.get()), 1);
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(k.get(), &der);
  ASSERT_GT(len, 0);
  unsigned char md[32];
  unsigned int mdLen = 0;
  EVP_Digest(der, static_cast<size_t>(len), md, &mdLen, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  EXPECT_EQ(r->id.fp, "sha256:" + hexLower({reinterpret_cast<const char*>(md), mdLen}));

  // A second start loads the same key, even under another name.
  auto again = LoadOrCreateReport(d.path(), "other");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->id.fp, r->id.fp);
  EXPECT_FALSE(again->replaced);
  EXPECT_EQ(readText(d.file("node.key")), key);
}

TEST(Identity, Ed25519KeyIsMovedAsideAndReplaced) {
  TempDir d;
  ForeignKey old = foreignKey(adoptPKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")));
  ASSERT_FALSE(old.key.empty());
  ASSERT_FALSE(old.cert.empty());
  writeText(d.file("node.key"), old.key);
  writeText(d.file("node.crt"), old.cert);
  auto r = LoadOrCreateReport(d.path(), "n");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->replaced);
  EXPECT_FALSE(CheckKey(r->id.cert.get()));
  EXPECT_EQ(readText(d.file("node.key.old")), old.key);
  EXPECT_EQ(readText(d.file("node.crt.old")), old.cert);
  EXPECT_EQ(curveOfKey(readText(d.file("node.key"))), "prime256v1");
}

TEST(Identity, MissingCertificateStopsWithoutNewKey) {
  TempDir d;
  ASSERT_TRUE(LoadOrCreateReport(d.path(), "n").ok());
  std::string key = readText(d.file("node.key"));
  ASSERT_EQ(::unlink(d.file("node.crt").c_str()), 0);
  auto r = LoadOrCreateReport(d.path(), "n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("load node identity: ", 0), 0u) << r.error().text();
  EXPECT_EQ(readText(d.file("node.key")), key);
  struct stat st;
  EXPECT_NE(::stat(d.file("node.crt").c_str(), &st), 0);
}

TEST(Identity, CheckKeyRefusesOtherKeyTypes) {
  struct Case {
    const char* name;
    PKeyPtr key;
  } cases[] = {
      {"ed25519", adoptPKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"))},
      {"rsa", adoptPKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}))},
      {"p384", adoptPKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"))},
  };
  for (const auto& c : cases) {
    X509Ptr x = certOf(foreignKey(c.key).cert);
    ASSERT_TRUE(x) << c.name;
    Error e = CheckKey(x.get());
    EXPECT_TRUE(e.is(ErrUnsupportedKey)) << c.name;
    EXPECT_EQ(e.text(),
              "the other node uses an unsupported key type (only ECDSA P-256 is accepted; update "
              "velcord there)");
  }
}

TEST(Identity, ShortFP) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"sha256:3f2a9c01deadbeef0123456789abcdef0123456789abcdef0123456789abcdef",
       "3f2a-9c01-dead-beef"},
      {"3f2a9c01deadbeefffff", "3f2a-9c01-dead-beef"},
      {"0123456789", "0123-4567-89"},
      {"", ""},
      {"sha256:", ""},
      {"abcd", "abcd"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortFP(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vc::identity
