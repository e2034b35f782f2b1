// TlsConn on its own TLS 1.3 records: taking them over after the handshake,
// and the reader's and the writer's paths, which share no state.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "base/tls.h"

namespace vc {

void TlsConn::takeRecords() {
  std::vector<uint8_t> c = std::move(clientSecret_), s = std::move(serverSecret_);
  clientSecret_.clear();
  serverSecret_.clear();
  auto wipe = [&] {
    OPENSSL_cleanse(c.data(), c.size());
    OPENSSL_cleanse(s.data(), s.size());
  };
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_);
  const uint16_t suite = cipher ? static_cast<uint16_t>(SSL_CIPHER_get_id(cipher) & 0xffff) : 0;
  bool clean;
  {
    // Anything OpenSSL read ahead or still has to send stays its own.
    std::lock_guard lk(sslMu_);
    clean = !SSL_has_pending(ssl_) && out_.empty();
  }
  if (version() != TLS1_3_VERSION || c.empty() || s.empty() || !clean ||
      !tls13::RecordKeys::supported(suite)) {
    wipe();
    return;
  }
  const bool server = ctx_->config().server;
  if (rkeys_.init(suite, server ? c : s) || wkeys_.init(suite, server ? s : c)) {
    wipe();
    return;
  }
  wipe();
  own_ = true;
}

Error TlsConn::canHandOff() {
  if (!own_) return Error::make("tls: records kept by OpenSSL");
  std::lock_guard rl(readMu_);
  std::lock_guard wl(writeMu_);
  if (readErr_ || closeSent_) return Error::make("tls: the stream has ended");
  if (bufferedLocked()) return Error::make("tls: received records wait unread");
  // The kernel could not send the KeyUpdate the other side asked for.
  if (updateWanted_) return Error::make("tls: a key update is owed to the other side");
  std::lock_guard lk(sslMu_);
  if (!out_.empty()) return Error::make("tls: output waits to be sent");
  return {};
}

void TlsConn::handOff() {
  std::lock_guard rl(readMu_);
  std::lock_guard wl(writeMu_);
  kernel_.store(true);
  rkeys_.wipe();
  wkeys_.wipe();
}

IoResult TlsConn::readOwn(char* p, size_t n) {
  using namespace tls13;
  std::lock_guard rl(readMu_);
  if (readErr_) return {0, readErr_};
  size_t total = 0;
  Error err;
  for (;;) {
    if (plainPos_ < plainEnd_) {
      size_t k = std::min(n - total, plainEnd_ - plainPos_);
      std::memcpy(p + total, inBuf_.get() + plainPos_, k);
      plainPos_ += k;
      total += k;
      if (total == n) return {total, {}};
    }
    // Every record already received goes out in this call, as far as p
    // holds them: one read per receive rather than one per record.
    const size_t avail = inTail_ - inHead_;
    if (avail >= kHeader) {
      auto* rec = reinterpret_cast<uint8_t*>(inBuf_.get() + inHead_);
      const size_t len = size_t{rec[3]} << 8 | rec[4];
      if (rec[0] != kApplicationData) {
        err = Error::make("tls: unexpected record type " + std::to_string(rec[0]));
        break;
      }
      // As OpenSSL checks it: bytes that are no record fail at once rather
      // than waiting for a length they never had.
      if (rec[1] != 0x03 || rec[2] != 0x03) {
        err = Error::make("tls: wrong version number");
        break;
      }
      if (len > kMaxPlain + kMaxExpansion) {
        err = Error::make("tls: record overflow");
        break;
      }
      if (avail >= kHeader + len) {
        const size_t at = inHead_;
        inHead_ += kHeader + len;
        // Straight into the caller's buffer when the record fits; else in
        // place, and the rest goes out with the next reads.
        const bool direct = n - total >= len - kTag;
        auto* to = direct ? reinterpret_cast<uint8_t*>(p + total) : rec + kHeader;
        auto o = rkeys_.open(rec, len, to);
        if (!o) {
          err = o.error();
          break;
        }
        if (o->type == kApplicationData && direct) {
          total += o->len;
        } else if (o->type == kApplicationData) {
          plainPos_ = at + kHeader;
          plainEnd_ = plainPos_ + o->len;
        } else if (Error e = controlRecord(o->type, to, o->len)) {
          err = e;
          break;
        }
        continue;
      }
    }
    if (total > 0) return {total, {}};
    if (Error e = feedIn()) {
      // An end between records is how a hard close looks; inside one, the
      // stream was cut short.
      if (e.same(ErrEOF) && inTail_ > inHead_) e = ErrUnexpectedEOF;
      return {0, e};
    }
  }
  // A broken or finished record stream stays so; data before it first.
  readErr_ = err;
  if (total == 0) return {0, err};
  return {total, {}};
}

