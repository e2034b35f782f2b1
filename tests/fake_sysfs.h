// A sysfs tree in a temporary folder, laid out as the kernel's USB core,
// usbip-host and vhci-hcd lay theirs out, and kernel stand-ins that keep
// or serve the sockets that the Linux backends hand over.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "backend/kernel.h"
#include "base/conn.h"
#include "base/spawn.h"
#include "sim.h"
#include "test_util.h"

namespace vc::testing {

struct FakeUsbDevice {
  std::string busid;
  std::string parent;  // the hub's bus id; empty below the root hub
  std::map<std::string, std::string> attrs;
  std::string driver = "usb";
  // "C.N" -> bInterfaceClass, bInterfaceSubClass, bInterfaceProtocol
  std::map<std::string, std::vector<std::string>> interfaces;
};

class FakeSysfs {
 public:
  explicit FakeSysfs(std::string root) : root_(std::move(root)) {
    mk("bus/usb/devices");
    mk("bus/usb/drivers/usb");
    touch("bus/usb/drivers/usb/unbind");
    touch("bus/usb/drivers/usb/bind");
    touch("bus/usb/drivers_probe");
  }
  const std::string& root() const { return root_; }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }
  std::string read(const std::string& rel) const { return readText(path(rel)); }
  void write(const std::string& rel, const std::string& text) const { writeText(path(rel), text); }
  void touch(const std::string& rel) const { write(rel, ""); }
  void mk(const std::string& rel) const { std::filesystem::create_directories(path(rel)); }

  void addDriver(const std::string& name) const {
    mk("bus/usb/drivers/" + name);
    touch("bus/usb/drivers/" + name + "/bind");
    touch("bus/usb/drivers/" + name + "/unbind");
  }
  void addUsbipHost(bool rebind = true) const {
    addDriver("usbip-host");
    touch("bus/usb/drivers/usbip-host/match_busid");
    if (rebind) touch("bus/usb/drivers/usbip-host/rebind");
  }

  static std::string hcDir(int bus) {
    return "devices/pci0000:00/0000:00:14." + std::to_string(bus);
  }
  void addRootHub(int bus) const {
    std::string rel = hcDir(bus) + "/usb" + std::to_string(bus);
    mk(rel);
    write(rel + "/idVendor", "1d6b\n");
    write(rel + "/idProduct", "0002\n");
    write(rel + "/bDeviceClass", "09\n");
    link(rel, "usb" + std::to_string(bus));
  }
  // The folder of a device, below its hub's folder as in sysfs.
  std::string devDir(const FakeUsbDevice& d) const {
    std::string bus = d.busid.substr(0, d.busid.find('-'));
    std::string base = hcDir(std::stoi(bus)) + "/usb" + bus;
    if (!d.parent.empty()) base = dirs_.at(d.parent);
    return base + "/" + d.busid;
  }
  void addDevice(const FakeUsbDevice& d) {
    std::string rel = devDir(d);
    dirs_[d.busid] = rel;
    mk(rel);
    for (const auto& [k, v] : d.attrs) write(rel + "/" + k, v + "\n");
    if (!d.driver.empty()) {
      if (!std::filesystem::exists(path("bus/usb/drivers/" + d.driver))) addDriver(d.driver);
      std::filesystem::create_directory_symlink(path("bus/usb/drivers/" + d.driver),
                                                path(rel + "/driver"));
    }
    for (const auto& [n, cls] : d.interfaces) {
      std::string name = d.busid + ":" + n;
      std::string irel = rel + "/" + name;
      mk(irel);
      write(irel + "/bInterfaceClass", cls.at(0) + "\n");
      write(irel + "/bInterfaceSubClass", cls.at(1) + "\n");
      write(irel + "/bInterfaceProtocol", cls.at(2) + "\n");
      link(irel, name);
    }
    link(rel, d.busid);
  }
  void removeDevice(const std::string& busid) {
    std::filesystem::remove_all(path(dirs_.at(busid)));
    for (const auto& e : std::filesystem::directory_iterator(path("bus/usb/devices"))) {
      std::string n = e.path().filename();
      if (n == busid || n.rfind(busid + ":", 0) == 0) std::filesystem::remove(e.path());
    }
  }
  // Controllers of 2 * ports ports each (hs first, then ss), numbered
  // globally; used holds the ports in use.
  void addVhci(int controllers, int ports, const std::set<int>& used = {}) const {
    std::string dir = "devices/platform/vhci_hcd.0";
    mk(dir);
    touch(dir + "/attach");
    touch(dir + "/detach");
    for (int c = 0; c < controllers; c++) {
      std::string s = "hub port sta spd dev      sockfd local_busid\n";
      for (int i = 0; i < 2 * ports; i++) {
        int port = c * 2 * ports + i;
        bool u = used.count(port) > 0;
        s += strprintf("%s  %04d %03d %03d %08x %06d %s\n", i < ports ? "hs" : "ss", port,
                       u ? 6 : 4, u ? 3 : 0, u ? 0x10002 : 0, u ? 3 : 0, u ? "3-1" : "0-0");
      }
      write(dir + (c == 0 ? "/status" : "/status." + std::to_string(c)), s);
    }
  }

