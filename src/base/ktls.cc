#include "base/ktls.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>

#include <string>

namespace vc::ktls {

const Error ErrKtlsUnavailable = Error::make("kernel TLS not available");
const Error ErrKtlsBroken = Error::make("kernel TLS half switched");

DirectionKeys::~DirectionKeys() {
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(iv, sizeof iv);
}

Error expandLabel(const EVP_MD* md, const unsigned char* secret, size_t secretLen,
                  std::string_view label, unsigned char* out, size_t outLen) {
  // struct { uint16 length; opaque label<7..255>; opaque context<0..255>; }
  std::string info;
  info.push_back(static_cast<char>(outLen >> 8));
  info.push_back(static_cast<char>(outLen & 0xff));
  info.push_back(static_cast<char>(6 + label.size()));
  info += "tls13 ";
  info += label;
  info.push_back(0);

  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* kctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  EVP_KDF_free(kdf);
  if (!kctx) return Error::make("tls: no HKDF");
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST,
                                       const_cast<char*>(EVP_MD_get0_name(md)), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(secret),
                                        secretLen),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  int ok = EVP_KDF_derive(kctx, out, outLen, params);
  EVP_KDF_CTX_free(kctx);
  if (ok != 1) return Error::make("tls: HKDF-Expand-Label " + std::string(label) + " failed");
  return {};
}

Error deriveKeys(uint16_t suite, const EVP_MD* md, const unsigned char* secret, size_t secretLen,
                 uint64_t seq, DirectionKeys& out) {
  switch (suite) {
    case 0x1301:  // TLS_AES_128_GCM_SHA256
      out.keyLen = 16;
      break;
    case 0x1302:  // TLS_AES_256_GCM_SHA384
    case 0x1303:  // TLS_CHACHA20_POLY1305_SHA256
      out.keyLen = 32;
      break;
    default:
      return Error::withCause(strprintf("kernel TLS: cipher suite 0x%04x", suite),
                              ErrKtlsUnavailable);
  }
  if (!md) return Error::withCause("kernel TLS: no hash", ErrKtlsUnavailable);
  if (Error e = expandLabel(md, secret, secretLen, "key", out.key, out.keyLen)) return e;
  if (Error e = expandLabel(md, secret, secretLen, "iv", out.iv, sizeof out.iv)) return e;
  out.seq = seq;
  return {};
}

}  // namespace vc::ktls
