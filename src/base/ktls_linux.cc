#include <linux/tls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>

#include "base/ktls.h"

#ifndef SOL_TLS
#define SOL_TLS 282
#endif

namespace vc::ktls {

namespace {

template <class Info>
void fill(Info& ci, int cipher, const DirectionKeys& k) {
  ci.info.version = TLS_1_3_VERSION;
  ci.info.cipher_type = static_cast<uint16_t>(cipher);
  std::memcpy(ci.key, k.key, sizeof ci.key);
  // The nonce is the static IV XOR the sequence number; the kernel keeps
  // the IV as salt (first bytes) and iv (the rest).
  constexpr size_t salt = sizeof(ci.salt);
  std::memcpy(ci.salt, k.iv, salt);
  std::memcpy(ci.iv, k.iv + salt, sizeof ci.iv);
  for (int i = 0; i < 8; i++) ci.rec_seq[i] = static_cast<unsigned char>(k.seq >> (56 - 8 * i));
}

// 0 or errno.
int setDirection(int fd, int dir, const DirectionKeys& k) {
  const uint16_t suite = k.suite;
  int rc, err = 0;
  auto put = [&](auto& ci) {
    rc = ::setsockopt(fd, SOL_TLS, dir, &ci, sizeof ci);
    err = rc == 0 ? 0 : errno;
    OPENSSL_cleanse(&ci, sizeof ci);
  };
  if (suite == 0x1301) {
    tls12_crypto_info_aes_gcm_128 ci{};
    fill(ci, TLS_CIPHER_AES_GCM_128, k);
    put(ci);
  } else if (suite == 0x1302) {
    tls12_crypto_info_aes_gcm_256 ci{};
    fill(ci, TLS_CIPHER_AES_GCM_256, k);
    put(ci);
  } else {
    // ChaCha20-Poly1305 takes the whole IV, without salt.
    tls12_crypto_info_chacha20_poly1305 ci{};
    ci.info.version = TLS_1_3_VERSION;
    ci.info.cipher_type = TLS_CIPHER_CHACHA20_POLY1305;
    std::memcpy(ci.key, k.key, sizeof ci.key);
    std::memcpy(ci.iv, k.iv, sizeof ci.iv);
    for (int i = 0; i < 8; i++) ci.rec_seq[i] = static_cast<unsigned char>(k.seq >> (56 - 8 * i));
    put(ci);
  }
  return err;
}

Error unavailable(const std::string& why) {
  return Error::withCause("kernel TLS: " + why, ErrKtlsUnavailable);
}

}  // namespace

Error switchConn(TlsConn& conn) {
  const int fd = conn.fd();
  if (fd < 0) return unavailable("no socket");
  if (Error e = conn.canHandOff()) return unavailable(e.text());
  // No read or write is under way (the caller's promise), so both
  // directions' keys hold still.
  DirectionKeys tx, rx;
  if (Error e = deriveKeys(conn.sendKeys(), tx))
    return e.is(ErrKtlsUnavailable) ? e : unavailable(e.text());
  if (Error e = deriveKeys(conn.recvKeys(), rx))
    return e.is(ErrKtlsUnavailable) ? e : unavailable(e.text());
  static const char kUlp[] = "tls";
  if (::setsockopt(fd, IPPROTO_TCP, TCP_ULP, kUlp, sizeof kUlp - 1) != 0)
    return unavailable(sysError("TCP_ULP tls", errno).text());
  // With the module attached but no keys set, the socket still passes
  // bytes through as before.
  if (int err = setDirection(fd, TLS_TX, tx)) return unavailable(sysError("TLS_TX", err).text());
  // From here the kernel encrypts what is sent: OpenSSL must never write
  // on this socket again, whatever happens next.
  conn.handOff();
  if (int err = setDirection(fd, TLS_RX, rx))
    return Error::withCause("kernel TLS: " + sysError("TLS_RX", err).text(), ErrKtlsBroken);
  return {};
}

bool active(NativeSocket fd) {
  // Asked with the size of the header only, the kernel tells the version
  // and cipher without the key; EBUSY while no key is set.
  tls_crypto_info info{};
  socklen_t len = sizeof info;
  return fd >= 0 && ::getsockopt(fd, SOL_TLS, TLS_TX, &info, &len) == 0 && info.cipher_type != 0;
}

}  // namespace vc::ktls
