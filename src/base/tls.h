// TLS over a Conn, on OpenSSL with BIOs over our own buffers. OpenSSL runs
// the handshake; a TLS 1.3 connection then protects its records itself,
// with one key schedule per direction (tls_record.h), so a reader and a
// writer never wait for each other. Other connections stay with OpenSSL,
// whose calls hold a lock that both directions share, never across I/O.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/conn.h"
#include "base/tls_record.h"

namespace vc {

using X509Ptr = std::shared_ptr<X509>;
using PKeyPtr = std::shared_ptr<EVP_PKEY>;
X509Ptr adoptX509(X509* x);
PKeyPtr adoptPKey(EVP_PKEY* k);

// The first private key in pem. OpenSSL would ask for a passphrase on the
// terminal, holding the caller until someone typed it; an encrypted key
// fails instead, with encrypted set.
struct KeyRead {
  PKeyPtr key;
  bool encrypted = false;
};
KeyRead readPrivateKey(std::string_view pem);

// A certificate, its key, and the certificates that link it to a root
// (intermediates), which a server sends along.
struct CertKey {
  X509Ptr cert;
  PKeyPtr key;
  std::vector<X509Ptr> chain;
};

// The other side sent the bad_certificate alert.
extern const Error ErrTlsBadCertificate;  // "remote error: tls: bad certificate"
extern const Error ErrHandshakeClosed;    // "tls: connection closed during handshake"

struct TlsConfig {
  bool server = false;
  X509Ptr cert;
  PKeyPtr key;
  // Offered (client) or accepted (server); when set, a handshake that does
  // not agree on one of them fails.
  std::vector<std::string> alpn;
  int minVersion = TLS1_3_VERSION;
  int maxVersion = TLS1_3_VERSION;
  // Signature algorithms (OpenSSL list syntax); empty keeps the defaults.
  std::string sigalgs;
  // Server: those accepted from client certificates, when they differ from
  // sigalgs; empty means sigalgs.
  std::string clientSigalgs;
  // Server: ask for a client certificate and fail without one.
  bool requireClientCert = false;
  // Judges the other side's leaf certificate during the handshake; an error
  // fails it and sends bad_certificate.
  std::function<Error(X509* leaf)> verifyPeer;
  // Server: chooses the certificate and key for each handshake (in place
  // of cert and key); an error fails the handshake.
  std::function<Result<CertKey>()> certFor;
};

// An OpenSSL context built once from a config and shared by connections.
class TlsContext {
 public:
  static Result<std::shared_ptr<TlsContext>> make(TlsConfig cfg);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  const TlsConfig& config() const { return cfg_; }
  SSL_CTX* raw() const { return ctx_; }

 private:
  TlsContext() = default;
  TlsConfig cfg_;
  SSL_CTX* ctx_ = nullptr;
};

class TlsConn : public Conn {
 public:
  TlsConn(ConnPtr raw, std::shared_ptr<TlsContext> ctx);
  ~TlsConn() override;
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  // Runs the handshake; cancelling ctx closes the connection.
  Error handshake(const Context& ctx);

  IoResult read(void* buf, size_t n) override;
  IoResult write(const void* buf, size_t n) override;
  Error waitReadable(TimePoint limit) override;
  void trimRead() override;
  void trimWrite() override;
  // Sends close_notify when no writer is busy, then closes the transport.
  Error close() override;
  // Closes the transport at once, without a closing alert.
  Error hardClose() { return raw_->close(); }
  // Ends our sending direction (close_notify, then the transport's write
  // half); what the other side still sends can be read.
  Error closeWrite();
  void setReadDeadline(TimePoint t) override { raw_->setReadDeadline(t); }
  void setWriteDeadline(TimePoint t) override { raw_->setWriteDeadline(t); }
  std::string localAddr() const override { return raw_->localAddr(); }
  std::string remoteAddr() const override { return raw_->remoteAddr(); }
  NativeSocket fd() const override { return raw_->fd(); }

  // The other side's leaf certificate after the handshake (not owned).
  X509* peerCertificate() const;
  std::string alpnSelected() const;
  int version() const;
  Conn& transport() { return *raw_; }

  // Replaces the context's verifyPeer for this connection only (a check
  // that depends on who connected); call before the handshake.
  void setVerifyPeer(std::function<Error(X509* leaf)> fn) { verifyPeer_ = std::move(fn); }

  // For the verify callback.
  Error runVerify(X509* leaf);
  // For the key log callback: a TLS 1.3 traffic secret as OpenSSL derived
  // it (client's or server's, generation 0).
  void noteTrafficSecret(bool client, std::vector<uint8_t> secret);

