// Many idle sockets watched by one task: which of them the other side has
// closed (or sent something on), without a thread per socket.
#pragma once

#include <vector>

#include "base/conn.h"
#include "base/error.h"

namespace vc {

class HangupSet {
 public:
  // Fails when the wake-up cannot be made.
  static Result<std::unique_ptr<HangupSet>> make();
  ~HangupSet();
  HangupSet(const HangupSet&) = delete;
  HangupSet& operator=(const HangupSet&) = delete;

  // Waits until one of socks is readable (data, end of stream or an error)
  // or wake() is called; gives the indices of the readable ones (empty
  // after a wake-up). The sockets must stay open during the wait.
  std::vector<size_t> wait(const std::vector<NativeSocket>& socks);
  // Ends a waiting or the next wait; safe from any thread.
  void wake();

 private:
  HangupSet() = default;
  NativeSocket wake_ = kNoSocket;
};

// Whether s has something to read now (for an idle socket: its peer hung
// up).
bool readableNow(NativeSocket s);

}  // namespace vc