 private:
  void link(const std::string& rel, const std::string& name) const {
    std::filesystem::create_directory_symlink(path(rel), path("bus/usb/devices/" + name));
  }

  std::string root_;
  std::map<std::string, std::string> dirs_;
};

// What the real kernel does with a socket it is given, as far as the tests
// need: it keeps its own reference, it writes the same sysfs files, and on
// detach it drops the socket. Ports in busy refuse the attach as taken.
class KeepingKernel : public backend::SysfsKernel {
 public:
  explicit KeepingKernel(const std::string& root) : SysfsKernel(root) {}
  ~KeepingKernel() override {
    for (auto& [p, fd] : held_) ::close(fd);
  }
  std::set<int> busy;
  std::vector<int> tried;

  Error exportSocket(const std::string& busid, int fd) override {
    if (Error e = SysfsKernel::exportSocket(busid, fd)) return e;
    std::lock_guard lk(mu_);
    held_[-1 - static_cast<int>(held_.size())] = ::dup(fd);
    return {};
  }

  Error attach(int port, int fd, uint32_t devid, uint32_t speed) override {
    std::lock_guard lk(mu_);
    tried.push_back(port);
    if (busy.count(port)) return Error::withCause("port busy", backend::ErrPortBusy);
    if (Error e = SysfsKernel::attach(port, fd, devid, speed)) return e;
    held_[port] = ::dup(fd);
    return {};
  }
  Error detach(int port) override {
    std::lock_guard lk(mu_);
    if (Error e = SysfsKernel::detach(port)) return e;
    auto it = held_.find(port);
    if (it != held_.end()) {
      ::close(it->second);
      held_.erase(it);
    }
    return {};
  }

 private:
  std::mutex mu_;
  std::map<int, int> held_;
};

// Hands the share side's socket to a simulated device (as usbip-host
// would serve the real one) and the attach side's socket to whoever drives
// the imported device (as vhci-hcd would).
class SimKernel : public backend::SysfsKernel {
 public:
  SimKernel(const std::string& root, sim::VirtualDevice dev)
      : SysfsKernel(root), dev_(std::move(dev)) {}
  ~SimKernel() override { wg_.wait(); }

  Error exportSocket(const std::string& busid, int fd) override {
    if (Error e = SysfsKernel::exportSocket(busid, fd)) return e;
    auto made = SocketConn::make(::dup(fd));
    if (!made) return made.error();
    std::shared_ptr<SocketConn> c = std::move(*made);
    wg_.spawn([this, c] {
      Error e = sim::ServeDevice(*c, dev_);
      std::lock_guard lk(mu_);
      served_ = true;
      serveErr_ = e;
    });
    return {};
  }
  Error attach(int port, int fd, uint32_t devid, uint32_t speed) override {
    if (Error e = SysfsKernel::attach(port, fd, devid, speed)) return e;
    std::lock_guard lk(mu_);
    auto made = SocketConn::make(::dup(fd));
    if (!made) return made.error();
    imported_ = std::move(*made);
    devid_ = devid;
    return {};
  }
  Error detach(int port) override {
    if (Error e = SysfsKernel::detach(port)) return e;
    std::lock_guard lk(mu_);
    if (imported_) imported_->close();
    return {};
  }

  // The attach side's socket, as the importing driver sees it.
  Conn* imported() {
    std::lock_guard lk(mu_);
    return imported_.get();
  }
  uint32_t devid() {
    std::lock_guard lk(mu_);
    return devid_;
  }
  // Whether the simulated device has ended, and why.
  bool served(Error* why) {
    std::lock_guard lk(mu_);
    if (served_ && why) *why = serveErr_;
    return served_;
  }

 private:
  sim::VirtualDevice dev_;
  WaitGroup wg_;
  std::mutex mu_;
  std::unique_ptr<SocketConn> imported_;
  uint32_t devid_ = 0;
  bool served_ = false;
  Error serveErr_;
};

}  // namespace vc::testing
