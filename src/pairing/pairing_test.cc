/*
 * Checks the form of pairing codes, the proof computation and the life of an issued code. The
 * first tests call NewCode, Normalize and Proof directly. The fixture tests issue a code under a
 * clock they move by hand, then send right and wrong proofs through Check to see when the code is
 * used up, expired or discarded.
 */
#include "pairing/pairing.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <regex>
#include <set>

#include "test_util.h"

namespace vc::pairing {
namespace {

using namespace std::chrono_literals;

const std::string kShow = "sha256:" + std::string(64, 'a');
const std::string kType = "sha256:" + std::string(64, 'b');

TEST(Pairing, CodesAreFreshAndInShownForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto c = NewCode();
    ASSERT_TRUE(c.ok());
    EXPECT_TRUE(
        std::regex_match(*c, std::regex("[0-9A-HJKMNP-TV-Z]{4}(-[0-9A-HJKMNP-TV-Z]{4}){2}")))
        << *c;
    EXPECT_EQ(Normalize(*c).size(), 12u);
    seen.insert(*c);
  }
  // With 60 random bits a repeat among 50 codes is so unlikely that one would point to a broken
  // generator.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Pairing, NormalizeAcceptsWhatUsersType) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"ABCD-EFGH-JKMN", "ABCDEFGHJKMN"},
      {"abcd efgh jkmn", "ABCDEFGHJKMN"},
      {" abcd\tefgh-jkmn ", "ABCDEFGHJKMN"},
      {"OIL0-1234-5678", "011012345678"},
      {"ABCD-EFGH-JKMU", ""},   // U is not in the alphabet
      {"ABCD-EFGH-JKM", ""},    // 11 significant characters
      {"ABCD-EFGH-JKMNP", ""},  // 13
      {"ABCD_EFGH_JKMN", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Normalize(c.in), c.out) << c.in;
  }
}

TEST(Pairing, ProofIsHmacOverLabelRoleAndBothKeys) {
  // An independent computation of the documented construction.
  const std::string code = "abcd-efgh-jkmn";
  std::string msg = "velcord-pair-v1|client|" + kShow + "|" + kType;
  unsigned char mac[32];
  unsigned int len = 0;
  // The key is written out in normalised form, so the expected value does not depend on Normalize.
  HMAC(EVP_sha256(), "ABCDEFGHJKMN", 12, reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), mac, &len);
  char hex[65];
  // Each call writes two digits and a terminating zero, which the next one overwrites. The last
  // zero lands in hex[64], hence 65 bytes.
  for (int i = 0; i < 32; ++i) snprintf(hex + 2 * i, 3, "%02x", mac[i]);
  EXPECT_EQ(Proof(code, "client", kShow, kType), std::string(hex, 64));
  // Every input changes it.
  std::string p = Proof(code, "client", kShow, kType);
  EXPECT_NE(Proof(code, "server", kShow, kType), p);
  // Swapping the fingerprints must matter: the node that shows the code and the one that types it
  // are not interchangeable.
  EXPECT_NE(Proof(code, "client", kType, kShow), p);
  EXPECT_NE(Proof("ABCD-EFGH-JKMP", "client", kShow, kType), p);
  EXPECT_TRUE(ProofEqual(p, Proof("ABCD EFGH JKMN", "client", kShow, kType)));
  EXPECT_FALSE(ProofEqual(p, p.substr(1)));
}

struct CodesFixture : ::testing::Test {
  // Tests change this field to move time. It starts well past zero, and the clock given to codes
  // reads it on each call.
  TimePoint now = TimePoint{} + 1000h;
  Codes codes;
  std::string code;
  void SetUp() override {
    codes.setClock([this] { return now; });
    auto c = codes.Issue();
    ASSERT_TRUE(c.ok());
    code = c->code;
    EXPECT_EQ(c->expires, now + 10min);
  }
  Result<std::string> check(const std::string& src, const std::string& c) {
    return codes.Check(src, Proof(c, "client", kShow, kType), kShow, kType);
  }
  // A well-formed code that is sure to differ from the issued one, even if that happens to be all
  // zeros.
  std::string wrong() const {
    return code == "0000-0000-0000" ? "1111-1111-1111" : "0000-0000-0000";
  }
};

TEST_F(CodesFixture, OneUse) {
  EXPECT_TRUE(codes.Active().first);
  auto r = check("192.0.2.1", code);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, code);
  EXPECT_FALSE(codes.Active().first);
  EXPECT_TRUE(check("192.0.2.1", code).error().same(ErrNoCode));
  EXPECT_EQ(ErrNoCode.text(), "no active pairing code (run 'velcord pair-code' on the server)");
}

TEST_F(CodesFixture, ExpiresAfterTenMinutes) {
  // The end itself still counts as valid; one second more does not.
  now += 10min;
  EXPECT_TRUE(codes.Active().first);
  now += 1s;
  EXPECT_FALSE(codes.Active().first);
  EXPECT_TRUE(check("192.0.2.1", code).error().same(ErrNoCode));
  // Time is now 9 minutes and 1 second after issue, within the code's life, so only the clearing
  // done by Check explains the result.
  now -= 1min;  // cleared, not just late
  EXPECT_FALSE(codes.Active().first);
}

TEST_F(CodesFixture, WrongProofsPerAddressAndInTotal) {
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(check("192.0.2.1", wrong()).error().text(), "pairing code does not match");
  EXPECT_EQ(check("192.0.2.1", code).error().text(),
            "too many wrong pairing attempts from this address");
  // This success uses up the code, so the next part needs a new one. Issue also resets the three
  // failures counted so far, without which the total would reach ten too early.
  ASSERT_TRUE(check("192.0.2.2", code).ok()) << "another address still pairs";

  // Ten wrong proofs from several addresses discard the code.
  auto c = codes.Issue();
  ASSERT_TRUE(c.ok());
  code = c->code;
  for (int i = 0; i < 10; ++i) {
    // i / 3 spreads the attempts as 3, 3, 3 and 1 over four addresses. None gets a fourth try, so
    // all ten report a mismatch and count towards the total.
    EXPECT_TRUE(
        check("192.0.2." + std::to_string(10 + i / 3), wrong()).error().same(ErrCodeMismatch));
  }
  EXPECT_FALSE(codes.Active().first);
  // An address with no failures of its own shows that the code is gone, not that the sender is
  // blocked.
  EXPECT_TRUE(check("192.0.2.99", code).error().same(ErrNoCode));
}

}  // namespace
}  // namespace vc::pairing
