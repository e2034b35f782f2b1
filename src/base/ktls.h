// Kernel TLS: once a TLS 1.3 handshake is done, the connection's own TCP
// socket can take over the record layer (the kernel's tls module), so
// that what flows on it is encrypted and decrypted inside the kernel and
// the socket can be handed to a kernel driver. Linux only: elsewhere, and
// where the kernel has no tls module, switching reports ErrKtlsUnavailable
// and the connection carries on in user space as before.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

#include "base/conn.h"
#include "base/error.h"
#include "base/tls.h"
#include "base/tls_record.h"

namespace vc::ktls {

// The kernel cannot take the connection (no tls module, a cipher suite it
// lacks, records buffered in user space); the connection is unchanged.
extern const Error ErrKtlsUnavailable;  // "kernel TLS not available"
// Sending switched but receiving did not: the socket is unusable and must
// be dropped (a new connection then stays in user space).
extern const Error ErrKtlsBroken;  // "kernel TLS half switched"

// One direction's record protection as the kernel takes it.
struct DirectionKeys {
  uint16_t suite = 0;  // IANA number, 0x1301...
  unsigned char key[32] = {};
  size_t keyLen = 0;
  unsigned char iv[12] = {};  // the static IV; salt is its first 4 bytes
  uint64_t seq = 0;
  DirectionKeys() = default;
  DirectionKeys(const DirectionKeys&) = delete;
  DirectionKeys& operator=(const DirectionKeys&) = delete;
  ~DirectionKeys();
};
// What the kernel needs to carry on a direction where keys stand: the key
// and IV of its current traffic secret and its record count.
// ErrKtlsUnavailable for a suite the kernel does not take.
Error deriveKeys(const tls13::RecordKeys& keys, DirectionKeys& out);

// Moves conn's record layer into its socket's kernel TLS, both directions,
// and hands conn off (TlsConn::handOff): reads and writes on conn are then
// plain socket calls that the kernel encrypts. Only a connection on its own
// records (TlsConn::ownRecords) can go; one that OpenSSL frames stays in
// user space. Call with no read or write of conn in flight and nothing of
// the other side read past what has been answered. Errors:
// ErrKtlsUnavailable (conn unchanged, carry on) or ErrKtlsBroken (drop
// conn).
Error switchConn(TlsConn& conn);

// The socket's both directions run kernel TLS.
bool active(NativeSocket fd);

}  // namespace vc::ktls
