/*
 * Makes pairing codes, derives proofs from them and tracks the one code a node currently offers.
 * Issue starts a code with fresh counters, Check trades a matching proof for it, and Restore can
 * undo that trade. A code sits in code_ while valid and in used_ once spent, never in both; the
 * mutex guards these moves.
 */
#include "pairing/pairing.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>

#include "base/text.h"

namespace vc::pairing {

const Error ErrNoCode =
    Error::make("no active pairing code (run 'velcord pair-code' on the server)");
const Error ErrTooManyWrong = Error::make("too many wrong pairing attempts from this address");
const Error ErrCodeMismatch = Error::make("pairing code does not match");

namespace {

// Fixed on every node: nodes only interoperate with the same label.
constexpr const char* kProofLabel = "velcord-pair-v1|";

// A source's fourth try is refused before its proof is compared and does not count as a failure,
// so one source cannot reach the total of ten alone.
constexpr int kMaxPerSource = 3;
constexpr int kMaxFailures = 10;

}  // namespace

Result<std::string> NewCode() {
  unsigned char buf[12];
  if (RAND_bytes(buf, sizeof buf) != 1) return Error::make("pairing code: no random source");
  std::string out;
  for (int i = 0; i < 12; ++i) {
    if (i == 4 || i == 8) out.push_back('-');
    // 256 is a multiple of the 32 symbols, so the low five bits favour none: 0x2A gives 10, an
    // 'A'.
    out.push_back(kAlphabet[buf[i] & 0x1f]);
  }
  OPENSSL_cleanse(buf, sizeof buf);
  return out;
}

std::string Normalize(const std::string& text) {
  std::string out;
  for (char ch : text) {
    char c = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
    if (c == '\t' || c == ' ' || c == '-') continue;
    if (c == 'I' || c == 'L') c = '1';
    if (c == 'O') c = '0';
    // strchr also matches the terminator, so a NUL needs its own test.
    if (c == '\0' || !std::strchr(kAlphabet, c)) return {};
    out.push_back(c);
  }
  return out.size() == 12 ? out : std::string();
}

std::string Proof(const std::string& code, const std::string& role, const std::string& showFP,
                  const std::string& typeFP) {
  std::string key = Normalize(code);
  std::string msg = std::string(kProofLabel) + role + "|" + showFP + "|" + typeFP;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &len);
  return hexLower({reinterpret_cast<const char*>(mac), len});
}

bool ProofEqual(const std::string& a, const std::string& b) {
  // The sizes must match first, as CRYPTO_memcmp reads a.size() bytes from both.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void Codes::setClock(std::function<TimePoint()> now) {
  std::lock_guard lk(mu_);
  now_ = std::move(now);
}

// Called with mu_ held; locking it again here would deadlock.
TimePoint Codes::now() const {
  return now_ ? now_() : Clock::now();
}

Result<Codes::Issued> Codes::Issue() {
  auto code = NewCode();
  // A failure here leaves the previous code in force.
  if (!code) return code.error();
  std::lock_guard lk(mu_);
  code_ = *code;
  used_.clear();
  expires_ = now() + kCodeLife;
  failures_ = 0;
  bySource_.clear();
  return Issued{code_, expires_};
}

std::pair<bool, TimePoint> Codes::Active() const {
  std::lock_guard lk(mu_);
  if (code_.empty()) return {false, TimePoint{}};
  return {now() <= expires_, expires_};
}

Result<std::string> Codes::Check(const std::string& source, const std::string& proof,
                                 const std::string& showFP, const std::string& typeFP) {
  std::lock_guard lk(mu_);
  if (code_.empty() || now() > expires_) {
    code_.clear();
    return ErrNoCode;
  }
  auto it = bySource_.find(source);
  if (it != bySource_.end() && it->second >= kMaxPerSource) return ErrTooManyWrong;
  if (ProofEqual(Proof(code_, "client", showFP, typeFP), proof)) {
    used_ = code_;
    // Cleared under the same lock as the comparison, so of two correct proofs arriving together
    // only one succeeds.
    code_.clear();
    return used_;
  }
  ++failures_;
  ++bySource_[source];
  // The tenth failure still reports a mismatch; later calls get ErrNoCode.
  if (failures_ >= kMaxFailures) code_.clear();
  return ErrCodeMismatch;
}

void Codes::Restore(const std::string& code) {
  std::lock_guard lk(mu_);
  // The expiry and failure counts carry over, so a restored code gains neither time nor attempts.
  if (code_.empty() && !used_.empty() && used_ == code && now() <= expires_) code_ = code;
  used_.clear();
}

}  // namespace vc::pairing