  // Whether received bytes wait here, not yet read by the caller (plain
  // text or records, whole or in part). Waits for a read under way.
  bool buffered();
  // Whether the records of each direction are protected here rather than
  // by OpenSSL (TLS 1.3 with a suite of tls_record.h).
  bool ownRecords() const { return own_; }
  // Each direction's record state when ownRecords(); only while no read
  // (recvKeys) or write (sendKeys) is under way.
  const tls13::RecordKeys& recvKeys() const { return rkeys_; }
  const tls13::RecordKeys& sendKeys() const { return wkeys_; }

  // Whether the kernel could carry on from here (base/ktls): own records,
  // nothing of the other side buffered, no KeyUpdate owed to it and the
  // stream not ended. Waits for a read or write under way.
  Error canHandOff();
  // The kernel carries the records from now on: reads and writes pass
  // straight to the socket, nothing of ours (no KeyUpdate, no closing
  // alert) is ever written again, and the traffic secrets are wiped.
  void handOff();
  bool handedOff() const { return kernel_.load(); }

 private:
  friend struct TlsBio;
  // Sends out_ until it is empty; needs sendMu_.
  Error sendPending();
  // Sends what a reader queued while the send path was busy, unless someone
  // else is sending (they look again once they are done).
  Error sendLeftovers();
  Error feedIn();
  // Received bytes of a record that is not complete yet.
  bool partialRecord();
  // buffered(), for one who holds readMu_.
  bool bufferedLocked();
  Error sslError(int ret, int code, unsigned long errq);
  // After the handshake: takes the records over from OpenSSL when it can.
  void takeRecords();
  // The own-records paths; the reader's and the writer's state are apart.
  IoResult readOwn(char* p, size_t n);
  IoResult writeOwn(const char* p, size_t n);
  // Handles a handshake or alert record read; ErrEOF for close_notify.
  Error controlRecord(tls13::ContentType type, const uint8_t* p, size_t n);
  // Sends one alert or KeyUpdate record; needs writeMu_.
  Error sendControl(tls13::ContentType type, const uint8_t* p, size_t n);
  Error sendCloseNotify();

  ConnPtr raw_;
  std::shared_ptr<TlsContext> ctx_;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  std::mutex sslMu_;    // held only while OpenSSL runs
  std::mutex readMu_;   // one reader of the transport
  std::mutex writeMu_;  // one writer of records
  // Keeps encrypted output in order on the transport. A writer encrypts and
  // sends under it, so a reader never ends up sending a writer's records:
  // a reader blocked in a full socket would stop draining its own side, and
  // two ends doing that at once stall for good.
  std::mutex sendMu_;
  // Records OpenSSL wrote and nobody has taken yet, guarded by sslMu_; a
  // sender swaps it with sending_ (guarded by sendMu_), so both keep their
  // capacity.
  std::string out_;
  std::string sending_;
  // Received bytes: OpenSSL reads [inHead_, inTail_) under sslMu_; the reader
  // receives past inTail_ outside it (guarded by readMu_) and then moves
  // inTail_ under sslMu_.
  std::unique_ptr<char[]> inBuf_;
  size_t inHead_ = 0;
  size_t inTail_ = 0;
  Error readErr_;  // the end of the stream after data, guarded by readMu_
  // Set by the handshake, read-only afterwards.
  std::atomic<bool> own_{false};
  std::vector<uint8_t> clientSecret_, serverSecret_;  // until takeRecords
  // The reader's: keys, handshake bytes of a message not complete yet, and
  // the plain text of the last record opened, [plainPos_, plainEnd_) of
  // inBuf_ (before inHead_).
  tls13::RecordKeys rkeys_;
  std::string hsIn_;
  size_t plainPos_ = 0, plainEnd_ = 0;
  // The writer's: keys and the records being sent, kOwnChunk of plain text
  // at a time.
  static constexpr size_t kOwnChunk = 128 * 1024;
  static constexpr size_t kOutCap =
      kOwnChunk + (kOwnChunk / tls13::kMaxPlain + 1) * tls13::kOverhead;
  tls13::RecordKeys wkeys_;
  std::unique_ptr<uint8_t[]> wout_;
  bool closeSent_ = false;
  // The peer asked for our KeyUpdate, which goes before our next record.
  std::atomic<bool> updateWanted_{false};
  // Handed to the kernel's TLS: the socket is no longer ours to frame.
  std::atomic<bool> kernel_{false};
  Error verifyErr_;
  std::function<Error(X509* leaf)> verifyPeer_;
};

}  // namespace vc
