// TLS over a Conn, on OpenSSL with BIOs over our own buffers: the socket is
// read and written outside the OpenSSL lock, so one thread may read while
// another writes.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/conn.h"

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

  // What moving the record layer into the kernel (base/ktls) needs: this
  // side's and the other side's application traffic secrets and how many
  // records went each way under them. Fails when bytes of the other side
  // wait here, output is pending, or anything but application data passed
  // under those secrets (a key update, an alert), since the kernel could
  // then not carry on where OpenSSL stopped. The secrets are wiped when
  // the value goes.
  struct TrafficState {
    uint16_t suite = 0;  // IANA number, 0x1301...
    const EVP_MD* md = nullptr;
    unsigned char tx[EVP_MAX_MD_SIZE] = {}, rx[EVP_MAX_MD_SIZE] = {};
    size_t secretLen = 0;
    uint64_t txSeq = 0, rxSeq = 0;
    TrafficState() = default;
    TrafficState(const TrafficState&);
    TrafficState& operator=(const TrafficState&) = delete;
    ~TrafficState();
  };
  Result<TrafficState> trafficState();
  // The kernel carries the records from now on: reads and writes pass
  // straight to the socket, nothing of OpenSSL's (no closing alert) is
  // ever written again, and the secrets are wiped.
  void handOff();
  bool handedOff() const { return kernel_.load(); }
  // For OpenSSL's callbacks.
  void noteSecret(const char* line);
  void noteRecord(int write, int type, const unsigned char* buf, size_t len);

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
  Error sslError(int ret, int code, unsigned long errq);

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
  Error verifyErr_;
  std::function<Error(X509* leaf)> verifyPeer_;
  // Kernel TLS hand-off; the secrets and counts are guarded by sslMu_.
  struct Direction {
    bool finished = false;  // past this direction's Finished
    uint64_t appRecords = 0;
    bool other = false;  // a record other than application data since
  };
  Direction sent_, received_;
  unsigned char clientSecret_[EVP_MAX_MD_SIZE] = {}, serverSecret_[EVP_MAX_MD_SIZE] = {};
  size_t clientSecretLen_ = 0, serverSecretLen_ = 0;
  std::atomic<bool> kernel_{false};
};

}  // namespace vc
