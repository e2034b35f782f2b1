// TLS 1.3 record protection for one direction of a connection, from that
// direction's traffic secret (RFC 8446 sections 5.2, 5.3, 7.1-7.3). With one
// of these per direction, a reader and a writer of the same connection
// never share state, so neither waits for the other's encryption.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace vc::tls13 {

inline constexpr size_t kHeader = 5;
inline constexpr size_t kTag = 16;
inline constexpr size_t kMaxPlain = 16 * 1024;
// Ciphertext of a record may exceed its plain text by at most this much.
inline constexpr size_t kMaxExpansion = 256;
inline constexpr size_t kIvLen = 12;
// What a record adds to its plain text: header, inner type, tag.
inline constexpr size_t kOverhead = kHeader + 1 + kTag;

enum ContentType : uint8_t {
  kAlert = 21,
  kHandshake = 22,
  kApplicationData = 23,
};

// HKDF-Expand-Label with an empty context (RFC 8446 section 7.1).
std::vector<uint8_t> expandLabel(const EVP_MD* md, const std::vector<uint8_t>& secret,
                                 const std::string& label, size_t len);

// One direction's AEAD key, IV and record sequence number.
class RecordKeys {
 public:
  RecordKeys() = default;
  ~RecordKeys();
  RecordKeys(const RecordKeys&) = delete;
  RecordKeys& operator=(const RecordKeys&) = delete;

  // suite is the cipher suite's two-byte id; false for one we do not
  // protect ourselves (then OpenSSL keeps the connection).
  static bool supported(uint16_t suite);
  Error init(uint16_t suite, std::vector<uint8_t> secret);
  bool ready() const { return ctx_ != nullptr; }

  // Writes one record of type carrying n bytes (n <= kMaxPlain) to out,
  // which has room for n + kOverhead.
  Error seal(ContentType type, const void* data, size_t n, uint8_t* out);
  // Opens the record at rec (header and len bytes of body), its plain text
  // to out (room for len - kTag bytes; rec + kHeader opens it in place).
  struct Opened {
    ContentType type = kApplicationData;
    size_t len = 0;
  };
  Result<Opened> open(const uint8_t* rec, size_t len, uint8_t* out);
  // The next traffic secret and keys (a KeyUpdate), sequence back at 0.
  Error update();
  // Records protected so far under the current keys.
  uint64_t seq() const { return seq_; }
  // The current traffic secret and its hash, from which expandLabel gives
  // the key and IV (for a hand-over of the keys to the kernel).
  const std::vector<uint8_t>& secret() const { return secret_; }
  const EVP_MD* digest() const { return md_; }
  size_t keyLen() const { return keyLen_; }
  uint16_t suite() const { return suite_; }
  // Forgets the keys and secret (once the kernel has them); not ready().
  void wipe();

 private:
  Error setKeys();
  void nonce(uint8_t out[kIvLen]) const;

  EVP_CIPHER_CTX* ctx_ = nullptr;
  const EVP_CIPHER* cipher_ = nullptr;
  const EVP_MD* md_ = nullptr;
  size_t keyLen_ = 0;
  uint16_t suite_ = 0;
  std::vector<uint8_t> secret_;
  uint8_t iv_[kIvLen] = {};
  uint64_t seq_ = 0;
};

}  // namespace vc::tls13
