// Attaching on Linux through the kernel's vhci-hcd driver: the node makes
// the USB/IP import through the tunnel itself, then hands one end of a
// loopback TCP pair to a free vhci port and pumps the other end.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "backend/kernel.h"

namespace vc::backend {

// One line of vhci_hcd.0's status files.
// vhci-hcd's state of a port with a device on it (4 is free).
inline constexpr int kPortUsed = 6;

struct VhciPort {
  std::string hub;  // "hs" or "ss"
  int port = 0;     // global across controllers
  int state = 0;    // 4: free
};

// Every port of every controller ("status", "status.1", ...).
Result<std::vector<VhciPort>> ReadVhciPorts(const std::string& root);
// The free ports that suit a USB/IP speed code, in order.
std::vector<int> FreePorts(const std::vector<VhciPort>& ports, uint32_t speed);

class LinuxClient : public ClientBackend, public Availability {
 public:
  LinuxClient(std::string root, std::shared_ptr<Kernel> kernel)
      : root_(std::move(root)), kernel_(std::move(kernel)) {}

  Result<std::unique_ptr<Attached>> Attach(const Context& ctx, ConnPtr conn,
                                           const std::string& busid) override;
  std::string Missing() override;
  Availability* availability() override { return this; }

  // Where the vhci ports handed to the kernel are recorded (a file of the
  // state directory); before the first attachment.
  void keepHandoffs(const std::string& path) { record_ = std::make_shared<HandoffRecord>(path); }
  // Detaches the ports that a previous run of this node recorded and left
  // in use (in kernel TLS an attachment outlives the process), and only
  // those; the number detached. The peer's next import finds the device
  // free again.
  int GiveBackPorts();

  // The live attachment at where (its Where()) in kernel TLS, or null.
  std::shared_ptr<KernelLink> kernelLink(const std::string& where);

 private:
  // Gives fd to a free vhci port that suits dev; the port.
  Result<int> attachPort(int fd, const usbip::Device& dev, const std::string& busid);

  std::string root_;
  std::shared_ptr<Kernel> kernel_;
  // One port choice at a time on this node; never held across the tunnel.
  std::mutex portMu_;
  std::mutex linksMu_;
  std::map<std::string, std::weak_ptr<KernelLink>> links_;
  std::shared_ptr<HandoffRecord> record_ = std::make_shared<HandoffRecord>("");
};

// The platform's attach backend: sysfs at root, the real kernel.
// handoffs: the file that records vhci ports handed to the kernel ("": none).
std::unique_ptr<ClientBackend> NewLinuxClient(const std::string& root = "/sys",
                                              const std::string& handoffs = "");

}  // namespace vc::backend
