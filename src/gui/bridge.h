// The page's calls into the facade: each runs on its own task, off the GTK
// main thread (a call may wait up to the client's 90 s time-out and the
// window must stay responsive), and its reply is handed back on the main
// thread.
#pragma once

#include <glib.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/spawn.h"
#include "ui/app.h"

namespace vc::gui {

// The reply to one request {"method": NAME, "args": [...]} as JSON text:
// {"result": VALUE} or {"error": TEXT}. Only the facade's operations are
// callable; "Call" takes a method name and an argument list, as the
// facade's own Call does.
std::string answer(const ui::App& app, std::string_view request);

class Bridge {
 public:
  // Runs on the main thread with the reply text.
  using Done = std::function<void(const std::string& reply)>;

  explicit Bridge(const ui::App& app) : app_(app) {}
  // Waits for the calls still running (the caller has them cancelled);
  // their replies are dropped.
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Main thread only.
  void call(std::string request, Done done);

 private:
  static gboolean deliver(gpointer self);
  void finished(uint64_t id, std::string reply);

  const ui::App& app_;
  WaitGroup calls_;
  // The callers' completions stay on the main thread, so whatever they hold
  // (WebKit objects) is never touched by a task.
  std::map<uint64_t, Done> pending_;  // main thread only
  uint64_t nextID_ = 0;               // main thread only
  std::mutex mu_;
  std::vector<std::pair<uint64_t, std::string>> ready_;  // guarded by mu_
  guint source_ = 0;                                     // guarded by mu_
};

}  // namespace vc::gui
