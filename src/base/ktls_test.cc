// Kernel TLS key derivation against RFC 8448's trace, and the hand-off
// checked at the record level: what the kernel would send and receive is
// made and read here with the derived keys, against a peer that keeps its
// TLS in user space.
#include "base/ktls.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/spawn.h"
#include "base/tls_record.h"
#include "test_tls.h"

namespace vc {
namespace {

std::vector<unsigned char> unhex(const std::string& s) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(std::stoi(s.substr(i, 2), nullptr, 16));
  return out;
}

std::string hex(const unsigned char* p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}

TEST(KtlsKeys, MatchRfc8448Trace) {
  // Section 3, the application traffic secrets of the simple 1-RTT
  // handshake (TLS_AES_128_GCM_SHA256) and their write keys and IVs.
  struct Case {
    const char *secret, *key, *iv;
  } cases[] = {
      {"a11af9f05531f856ad47116b45a950328204b4f44bfb6b3a4b4f1f3fcb631643",
       "9f02283b6c9c07efc26bb9f2ac92e356", "cf782b88dd83549aadf1e984"},
      {"9e40646ce79a7f9dc05af8889bce6552875afa0b06df0087f792ebb7c17504a5",
       "17422dda596ed5d9acd890e3c63f5051", "5b78923dee08579033e523d9"},
  };
  for (const auto& c : cases) {
    auto secret = unhex(c.secret);
    tls13::RecordKeys rk;
    ASSERT_FALSE(rk.init(0x1301, std::vector<uint8_t>(secret.begin(), secret.end())));
    ktls::DirectionKeys k;
    ASSERT_FALSE(ktls::deriveKeys(rk, k));
    EXPECT_EQ(k.suite, 0x1301);
    EXPECT_EQ(hex(k.key, k.keyLen), c.key);
    EXPECT_EQ(hex(k.iv, sizeof k.iv), c.iv);
    EXPECT_EQ(k.seq, 0u);
  }
  tls13::RecordKeys none;  // a connection OpenSSL frames has none
  ktls::DirectionKeys k;
  Error e = ktls::deriveKeys(none, k);
  EXPECT_TRUE(e.is(ktls::ErrKtlsUnavailable)) << e.text();
}

const EVP_CIPHER* aead(uint16_t suite) {
  switch (suite) {
    case 0x1301:
      return EVP_aes_128_gcm();
    case 0x1302:
      return EVP_aes_256_gcm();
    default:
      return EVP_chacha20_poly1305();
  }
}

// One TLS 1.3 application data record, as the kernel would make or read it.
std::string seal(uint16_t suite, const ktls::DirectionKeys& k, uint64_t seq, std::string plain) {
  plain.push_back(0x17);  // inner content type
  unsigned char nonce[12];
  std::memcpy(nonce, k.iv, 12);
  for (int i = 0; i < 8; i++) nonce[4 + i] ^= static_cast<unsigned char>(seq >> (56 - 8 * i));
  size_t len = plain.size() + 16;
  unsigned char hdr[5] = {0x17, 0x03, 0x03, static_cast<unsigned char>(len >> 8),
                          static_cast<unsigned char>(len)};
  std::string out(reinterpret_cast<char*>(hdr), 5);
  out.resize(5 + len);
  auto* o = reinterpret_cast<unsigned char*>(out.data() + 5);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(c, aead(suite), nullptr, k.key, nonce);
  EVP_EncryptUpdate(c, nullptr, &n, hdr, 5);
  EVP_EncryptUpdate(c, o, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c, o + n, &n);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, o + plain.size());
  EVP_CIPHER_CTX_free(c);
  return out;
}

// The plain text of record rec, or "" when it does not authenticate.
std::string open(uint16_t suite, const ktls::DirectionKeys& k, uint64_t seq,
                 const std::string& rec) {
  if (rec.size() < 5 + 17) return {};
  unsigned char nonce[12];
  std::memcpy(nonce, k.iv, 12);
  for (int i = 0; i < 8; i++) nonce[4 + i] ^= static_cast<unsigned char>(seq >> (56 - 8 * i));
  auto* r = reinterpret_cast<const unsigned char*>(rec.data());
  size_t clen = rec.size() - 5 - 16;
  std::string plain(clen, '\0');
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_DecryptInit_ex(c, aead(suite), nullptr, k.key, nonce);
  EVP_DecryptUpdate(c, nullptr, &n, r, 5);
  EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(plain.data()), &n, r + 5,
                    static_cast<int>(clen));
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<unsigned char*>(r + 5 + clen));
  int ok = EVP_DecryptFinal_ex(c, nullptr, &n);
  EVP_CIPHER_CTX_free(c);
  if (ok != 1 || plain.empty() || plain.back() != 0x17) return {};
  plain.pop_back();
  return plain;
}

struct Pair {
  std::unique_ptr<TlsConn> client, server;
};

Pair handshaken() {
  Pair p;
  auto tcp = tcpPair();
  EXPECT_TRUE(tcp.ok());
  auto cctx = TlsContext::make(testing::nodeTlsConfig(false, "a"));
  auto sctx = TlsContext::make(testing::nodeTlsConfig(true, "b"));
  if (!cctx || !sctx || !tcp) {
    ADD_FAILURE() << (!cctx ? cctx.error() : !sctx ? sctx.error() : tcp.error()).text();
    return p;
  }
  p.client = std::make_unique<TlsConn>(std::move(tcp->first), *cctx);
  p.server = std::make_unique<TlsConn>(std::move(tcp->second), *sctx);
  Error serr;
  Task s([&] { serr = p.server->handshake(Context::background()); });
  EXPECT_FALSE(p.client->handshake(Context::background()));
  s.join();
  EXPECT_FALSE(serr);
  return p;
}

