/*
 * Turns one direction's current TLS 1.3 traffic secret into the key, IV and record count for the
 * kernel. The suite and key size are checked first, then both values are derived into temporary
 * vectors and copied to out only if their lengths fit.
 */
#include "base/ktls.h"

#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "base/text.h"

namespace vc::ktls {

const Error ErrKtlsUnavailable = Error::make("kernel TLS not available");
const Error ErrKtlsBroken = Error::make("kernel TLS half switched");

DirectionKeys::~DirectionKeys() {
  // A plain memset of a dying object could be optimized away; OPENSSL_cleanse is not.
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(iv, sizeof iv);
}

Error deriveKeys(const tls13::RecordKeys& keys, DirectionKeys& out) {
  const uint16_t suite = keys.suite();
  switch (suite) {
    case 0x1301:  // TLS_AES_128_GCM_SHA256
    case 0x1302:  // TLS_AES_256_GCM_SHA384
    case 0x1303:  // TLS_CHACHA20_POLY1305_SHA256
      break;
    default:
      return Error::withCause(strprintf("kernel TLS: cipher suite 0x%04x", suite),
                              ErrKtlsUnavailable);
  }
  // The size bound keeps the memcpy below within out.key's 32 bytes.
  if (!keys.ready() || keys.keyLen() > sizeof out.key)
    return Error::withCause("kernel TLS: no traffic keys", ErrKtlsUnavailable);
  std::vector<uint8_t> key = tls13::expandLabel(keys.digest(), keys.secret(), "key", keys.keyLen());
  std::vector<uint8_t> iv = tls13::expandLabel(keys.digest(), keys.secret(), "iv", sizeof out.iv);
  Error e;
  if (key.size() != keys.keyLen() || iv.size() != sizeof out.iv) {
    // Lacks the ErrKtlsUnavailable cause, which switchConn adds; out is still untouched.
    e = Error::make("kernel TLS: key derivation failed");
  } else {
    out.suite = suite;
    out.keyLen = key.size();
    std::memcpy(out.key, key.data(), key.size());
    std::memcpy(out.iv, iv.data(), iv.size());
    // The nonce mixes in this count, so a stale one would break decryption at the peer.
    out.seq = keys.seq();
  }
  // Reached on failure too, so partial results are wiped as well.
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(iv.data(), iv.size());
  return e;
}

}  // namespace vc::ktls
