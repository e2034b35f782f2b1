/*
 * Runs TLS over a byte connection, with OpenSSL doing the protocol and this code doing the socket
 * I/O. feedIn() receives into inBuf_, TlsBio hands those bytes to OpenSSL and collects its records
 * in out_, and sendPending() writes them to raw_. OpenSSL's work and the buffer positions are
 * covered by sslMu_, which is let go for socket calls so that a reader and a writer don't block
 * each other; locks nest in the order readMu_, writeMu_, sendMu_, sslMu_. handshake() comes first
 * and adds checks of its own. Afterwards kernel_ or own_ can route the traffic past OpenSSL.
 */
#include "base/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstring>

namespace vc {

// What sslError() returns when the peer sends a bad_certificate alert, the one that a peer running
// verifyCb() sends on refusal.
const Error ErrTlsBadCertificate = Error::make("remote error: tls: bad certificate");
const Error ErrHandshakeClosed = Error::make("tls: connection closed during handshake");

namespace {

int connIndex() {
  // One slot for the whole process, reserved on first use; it leads the C callbacks from an SSL
  // back to its TlsConn.
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

std::string opensslText(unsigned long e) {
  if (e == 0) return "tls: unknown error";
  const char* reason = ERR_reason_error_string(e);
  std::string s = "tls: ";
  s += reason ? reason : "error " + std::to_string(ERR_GET_REASON(e));
  return s;
}

// Takes the place of OpenSSL's own chain check, so the result of runVerify() alone decides.
// Returning 0 fails the handshake.
int verifyCb(X509_STORE_CTX* sctx, void*) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* conn = ssl ? static_cast<TlsConn*>(SSL_get_ex_data(ssl, connIndex())) : nullptr;
  X509* leaf = X509_STORE_CTX_get0_cert(sctx);
  if (!conn || !leaf) {
    X509_STORE_CTX_set_error(sctx, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  if (conn->runVerify(leaf)) {
    // Mapped by OpenSSL to the bad_certificate alert.
    X509_STORE_CTX_set_error(sctx, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  return 1;
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// OpenSSL tells the traffic secrets only through its key log; they are
// kept on the connection (never written anywhere) for its own records.
void keylogCb(const SSL* ssl, const char* line) {
  auto* conn = static_cast<TlsConn*>(SSL_get_ex_data(ssl, connIndex()));
  if (!conn) return;
  std::string_view l(line);
  bool client;
  if (l.rfind("CLIENT_TRAFFIC_SECRET_0 ", 0) == 0)
    client = true;
  else if (l.rfind("SERVER_TRAFFIC_SECRET_0 ", 0) == 0)
    client = false;
  else
    return;
  auto sp = l.rfind(' ');
  std::string_view hex = l.substr(sp + 1);
  std::vector<uint8_t> secret;
  secret.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int hi = hexVal(hex[i]), lo = hexVal(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      // The part decoded so far is already key material, so it is wiped before the vector frees
      // it.
      OPENSSL_cleanse(secret.data(), secret.size());
      return;
    }
    secret.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  conn->noteTrafficSecret(client, std::move(secret));
}

int alpnSelect(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  auto* self = static_cast<TlsContext*>(arg);
  // The outer loop runs over our own list, so our order of preference wins over the client's. The
  // client's list is a row of names with a length byte before each: for 02 h 2 the next entry
  // starts at 0 + 1 + 2 = 3.
  for (const std::string& want : self->config().alpn) {
    unsigned int i = 0;
    while (i < inlen) {
      unsigned int len = in[i];
      // A length that points past the end stops the walk before memcmp() could read there.
      if (i + 1 + len > inlen) break;
      if (len == want.size() && std::memcmp(in + i + 1, want.data(), len) == 0) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  // No common protocol ends the handshake with an alert instead of going on without one.
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// Records are at most 16 KiB of plain text and 256 bytes of overhead; eight
// of them fit one receive.
constexpr size_t kRecordMax = 16 * 1024 + 256 + 5;
// Comes to 8 * 16645 = 133160 bytes.
constexpr size_t kInCap = 8 * kRecordMax;

}  // namespace

// OpenSSL reads what the socket gave straight from inBuf_ and appends its
// records to out_: no memory BIOs in between, which copy and zero every
// byte once more.
struct TlsBio {
  static TlsConn* conn(BIO* b) { return static_cast<TlsConn*>(BIO_get_data(b)); }

  static int write(BIO* b, const char* data, size_t n, size_t* written) {
    BIO_clear_retry_flags(b);
    // Takes all n bytes at once, so OpenSSL doesn't have to wait for the socket; sendPending()
    // sends them later, outside sslMu_.
    conn(b)->out_.append(data, n);
    *written = n;
    return 1;
  }

  static int read(BIO* b, char* data, size_t n, size_t* got) {
    BIO_clear_retry_flags(b);
    TlsConn* c = conn(b);
    size_t k = std::min(n, c->inTail_ - c->inHead_);
    *got = k;
    if (k == 0) {
      // Nothing yet: "want more", not the end of the stream.
      BIO_set_retry_read(b);
      return 0;
    }
    std::memcpy(data, c->inBuf_.get() + c->inHead_, k);
    c->inHead_ += k;
    return 1;
  }

  static long ctrl(BIO* b, int cmd, long, void*) {
    TlsConn* c = conn(b);
    switch (cmd) {
      case BIO_CTRL_PENDING:
        // Both BIOs share these callbacks and one TlsConn, so the pointer tells which direction is
        // asked about.
        return static_cast<long>(b == c->rbio_ ? c->inTail_ - c->inHead_ : c->out_.size());
      // OpenSSL flushes during the handshake and takes any other answer as a failed write.
      case BIO_CTRL_FLUSH:
        return 1;
      default:
        return 0;
    }
  }

  static BIO* make(TlsConn* c) {
    // Built once, on first use, and shared by all connections, so it is not freed.
    static BIO_METHOD* const method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velcord");
      BIO_meth_set_write_ex(m, write);
      BIO_meth_set_read_ex(m, read);
      BIO_meth_set_ctrl(m, ctrl);
      return m;
    }();
    BIO* b = BIO_new(method);
    BIO_set_data(b, c);
    // Until this is set OpenSSL refuses to read from or write to the BIO.
    BIO_set_init(b, 1);
    return b;
  }
};

// Takes over the caller's reference without adding one, so a borrowed pointer such as the one from
// peerCertificate() must not be passed in.
X509Ptr adoptX509(X509* x) {
  return X509Ptr(x, X509_free);
}
PKeyPtr adoptPKey(EVP_PKEY* k) {
  return PKeyPtr(k, EVP_PKEY_free);
}

KeyRead readPrivateKey(std::string_view pem) {
  KeyRead out;
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!b) return out;
  // OpenSSL asks for a passphrase only when the key is encrypted, so the call itself sets the
  // flag, which tells such a key from a malformed one. Without a callback OpenSSL would prompt on
  // the terminal.
  auto noPassphrase = [](char*, int, int, void* encrypted) {
    *static_cast<bool*>(encrypted) = true;
    return 0;
  };
  out.key = adoptPKey(PEM_read_bio_PrivateKey(b, nullptr, noPassphrase, &out.encrypted));
  BIO_free(b);
  return out;
}

static int certCb(SSL* ssl, void* arg) {
  auto* self = static_cast<TlsContext*>(arg);
  // Asked anew for each handshake, so a replaced certificate takes effect without a new context.
  // Returning 0 ends the handshake.
  auto ck = self->config().certFor();
  if (!ck) return 0;
  if (SSL_use_certificate(ssl, ck->cert.get()) != 1 || SSL_use_PrivateKey(ssl, ck->key.get()) != 1)
    return 0;
  // Must follow SSL_use_certificate(), because the chain is attached to the certificate that is
  // current. OpenSSL takes its own references.
  for (const auto& x : ck->chain)
    if (SSL_add1_chain_cert(ssl, x.get()) != 1) return 0;
  return 1;
}

Result<std::shared_ptr<TlsContext>> TlsContext::make(TlsConfig cfg) {
  std::shared_ptr<TlsContext> self(new TlsContext());
  self->cfg_ = std::move(cfg);
  const TlsConfig& c = self->cfg_;
  SSL_CTX* ctx = SSL_CTX_new(c.server ? TLS_server_method() : TLS_client_method());
  if (!ctx) return Error::make(opensslText(ERR_get_error()));
  // From here the destructor frees ctx, also on the early error returns below.
  self->ctx_ = ctx;
  SSL_CTX_set_min_proto_version(ctx, c.minVersion);
  SSL_CTX_set_max_proto_version(ctx, c.maxVersion);
  // In TLS 1.3 this option alone still leaves stateful tickets, hence the ticket count of zero as
  // well. Without resumption each connection does a full handshake and its certificates are
  // checked again.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_keylog_callback(ctx, keylogCb);
  if (!c.sigalgs.empty() && SSL_CTX_set1_sigalgs_list(ctx, c.sigalgs.c_str()) != 1)
    return Error::make("tls: bad signature algorithms " + c.sigalgs);
  if (!c.clientSigalgs.empty() &&
      SSL_CTX_set1_client_sigalgs_list(ctx, c.clientSigalgs.c_str()) != 1)
    return Error::make("tls: bad signature algorithms " + c.clientSigalgs);
  if (c.cert && c.key) {
    // The last check catches a key that doesn't belong to the certificate here rather than in the
    // first handshake.
    if (SSL_CTX_use_certificate(ctx, c.cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, c.key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
      return Error::make(opensslText(ERR_get_error()));
  }
  // The callback gets a bare pointer; each TlsConn keeps the context alive for as long as its SSL
  // exists.
  if (c.certFor) SSL_CTX_set_cert_cb(ctx, certCb, self.get());
  int mode = SSL_VERIFY_NONE;
  if (c.server) {
    // With requireClientCert a client without a certificate is refused; with only verifyPeer it is
    // asked for one and may go on without.
    if (c.requireClientCert)
      mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    else if (c.verifyPeer)
      mode = SSL_VERIFY_PEER;
  } else {
    // With SSL_VERIFY_NONE a client would carry on even after verifyCb() had refused the server.
    mode = SSL_VERIFY_PEER;
  }
  SSL_CTX_set_verify(ctx, mode, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verifyCb, nullptr);
  if (!c.alpn.empty()) {
    if (c.server) {
      SSL_CTX_set_alpn_select_cb(ctx, alpnSelect, self.get());
    } else {
      std::string wire;
      for (const auto& p : c.alpn) {
        // The wire form puts a length byte before each name, so h2 becomes 02 68 32. A name must
        // have 1 to 255 bytes.
        wire.push_back(static_cast<char>(p.size()));
        wire += p;
      }
      SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                              static_cast<unsigned int>(wire.size()));
    }
  }
  return self;
}

TlsContext::~TlsContext() {
  if (ctx_) SSL_CTX_free(ctx_);
}

TlsConn::TlsConn(ConnPtr raw, std::shared_ptr<TlsContext> ctx)
    : raw_(std::move(raw)), ctx_(std::move(ctx)) {
  ssl_ = SSL_new(ctx_->raw());
  rbio_ = TlsBio::make(this);
  wbio_ = TlsBio::make(this);
  // ssl_ owns both BIOs from here on; rbio_ and wbio_ are only for comparing and lookup.
  SSL_set_bio(ssl_, rbio_, wbio_);
  // The BIOs and this slot hold the address of the object, so it must not move. The slot has to be
  // set before the handshake, when verifyCb() and keylogCb() look it up.
  SSL_set_ex_data(ssl_, connIndex(), this);
  if (ctx_->config().server)
    SSL_set_accept_state(ssl_);
  else
    SSL_set_connect_state(ssl_);
}

TlsConn::~TlsConn() {
  raw_->close();
  // Frees the BIOs too. ctx_ is a member and outlives this call, so the callbacks' pointer stays
  // valid.
  SSL_free(ssl_);
  OPENSSL_cleanse(clientSecret_.data(), clientSecret_.size());
  OPENSSL_cleanse(serverSecret_.data(), serverSecret_.size());
}

void TlsConn::noteTrafficSecret(bool client, std::vector<uint8_t> secret) {
  std::vector<uint8_t>& to = client ? clientSecret_ : serverSecret_;
  // A move assignment would free the old bytes without wiping them.
  OPENSSL_cleanse(to.data(), to.size());
  to = std::move(secret);
}

Error TlsConn::runVerify(X509* leaf) {
  // The hook set on the connection goes before the one in the config. With neither set the
  // certificate is accepted.
  const auto& fn = verifyPeer_ ? verifyPeer_ : ctx_->config().verifyPeer;
  if (!fn) return {};
  verifyErr_ = fn(leaf);
  return verifyErr_;
}

Error TlsConn::sslError(int ret, int code, unsigned long errq) {
  // The callback's own reason comes first, since OpenSSL knows only that the certificate was
  // rejected.
  if (verifyErr_) return verifyErr_;
  if (code == SSL_ERROR_ZERO_RETURN) return ErrEOF;
  if (code == SSL_ERROR_SYSCALL && errq == 0) return ret == 0 ? ErrEOF : ErrUnexpectedEOF;
  int reason = ERR_GET_REASON(errq);
  // OpenSSL reports an alert from the peer as the offset 1000 plus its number: bad_certificate is
  // 42 and arrives as 1042.
  if (reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256) {
    int desc = reason - SSL_AD_REASON_OFFSET;
    if (desc == SSL_AD_BAD_CERTIFICATE) return ErrTlsBadCertificate;
    return Error::make(std::string("remote error: tls: ") + SSL_alert_desc_string_long(desc));
  }
  if (reason == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE)
    return Error::make("tls: client sent no certificate");
  return Error::make(opensslText(errq));
}

// The caller holds sendMu_. It covers both the swap and the write, so batches reach the socket in
// the order OpenSSL made them, while sslMu_ is free during a write that may block. The loop picks
// up what was added meanwhile.
Error TlsConn::sendPending() {
  for (;;) {
    {
      std::lock_guard lk(sslMu_);
      if (out_.empty()) return {};
      sending_.swap(out_);
    }
    IoResult r = raw_->write(sending_.data(), sending_.size());
    sending_.clear();
    if (r.err) return r.err;
  }
}

Error TlsConn::sendLeftovers() {
  for (;;) {
    std::unique_lock send(sendMu_, std::try_to_lock);
    // Whoever holds the lock is sending and takes these bytes along.
    if (!send.owns_lock()) return {};
    Error e = sendPending();
    send.unlock();
    if (e) return e;
    // Another thread may have added records after sendPending() saw out_ empty and then failed the
    // try_lock. Looking again after the unlock keeps those records from being left behind.
    std::lock_guard lk(sslMu_);
    if (out_.empty()) return {};
  }
}

// The caller holds readMu_, so nobody else moves inTail_ or frees the buffer during the receive.
Error TlsConn::feedIn() {
  size_t at;
  {
    std::lock_guard lk(sslMu_);
    if (!inBuf_) inBuf_.reset(new char[kInCap]);
    if (inHead_ == inTail_) {
      // Compaction starts once inTail_ is above 133160 - 16645 = 116515; an empty buffer simply
      // starts over without a copy.
      inHead_ = inTail_ = 0;
    } else if (kInCap - inTail_ < kRecordMax) {
      // What is left is part of one record: to the front, so that a whole
      // record always fits behind it.
      std::memmove(inBuf_.get(), inBuf_.get() + inHead_, inTail_ - inHead_);
      inTail_ -= inHead_;
      inHead_ = 0;
    }
    at = inTail_;
  }
  // OpenSSL only reads below inTail_, so the receive needs no lock.
  IoResult r = raw_->read(inBuf_.get() + at, kInCap - at);
  if (r.err) return r.err;
  std::lock_guard lk(sslMu_);
  inTail_ += r.n;
  return {};
}

Error TlsConn::handshake(const Context& ctx) {
  std::lock_guard rl(readMu_);
  std::lock_guard wl(writeMu_);
  // A cancelled context closes the transport, which is what wakes a blocked read or write below.
  AfterCancel stop = ctx.afterCancel([this] { raw_->close(); });
  Error res;
  for (;;) {
    int ret, code;
    unsigned long errq;
    {
      std::lock_guard lk(sslMu_);
      // The error queue belongs to the thread, and a stale entry would make SSL_get_error()
      // misjudge this call. errq is read before the lock goes, then the queue is left empty for
      // the next user.
      ERR_clear_error();
      ret = SSL_do_handshake(ssl_);
      code = SSL_get_error(ssl_, ret);
      errq = ERR_peek_error();
      ERR_clear_error();
    }
    Error fe;
    {
      std::lock_guard send(sendMu_);
      // Sent before the result is looked at: a finished handshake has a last flight to deliver,
      // and a failed one has the alert that tells the peer why.
      fe = sendPending();
    }
    if (ret == 1) {
      res = fe;
      break;
    }
    if (code == SSL_ERROR_WANT_READ) {
      if (fe) {
        res = fe;
        break;
      }
      if (Error e = feedIn()) {
        res = e.same(ErrEOF) ? ErrHandshakeClosed : e;
        break;
      }
      continue;
    }
    res = sslError(ret, code, errq);
    break;
  }
  stop.stop();
  // Closing on cancellation shows up as a socket error; the caller gets the context's reason
  // instead.
  if (res && ctx.done()) res = ctx.err();
  // alpnSelect() isn't called when the client offers no list at all, so the missing protocol is
  // caught here.
  if (!res && !ctx_->config().alpn.empty() && alpnSelected().empty())
    res = Error::make("tls: no application protocol");
  if (!res && !ctx_->config().server && !peerCertificate())
    res = Error::make("tls: server sent no certificate");
  if (!res) takeRecords();
  return res;
}

IoResult TlsConn::read(void* buf, size_t n) {
  if (kernel_.load()) return raw_->read(buf, n);
  if (own_) return readOwn(static_cast<char*>(buf), n);
  std::lock_guard rl(readMu_);
  // An error kept back by an earlier call stays set, so later reads return it too.
  if (readErr_) return {0, readErr_};
  char* p = static_cast<char*>(buf);
  size_t total = 0;
  for (;;) {
    int ret, code;
    unsigned long errq;
    size_t got = 0;
    bool produced, more;
    {
      std::lock_guard lk(sslMu_);
      ERR_clear_error();
      ret = SSL_read_ex(ssl_, p + total, n - total, &got);
      code = SSL_get_error(ssl_, ret);
      errq = ERR_peek_error();
      ERR_clear_error();
      produced = !out_.empty();
      more = SSL_has_pending(ssl_) || inTail_ > inHead_;
    }
    // Alerts or key updates that reading produced go out now, unless a
    // writer is sending, which then takes them along in order.
    if (produced) sendLeftovers();
    if (ret == 1) {
      // Every record already received goes out in this call, as far as buf
      // holds them: one read per receive rather than one per record.
      total += got;
      if (more && total < n) continue;
      return {total, {}};
    }
    if (code == SSL_ERROR_WANT_READ) {
      // The rest is at most part of a record; returning what is there avoids blocking with data in
      // hand.
      if (total > 0) return {total, {}};
      if (Error e = feedIn()) {
        // An end between records is how a hard close looks; inside one,
        // the stream was cut short.
        if (e.same(ErrEOF) && partialRecord()) e = ErrUnexpectedEOF;
        return {0, e};
      }
      continue;
    }
    Error e = sslError(ret, code, errq);
    if (total == 0) return {0, e};
    // The data before the failure first; the failure with the next read.
    readErr_ = e;
    return {total, {}};
  }
}

IoResult TlsConn::write(const void* buf, size_t n) {
  // Several records per send: one system call per 128 KiB instead of per
  // record.
  constexpr size_t kChunk = 128 * 1024;
  if (kernel_.load()) return raw_->write(buf, n);
  if (own_) return writeOwn(static_cast<const char*>(buf), n);
  std::lock_guard wl(writeMu_);
  IoResult res;
  const char* p = static_cast<const char*>(buf);
  while (res.n < n) {
    // A write of 300 KiB goes out as 128, 128 and 44 KiB.
    size_t chunk = std::min<size_t>(n - res.n, kChunk);
    int ret, code;
    unsigned long errq;
    size_t put = 0;
    Error sent;
    {
      // Taken before encrypting, so that a reader with an alert to send leaves it to this thread
      // rather than competing for the socket.
      std::lock_guard send(sendMu_);
      {
        std::lock_guard lk(sslMu_);
        ERR_clear_error();
        ret = SSL_write_ex(ssl_, p + res.n, chunk, &put);
        code = SSL_get_error(ssl_, ret);
        errq = ERR_peek_error();
        ERR_clear_error();
      }
      sent = sendPending();
    }
    if (!sent) sent = sendLeftovers();
    if (ret != 1) {
      res.err = sslError(ret, code, errq);
      return res;
    }
    // The chunk isn't counted in res.n, although part of it may have reached the peer.
    if (sent) {
      res.err = sent;
      return res;
    }
    res.n += put;
  }
  return res;
}

bool TlsConn::partialRecord() {
  std::lock_guard lk(sslMu_);
  return SSL_has_pending(ssl_) || inTail_ > inHead_;
}

// The lock that the name speaks of is readMu_, held by the caller; sslMu_ is taken here.
bool TlsConn::bufferedLocked() {
  std::lock_guard lk(sslMu_);
  return SSL_has_pending(ssl_) || inTail_ > inHead_ || plainPos_ < plainEnd_ || !hsIn_.empty();
}

bool TlsConn::buffered() {
  std::lock_guard rl(readMu_);
  return bufferedLocked();
}

Error TlsConn::waitReadable(TimePoint limit) {
  if (kernel_.load()) return raw_->waitReadable(limit);
  std::lock_guard rl(readMu_);
  // Bytes already received don't make the socket readable again, and a kept error needs no wait,
  // so both return at once.
  if (readErr_ || bufferedLocked()) return {};
  return raw_->waitReadable(limit);
}

void TlsConn::trimRead() {
  std::lock_guard rl(readMu_);
  std::lock_guard lk(sslMu_);
  // Only an empty buffer may go; feedIn() allocates a new one when needed.
  if (inHead_ == inTail_ && plainPos_ == plainEnd_) {
    inBuf_.reset();
    inHead_ = inTail_ = plainPos_ = plainEnd_ = 0;
  }
  if (hsIn_.empty()) std::string().swap(hsIn_);
  // OpenSSL's own record buffers, when nothing is left in them.
  SSL_free_buffers(ssl_);
}

void TlsConn::trimWrite() {
  std::lock_guard wl(writeMu_);
  wout_.reset();
  std::lock_guard send(sendMu_);
  // sendPending() leaves sending_ empty whenever sendMu_ is free. Swapping gives the memory back,
  // which clear() would not.
  std::string().swap(sending_);
  std::lock_guard lk(sslMu_);
  // A reader may have left records here that still have to be sent.
  if (out_.empty()) std::string().swap(out_);
  SSL_free_buffers(ssl_);
}

Error TlsConn::close() {
  // A writer blocked on the transport owns the send path; then the alert is
  // skipped rather than waiting behind it.
  std::unique_lock wl(writeMu_, std::try_to_lock);
  if (kernel_.load()) {
    // The kernel frames the socket now and never sends close_notify.
  } else if (wl.owns_lock() && own_) {
    // Bounds the wait for a peer that has stopped reading; it must be set before the alert is
    // sent.
    raw_->setWriteDeadline(Clock::now() + std::chrono::seconds(1));
    sendCloseNotify();
  } else if (wl.owns_lock()) {
    {
      std::lock_guard lk(sslMu_);
      ERR_clear_error();
      // SSL_shutdown() is an error before the handshake is finished. It only adds the alert to
      // out_, so it can't block.
      if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
      ERR_clear_error();
    }
    raw_->setWriteDeadline(Clock::now() + std::chrono::seconds(1));
    std::unique_lock send(sendMu_, std::try_to_lock);
    if (send.owns_lock()) sendPending();
  }
  return raw_->close();
}

Error TlsConn::closeWrite() {
  // Waits for a running write, unlike close(), so that the alert comes after all of its data.
  std::lock_guard wl(writeMu_);
  if (kernel_.load()) {
    // No alert of ours may reach the kernel's reader at the other end.
  } else if (own_) {
    if (Error e = sendCloseNotify()) return e;
  } else {
    {
      std::lock_guard lk(sslMu_);
      ERR_clear_error();
      if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
      ERR_clear_error();
    }
    std::lock_guard send(sendMu_);
    if (Error e = sendPending()) return e;
  }
  // Other transports have no half-close here, so for them the alert is the only sign of the end.
  if (auto* s = dynamic_cast<SocketConn*>(raw_.get())) return s->closeWrite();
  return {};
}

X509* TlsConn::peerCertificate() const {
  // Borrowed from ssl_ and valid only while that lives, so the caller must not free it; null when
  // the peer sent none.
  return SSL_get0_peer_certificate(ssl_);
}

std::string TlsConn::alpnSelected() const {
  const unsigned char* p = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl_, &p, &len);
  // The name has no terminating NUL, hence the explicit length; empty means nothing was agreed.
  return p ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
}

int TlsConn::version() const {
  return SSL_version(ssl_);
}

}  // namespace vc
