// One-time pairing codes and the proofs that bind a code to both keys.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace vc::pairing {

inline constexpr const char* kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr Duration kCodeLife = std::chrono::minutes(10);

extern const Error ErrNoCode;        // no active pairing code (...)
extern const Error ErrTooManyWrong;  // too many wrong pairing attempts from this address
extern const Error ErrCodeMismatch;  // pairing code does not match

// A pairing in two steps, so that a side that refuses leaves nothing on the
// other: the typing node's first Hello carries the Mode kConfirmMode; a
// showing node that knows it answers with the proof of role
// kServerWaitsRole, stores nothing, and waits for a Hello "pair" with the
// Mode kCommitMode (stored, then OK) or anything else (nothing stored, the
// code stays valid). An older showing node answers with the ordinary
// "server" proof, having stored already.
inline constexpr const char* kConfirmMode = "confirm";
inline constexpr const char* kCommitMode = "commit";
inline constexpr const char* kServerWaitsRole = "server-waits";

// A fresh code, XXXX-XXXX-XXXX, 60 random bits.
Result<std::string> NewCode();
// The 12 significant characters of a code as a user may type it (any case,
// spaces or hyphens, O for 0, I or L for 1); empty when it is not a code.
std::string Normalize(const std::string& text);
// Lower-case hex HMAC-SHA-256 keyed with the normalised code, binding the
// role ("client" or "server") and the fingerprints of the node that shows
// the code and the node that types it.
std::string Proof(const std::string& code, const std::string& role, const std::string& showFP,
                  const std::string& typeFP);
// Constant-time equality of two proofs.
bool ProofEqual(const std::string& a, const std::string& b);

// The code a node shows; at most one at a time.
class Codes {
 public:
  struct Issued {
    std::string code;
    TimePoint expires;
  };
  Result<Issued> Issue();
  // Whether a code is held and not expired, and its end.
  std::pair<bool, TimePoint> Active() const;
  // Checks a client proof from source; the code is used up and returned on
  // success.
  Result<std::string> Check(const std::string& source, const std::string& proof,
                            const std::string& showFP, const std::string& typeFP);

  // Gives back a code that Check used up, when the pairing it was used for
  // did not happen: valid again, unless another code was issued meanwhile
  // or it expired.
  void Restore(const std::string& code);

  // The clock; tests set another.
  void setClock(std::function<TimePoint()> now);

 private:
  TimePoint now() const;
  mutable std::mutex mu_;
  std::string code_;
  std::string used_;  // the last code Check used up
  TimePoint expires_{};
  int failures_ = 0;
  std::map<std::string, int> bySource_;
  std::function<TimePoint()> now_;
};

}  // namespace vc::pairing
