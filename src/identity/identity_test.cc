#include "identity/identity.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include "test_util.h"

namespace vc::identity {
namespace {

using vc::testing::readText;
using vc::testing::sh;
using vc::testing::TempDir;

mode_t modeOf(const std::string& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(Identity, FirstStartCreatesFilesThatOpensslAgreesWith) {
  TempDir d;
  auto r = LoadOrCreateReport(d.path(), "build-pc");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(r->replaced);
  EXPECT_EQ(modeOf(d.file("node.key")), 0600u);
  EXPECT_EQ(modeOf(d.file("node.crt")), 0644u);
  EXPECT_EQ(readText(d.file("node.key")).rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);

  // Fingerprint: SHA-256 of the DER public key as openssl extracts it.
  auto fp = sh("openssl x509 -in " + d.file("node.crt") +
               " -noout -pubkey | openssl pkey -pubin -outform DER | openssl dgst -sha256 -r");
  ASSERT_EQ(fp.status, 0) << fp.err;
  EXPECT_EQ("sha256:" + fp.out.substr(0, 64), r->id.fp);

  // The key is a PKCS #8 P-256 key openssl reads.
  auto key = sh("openssl pkey -in " + d.file("node.key") + " -noout -text");
  ASSERT_EQ(key.status, 0) << key.err;
  EXPECT_NE(key.out.find("prime256v1"), std::string::npos) << key.out;

  auto text = sh("openssl x509 -in " + d.file("node.crt") +
                 " -noout -subject -dates -ext keyUsage,extendedKeyUsage,basicConstraints "
                 "-nameopt compat");
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("O=velcord node"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("CN=build-pc"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Digital Signature"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("TLS Web Server Authentication, TLS Web Client Authentication"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("CA:FALSE"), std::string::npos) << text.out;
  // Valid from an hour ago for 30 years.
  auto valid = sh("openssl x509 -in " + d.file("node.crt") +
                  " -noout -checkend 946080000 && openssl x509 -in " + d.file("node.crt") +
                  " -noout -checkend 946944000");
  EXPECT_NE(valid.out.find("will not expire"), std::string::npos) << valid.out;
  EXPECT_NE(valid.out.find("will expire"), std::string::npos) << valid.out;
  auto signed_ =
      sh("openssl verify -CAfile " + d.file("node.crt") + " -partial_chain " + d.file("node.crt"));
  EXPECT_EQ(signed_.status, 0) << signed_.out << signed_.err;

  // A second start loads the same key, even under another name.
  auto again = LoadOrCreateReport(d.path(), "other");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->id.fp, r->id.fp);
  EXPECT_FALSE(again->replaced);
}

TEST(Identity, Ed25519KeyIsMovedAsideAndReplaced) {
  TempDir d;
  auto gen = sh("openssl genpkey -algorithm ed25519 -out " + d.file("node.key") +
                " && openssl req -new -x509 -key " + d.file("node.key") + " -subj /CN=old -out " +
                d.file("node.crt") + " -days 10");
  ASSERT_EQ(gen.status, 0) << gen.err;
  std::string oldKey = readText(d.file("node.key"));
  std::string oldCrt = readText(d.file("node.crt"));
  auto r = LoadOrCreateReport(d.path(), "n");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->replaced);
  EXPECT_FALSE(CheckKey(r->id.cert.get()));
  EXPECT_EQ(readText(d.file("node.key.old")), oldKey);
  EXPECT_EQ(readText(d.file("node.crt.old")), oldCrt);
  auto key = sh("openssl pkey -in " + d.file("node.key") + " -noout -text");
  EXPECT_NE(key.out.find("prime256v1"), std::string::npos);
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
  TempDir d;
  for (const char* alg : {"-algorithm ed25519", "-algorithm RSA -pkeyopt rsa_keygen_bits:1024",
                          "-algorithm EC -pkeyopt ec_paramgen_curve:P-384"}) {
    auto gen = sh(std::string("openssl genpkey ") + alg + " -out " + d.file("k") +
                  " 2>/dev/null && openssl req -new -x509 -key " + d.file("k") +
                  " -subj /CN=x -days 1 -out " + d.file("c"));
    ASSERT_EQ(gen.status, 0) << gen.err;
    std::string pem = readText(d.file("c"));
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509Ptr x = adoptX509(PEM_read_bio_X509(b, nullptr, nullptr, nullptr));
    BIO_free(b);
    ASSERT_TRUE(x);
    Error e = CheckKey(x.get());
    EXPECT_TRUE(e.is(ErrUnsupportedKey)) << alg;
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
