// Sharing on Linux through the kernel's usbip-host driver, driven through
// sysfs. The node answers the peer's import itself and hands one end of a
// loopback TCP pair to the kernel; no usbipd runs and nothing listens.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "backend/kernel.h"

namespace vc::backend {

inline constexpr const char* kUsbipHost = "usbip-host";

// USB/IP speed code for the text of a device's "speed" attribute; 0 when
// unknown.
uint32_t SpeedCode(const std::string& sysfsSpeed);
// A device class in words, empty for 00 (the interfaces say).
std::string ClassText(uint8_t cls);

// One device as sysfs describes it. ErrNoDevice when busid is not there.
Result<HostDevice> ReadDevice(const std::string& root, const std::string& busid);

class LinuxHost : public HostBackend, public Availability {
 public:
  LinuxHost(std::string root, std::shared_ptr<Kernel> kernel)
      : root_(std::move(root)), kernel_(std::move(kernel)) {}

  // Devices that can be shared: hubs and root hubs are left out.
  Result<std::vector<HostDevice>> Devices() override;
  Error Prepare(const std::string& busid) override;
  Error Release(const std::string& busid) override;
  Error Export(const Context& ctx, ConnPtr conn, const std::string& busid) override;

  std::string Missing() override;
  Availability* availability() override { return this; }
  ReleaseOnStop* releaseOnStop() override { return &release_; }

  // How long an export waits for usbip-host to finish with the previous
  // one (tests shorten it).
  void setExportWait(Duration d) { exportWait_ = d; }

  // Where the exports handed to the kernel are recorded (a file of the
  // state directory); before the first export.
  void keepHandoffs(const std::string& path) { record_ = std::make_shared<HandoffRecord>(path); }
  // Ends the exports that a previous run of this node recorded and left to
  // the kernel (in kernel TLS an export outlives the process), and only
  // those; the number ended.
  int GiveBackExports();

  // The live export of busid in kernel TLS, or null.
  std::shared_ptr<KernelLink> kernelLink(const std::string& busid);

 private:
  bool matchListed(const std::string& busid);
  // The tunnel itself goes to usbip-host (kernel TLS).
  Error exportKernel(const Context& ctx, Conn& conn, const std::string& busid,
                     const usbip::Device& dev);

  // Its own object: the capability's one method shares its name with the
  // backend's accessor.
  struct Always : ReleaseOnStop {
    bool releaseOnStop() override { return true; }
  };

  std::string root_;
  std::shared_ptr<Kernel> kernel_;
  Always release_;
  // usbip-host reports a closed export as in use until it has reset the
  // device, a few hundred milliseconds on a real kernel; a peer that
  // reconnects at once must not be refused for that.
  Duration exportWait_ = std::chrono::seconds(5);
  std::mutex linksMu_;
  std::map<std::string, std::weak_ptr<KernelLink>> links_;
  std::shared_ptr<HandoffRecord> record_ = std::make_shared<HandoffRecord>("");
};

// The platform's share backend: sysfs at root, the real kernel.
// handoffs: the file that records exports handed to the kernel ("": none).
std::unique_ptr<HostBackend> NewLinuxHost(const std::string& root = "/sys",
                                          const std::string& handoffs = "");

}  // namespace vc::backend
