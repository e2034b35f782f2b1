/*
 * Protects single TLS 1.3 records for one direction, with keys derived from that direction's
 * traffic secret. init picks cipher and hash by suite, and setKeys expands the secret into key and
 * IV. seal and open then build each nonce from that IV and a running record count, so records must
 * be handled in the order they travel. update swaps in the next secret and goes through setKeys
 * again, which restarts the count. There is no locking here; TlsConn uses its two objects under
 * readMu_ and writeMu_.
 */
#include "base/tls_record.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>

#include <cstring>

namespace vc::tls13 {

namespace {

const Error ErrBadRecordMac = Error::make("tls: bad record mac");

Error cryptoError(const char* what) {
  return Error::make(std::string("tls: ") + what + " failed");
}

}  // namespace

// Comes back empty when OpenSSL fails, so callers compare the size with what they asked for.
std::vector<uint8_t> expandLabel(const EVP_MD* md, const std::vector<uint8_t>& secret,
                                 const std::string& label, size_t len) {
  // HkdfLabel: length, "tls13 " + label as a short vector, empty context.
  const std::string full = "tls13 " + label;
  // For "key" and 16 bytes this holds 00 10, 09, "tls13 key", 00: 13 bytes.
  std::string info;
  info += static_cast<char>(len >> 8);
  info += static_cast<char>(len & 0xff);
  info += static_cast<char>(full.size());
  info += full;
  info += '\0';
  std::vector<uint8_t> out(len);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* kctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  // The traffic secret is already a pseudorandom key; an extract step would give keys the other
  // side does not have.
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST,
                                       const_cast<char*>(EVP_MD_get0_name(md)), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(secret.data()),
                                        secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  if (!kctx || EVP_KDF_derive(kctx, out.data(), out.size(), params) != 1) out.clear();
  EVP_KDF_CTX_free(kctx);
  EVP_KDF_free(kdf);
  return out;
}

RecordKeys::~RecordKeys() {
  wipe();
}

// May run twice, as after handOff and then in the destructor. Without a new init nothing can be
// sealed or opened.
void RecordKeys::wipe() {
  EVP_CIPHER_CTX_free(ctx_);
  ctx_ = nullptr;
  OPENSSL_cleanse(secret_.data(), secret_.size());
  secret_.clear();
  OPENSSL_cleanse(iv_, sizeof iv_);
}

// Has to agree with the cases in init; takeRecords leaves other suites to OpenSSL.
bool RecordKeys::supported(uint16_t suite) {
  return suite == 0x1301 || suite == 0x1302 || suite == 0x1303;
}

Error RecordKeys::init(uint16_t suite, std::vector<uint8_t> secret) {
  switch (suite) {
    case 0x1301:  // TLS_AES_128_GCM_SHA256
      cipher_ = EVP_aes_128_gcm();
      md_ = EVP_sha256();
      keyLen_ = 16;
      break;
    case 0x1302:  // TLS_AES_256_GCM_SHA384
      cipher_ = EVP_aes_256_gcm();
      md_ = EVP_sha384();
      keyLen_ = 32;
      break;
    case 0x1303:  // TLS_CHACHA20_POLY1305_SHA256
      cipher_ = EVP_chacha20_poly1305();
      md_ = EVP_sha256();
      keyLen_ = 32;
      break;
    default:
      return Error::make("tls: cipher suite not supported for record protection");
  }
  // A traffic secret is as long as the hash output: 32 bytes for SHA-256, 48 for SHA-384.
  if (secret.size() != static_cast<size_t>(EVP_MD_get_size(md_)))
    return Error::make("tls: traffic secret of the wrong size");
  suite_ = suite;
  secret_ = std::move(secret);
  ctx_ = EVP_CIPHER_CTX_new();
  if (!ctx_) return cryptoError("cipher context");
  return setKeys();
}

Error RecordKeys::setKeys() {
  std::vector<uint8_t> key = expandLabel(md_, secret_, "key", keyLen_);
  std::vector<uint8_t> iv = expandLabel(md_, secret_, "iv", kIvLen);
  Error e;
  if (key.size() != keyLen_ || iv.size() != kIvLen) {
    e = cryptoError("key derivation");
  } else {
    std::memcpy(iv_, iv.data(), kIvLen);
    // One context does both: each record only sets a new nonce.
    if (EVP_CipherInit_ex(ctx_, cipher_, nullptr, key.data(), nullptr, -1) != 1)
      e = cryptoError("cipher key");
  }
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(iv.data(), iv.size());
  seq_ = 0;
  return e;
}

// The record carrying a KeyUpdate still uses the old keys, so callers seal or open it first.
Error RecordKeys::update() {
  std::vector<uint8_t> next = expandLabel(md_, secret_, "traffic upd", secret_.size());
  if (next.size() != secret_.size()) return cryptoError("key update");
  OPENSSL_cleanse(secret_.data(), secret_.size());
  secret_ = std::move(next);
  return setKeys();
}

void RecordKeys::nonce(uint8_t out[kIvLen]) const {
  std::memcpy(out, iv_, kIvLen);
  // The count goes big-endian into the last eight bytes: at 0x0102, the last byte is XORed with 02
  // and the one before with 01.
  for (int i = 0; i < 8; ++i) out[kIvLen - 1 - i] ^= static_cast<uint8_t>(seq_ >> (8 * i));
}

// rec needs room for n + kOverhead bytes. A two-byte alert gives a body of 2 + 1 + 16 = 19.
Error RecordKeys::seal(ContentType type, const void* data, size_t n, uint8_t* rec) {
  const size_t body = n + 1 + kTag;
  rec[0] = kApplicationData;
  rec[1] = 0x03;
  rec[2] = 0x03;
  rec[3] = static_cast<uint8_t>(body >> 8);
  rec[4] = static_cast<uint8_t>(body);
  uint8_t iv[kIvLen];
  nonce(iv);
  int len = 0;
  uint8_t inner = type;
  uint8_t* p = rec + kHeader;
  // The header is authenticated but not encrypted, so its length must be final by now.
  if (EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, iv) != 1 ||
      EVP_EncryptUpdate(ctx_, nullptr, &len, rec, kHeader) != 1 ||
      EVP_EncryptUpdate(ctx_, p, &len, static_cast<const uint8_t*>(data), static_cast<int>(n)) !=
          1 ||
      EVP_EncryptUpdate(ctx_, p + n, &len, &inner, 1) != 1 ||
      EVP_EncryptFinal_ex(ctx_, p + n + 1, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTag, p + n + 1) != 1)
    return cryptoError("encryption");
  ++seq_;
  return {};
}

