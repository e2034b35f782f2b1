// In-memory device backends, a service manager and a recorded wait for tests of attachment
// loops and reverse links between real nodes.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "backend/backend.h"
#include "backend/windows.h"
#include "base/spawn.h"
#include "config/config.h"
#include "test_util.h"
#include "usbip/usbip.h"

namespace vc::testing {

using namespace std::chrono_literals;

// A service manager that finds every service running, for the usbipd-win
// backend where no usbipd service is installed.
class RunningServices : public backend::ServiceManager {
 public:
  bool running(const std::string&) override { return true; }
};

// Share side: exports hold the tunnel until it ends or is cancelled.
class HoldingHost : public backend::HostBackend {
 public:
  // Devices 1-2 (0403:6001), 1-3 (0403:6002) and so on.
  explicit HoldingHost(int count = 1) {
    for (int i = 0; i < count; ++i) {
      backend::HostDevice d;
      d.Remote.BusID = "1-" + std::to_string(2 + i);
      d.Remote.VID = "0403";
      d.Remote.PID = "600" + std::to_string(1 + i);
      d.Remote.Key = "0403:" + d.Remote.PID;
      d.Remote.Present = true;
      d.Dev.BusID = d.Remote.BusID;
      devs.push_back(d);
    }
  }
  Result<std::vector<backend::HostDevice>> Devices() override { return devs; }
  Error Prepare(const std::string&) override { return {}; }
  Error Release(const std::string&) override { return {}; }
  Error Export(const Context& ctx, ConnPtr conn, const std::string&) override {
    ++exports;
    AfterCancel stop = ctx.afterCancel([c = conn.get()] { c->close(); });
    char buf[256];
    while (!conn->read(buf, sizeof buf).err) {
    }
    stop.stop();
    conn->close();
    return {};
  }
  std::vector<backend::HostDevice> devs;
  std::atomic<int> exports{0};
};

// A live attachment that ends when its tunnel does.
class FakeAttached : public backend::Attached {
 public:
  // onDetach stands for the detach command: run once, its error returned.
  FakeAttached(ConnPtr conn, std::string where, std::function<Error()> onDetach = {})
      : conn_(std::move(conn)), where_(std::move(where)), onDetach_(std::move(onDetach)) {
    reader_ = Task([this] {
      char buf[256];
      IoResult r;
      while (!(r = conn_->read(buf, sizeof buf)).err) {
      }
      {
        std::lock_guard lk(mu_);
        if (!detached_) err_ = r.err;
      }
      done_.cancel();
    });
  }
  ~FakeAttached() override { Detach(); }
  std::string Where() override { return where_; }
  Context Done() override { return done_; }
  Error Err() override {
    std::lock_guard lk(mu_);
    return err_;
  }
  Error Detach() override {
    {
      std::lock_guard lk(mu_);
      if (detached_) return {};
      detached_ = true;
    }
    Error e = onDetach_ ? onDetach_() : Error{};
    conn_->close();
    reader_.join();
    return e;
  }

 private:
  ConnPtr conn_;
  std::string where_;
  std::function<Error()> onDetach_;
  Context done_ = Context::background().child();
  std::mutex mu_;
  bool detached_ = false;
  Error err_;
  Task reader_;
};

// Attach side: imports through the tunnel and counts what it did.
class FakeClient : public backend::ClientBackend, public backend::Availability {
 public:
  Result<std::unique_ptr<backend::Attached>> Attach(const Context& ctx, ConnPtr conn,
                                                    const std::string& busid) override {
    // Held, an attach stays in progress (as a slow attach command would).
    while (hold.load())
      if (ctx.waitFor(std::chrono::milliseconds(5))) break;
    if (Error e = usbip::WriteReqImport(*conn, busid)) {
      conn->close();
      return e;
    }
    ++attaches;
    return std::unique_ptr<backend::Attached>(std::make_unique<FakeAttached>(
        std::move(conn), "port " + std::to_string(attaches), [this] { return detach(); }));
  }
  std::string Missing() override { return missing ? "the attach driver is not installed" : ""; }
  backend::Availability* availability() override { return this; }
  std::atomic<bool> missing{false};
  std::atomic<bool> hold{false};
  std::atomic<bool> failDetach{false};
  // With n > 0 each detach waits (bounded) until n detaches are under way:
  // detaches run one after the other never meet, and say so in detachedAlone.
  std::atomic<int> detachTogether{0};
  std::atomic<int> detaching{0};
  std::atomic<bool> detachedAlone{false};
  std::atomic<int> attaches{0};

 private:
  Error detach() {
    if (int n = detachTogether.load()) {
      ++detaching;
      if (!waitUntil([&] { return detaching.load() >= n; })) detachedAlone = true;
    }
    return failDetach ? Error::make("usbip: exit status 1") : Error{};
  }
};

// Records every wait of the attachment loops; waits a short real time so a
// failing loop does not spin, or until the node stops once `hold` waits
// have been seen.
struct WaitLog {
  std::mutex mu;
  std::vector<Duration> waits;
  size_t hold = SIZE_MAX;
  std::function<bool(const Context&, Duration)> fn() {
    return [this](const Context& ctx, Duration d) {
      size_t n;
      {
        std::lock_guard lk(mu);
        waits.push_back(d);
        n = waits.size();
      }
      if (n >= hold) return ctx.wait();
      return ctx.waitFor(20ms);
    };
  }
  std::vector<int> seconds() {
    std::lock_guard lk(mu);
    std::vector<int> s;
    for (auto d : waits)
      s.push_back(int(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
    return s;
  }
};

// A node configuration that shares bus id 1-2.
inline void shares12(config::Config& c) {
  c.shares.push_back({"1-2", {}});
}

}  // namespace vc::testing
