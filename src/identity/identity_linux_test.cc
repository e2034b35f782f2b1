// The identity files as the openssl program reads them, and their modes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "identity/identity.h"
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
  EXPECT_EQ(modeOf(d.file("node.key")), 0600u);
  EXPECT_EQ(modeOf(d.file("node.crt")), 0644u);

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
}

}  // namespace
}  // namespace vc::identity