// p receives len - kTag bytes, type and padding included, and may be the record's own body. They
// are written before the tag is checked, so after an error they must not be used.
Result<RecordKeys::Opened> RecordKeys::open(const uint8_t* rec, size_t len, uint8_t* p) {
  if (len < kTag + 1) return ErrBadRecordMac;
  uint8_t iv[kIvLen];
  nonce(iv);
  const uint8_t* in = rec + kHeader;
  const size_t ct = len - kTag;
  uint8_t tag[kTag];
  std::memcpy(tag, in + ct, kTag);
  int outl = 0;
  if (EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, iv) != 1 ||
      EVP_DecryptUpdate(ctx_, nullptr, &outl, rec, kHeader) != 1 ||
      EVP_DecryptUpdate(ctx_, p, &outl, in, static_cast<int>(ct)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTag, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx_, p + ct, &outl) != 1)
    return ErrBadRecordMac;
  ++seq_;
  // The inner type is the last byte that is not padding.
  size_t n = ct;
  while (n > 0 && p[n - 1] == 0) --n;
  // Plain text "hi", 23, 0, 0 leaves n at 3: type 23, length 2.
  if (n == 0) return Error::make("tls: record without a content type");
  Opened o;
  o.type = static_cast<ContentType>(p[n - 1]);
  o.len = n - 1;
  return o;
}

}  // namespace vc::tls13