Error TlsConn::controlRecord(tls13::ContentType type, const uint8_t* p, size_t n) {
  using namespace tls13;
  if (type == kAlert) {
    if (n != 2) return Error::make("tls: malformed alert");
    if (p[1] == SSL_AD_CLOSE_NOTIFY) return ErrEOF;
    if (p[1] == SSL_AD_BAD_CERTIFICATE) return ErrTlsBadCertificate;
    return Error::make(std::string("remote error: tls: ") + SSL_alert_desc_string_long(p[1]));
  }
  if (type != kHandshake) return Error::make("tls: unexpected record content type");
  // A message may span records; none after the handshake is large.
  constexpr size_t kMaxMessage = 64 * 1024;
  constexpr uint8_t kNewSessionTicket = 4, kKeyUpdate = 24;
  hsIn_.append(reinterpret_cast<const char*>(p), n);
  while (hsIn_.size() >= 4) {
    const auto* h = reinterpret_cast<const uint8_t*>(hsIn_.data());
    const size_t len = size_t{h[1]} << 16 | size_t{h[2]} << 8 | h[3];
    if (len > kMaxMessage) return Error::make("tls: handshake message too long");
    if (hsIn_.size() < 4 + len) break;
    if (h[0] == kKeyUpdate) {
      // Keys change at the end of this record, so nothing may follow it.
      if (len != 1 || h[4] > 1 || hsIn_.size() != 5)
        return Error::make("tls: malformed key update");
      if (Error e = rkeys_.update()) return e;
      // Ours follows before our next record (RFC 8446 section 4.6.3).
      if (h[4] == 1) updateWanted_ = true;
    } else if (h[0] != kNewSessionTicket) {
      // Tickets are of no use here (sessions are never resumed) and are
      // dropped; any other message has no place after the handshake.
      return Error::make("tls: unexpected handshake message " + std::to_string(h[0]));
    }
    hsIn_.erase(0, 4 + len);
  }
  return {};
}

IoResult TlsConn::writeOwn(const char* p, size_t n) {
  using namespace tls13;
  // Several records per send: one system call per 128 KiB instead of per
  // record.
  std::lock_guard wl(writeMu_);
  IoResult res;
  while (res.n < n) {
    if (updateWanted_.exchange(false)) {
      const uint8_t msg[] = {24, 0, 0, 1, 0};  // KeyUpdate, update_not_requested
      if (Error e = sendControl(kHandshake, msg, sizeof msg)) {
        res.err = e;
        return res;
      }
      if (Error e = wkeys_.update()) {
        res.err = e;
        return res;
      }
    }
    if (!wout_) wout_ = std::make_unique_for_overwrite<uint8_t[]>(kOutCap);
    size_t batch = 0, bytes = 0;
    while (res.n + batch < n && batch < kOwnChunk) {
      size_t k = std::min(kMaxPlain, n - res.n - batch);
      if (Error e = wkeys_.seal(kApplicationData, p + res.n + batch, k, wout_.get() + bytes)) {
        res.err = e;
        return res;
      }
      batch += k;
      bytes += k + kOverhead;
    }
    IoResult w = raw_->write(wout_.get(), bytes);
    if (w.err) {
      // What was written counts the records that went out whole.
      for (size_t left = w.n; left > 0 && batch > 0;) {
        size_t k = std::min(kMaxPlain, batch);
        if (left < k + kOverhead) break;
        left -= k + kOverhead;
        res.n += k;
        batch -= k;
      }
      res.err = w.err;
      return res;
    }
    res.n += batch;
  }
  return res;
}

Error TlsConn::sendControl(tls13::ContentType type, const uint8_t* p, size_t n) {
  uint8_t rec[64];
  if (n + tls13::kOverhead > sizeof rec) return Error::make("tls: control record too long");
  if (Error e = wkeys_.seal(type, p, n, rec)) return e;
  return raw_->write(rec, n + tls13::kOverhead).err;
}

Error TlsConn::sendCloseNotify() {
  if (closeSent_) return {};
  closeSent_ = true;
  const uint8_t alert[] = {1, SSL_AD_CLOSE_NOTIFY};  // warning level
  return sendControl(tls13::kAlert, alert, sizeof alert);
}

}  // namespace vc