std::string readSome(Conn& c) {
  char buf[256];
  IoResult r = c.read(buf, sizeof buf);
  EXPECT_FALSE(r.err) << r.err.text();
  return std::string(buf, r.n);
}

// A request line and its reply, as a node's Hello and Reply go.
void exchangeLines(Pair& p) {
  ASSERT_FALSE(p.client->writeAll("hello\n"));
  EXPECT_EQ(readSome(*p.server), "hello\n");
  ASSERT_FALSE(p.server->writeAll("reply\n"));
  EXPECT_EQ(readSome(*p.client), "reply\n");
}

TEST(KtlsHandOff, RecordsMadeWithTheDerivedKeysPassTheUserSpacePeer) {
  Pair p = handshaken();
  ASSERT_TRUE(p.client && p.server);
  exchangeLines(p);
  ASSERT_TRUE(p.client->ownRecords());
  ASSERT_FALSE(p.client->canHandOff());
  const tls13::RecordKeys& ctx = p.client->sendKeys();
  const tls13::RecordKeys& crx = p.client->recvKeys();
  EXPECT_EQ(ctx.seq(), 1u);
  EXPECT_EQ(crx.seq(), 1u);
  EXPECT_EQ(ctx.secret(), p.server->recvKeys().secret());
  EXPECT_NE(ctx.secret(), crx.secret());
  const uint16_t suite = ctx.suite();

  ktls::DirectionKeys tx, rx;
  ASSERT_FALSE(ktls::deriveKeys(ctx, tx));
  ASSERT_FALSE(ktls::deriveKeys(crx, rx));
  EXPECT_EQ(tx.seq, 1u);
  p.client->handOff();
  EXPECT_TRUE(p.client->handedOff());
  // The secrets are gone.
  EXPECT_FALSE(p.client->sendKeys().ready());
  EXPECT_TRUE(p.client->sendKeys().secret().empty());
  EXPECT_TRUE(p.client->recvKeys().secret().empty());

  // The server still speaks TLS in user space; the client's socket now
  // shows the records themselves.
  ASSERT_FALSE(p.server->writeAll("OP_REQ_IMPORT"));
  std::string rec(5, '\0');
  ASSERT_FALSE(p.client->readFull(rec.data(), 5));
  size_t len = static_cast<unsigned char>(rec[3]) << 8 | static_cast<unsigned char>(rec[4]);
  rec.resize(5 + len);
  ASSERT_FALSE(p.client->readFull(rec.data() + 5, len));
  EXPECT_EQ(open(suite, rx, rx.seq, rec), "OP_REQ_IMPORT");
  EXPECT_EQ(open(suite, rx, rx.seq + 1, rec), "");  // the count matters

  ASSERT_FALSE(p.client->writeAll(seal(suite, tx, tx.seq, "OP_REP_IMPORT")));
  EXPECT_EQ(readSome(*p.server), "OP_REP_IMPORT");

  // The kernel never sends close_notify: the user-space side reads the
  // bare end as the end of the stream, and nothing of OpenSSL's follows
  // on the handed-off socket.
  p.client->close();
  char b;
  EXPECT_TRUE(p.server->read(&b, 1).err.same(ErrEOF));
}

TEST(KtlsHandOff, RefusedWhileTheOtherSidesBytesWaitUnread) {
  Pair p = handshaken();
  ASSERT_TRUE(p.client && p.server);
  exchangeLines(p);
  ASSERT_FALSE(p.client->writeAll("more"));
  char b;
  ASSERT_EQ(p.server->read(&b, 1).n, 1u);  // "ore" left inside the TLS layer
  EXPECT_TRUE(p.server->canHandOff());
  Error e = ktls::switchConn(*p.server);
  EXPECT_TRUE(e.is(ktls::ErrKtlsUnavailable)) << e.text();
  EXPECT_FALSE(p.server->handedOff());
  EXPECT_EQ(readSome(*p.server), "ore");
}

TEST(KtlsSwitch, WithoutTheKernelsTlsModuleTheConnectionCarriesOn) {
  // Where the kernel has the module (a test machine may), the switch
  // takes both directions and the user-space peer cannot tell.
  Pair p = handshaken();
  ASSERT_TRUE(p.client && p.server);
  exchangeLines(p);
  // Our side is ready; whatever refuses is the kernel (ENOENT for TCP_ULP
  // where it has no tls module) or the platform.
  ASSERT_FALSE(p.client->canHandOff());
  Error e = ktls::switchConn(*p.client);
  if (e) {
    EXPECT_TRUE(e.is(ktls::ErrKtlsUnavailable)) << e.text();
    EXPECT_FALSE(p.client->handedOff());
    EXPECT_FALSE(ktls::active(p.client->fd()));
  } else {
    EXPECT_TRUE(p.client->handedOff());
    EXPECT_TRUE(ktls::active(p.client->fd()));
  }
  EXPECT_FALSE(ktls::active(p.server->fd()));
  ASSERT_FALSE(p.client->writeAll("import"));
  EXPECT_EQ(readSome(*p.server), "import");
  ASSERT_FALSE(p.server->writeAll("device"));
  EXPECT_EQ(readSome(*p.client), "device");
}

}  // namespace
}  // namespace vc
