#include "daemon/shares.h"

#include <cctype>
#include <vector>

#include "config/config.h"
#include "daemon/daemon.h"

namespace vc::daemon {

bool matchDevice(const std::string& raw, const wire::RemoteDevice& d) {
  size_t b = 0, e = raw.size();
  while (b < e && std::isspace(static_cast<unsigned char>(raw[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(raw[e - 1]))) --e;
  std::string spec = raw.substr(b, e - b);
  if (spec.empty()) return false;
  auto c1 = spec.find(':');
  if (c1 == std::string::npos) return spec == d.BusID;
  auto c2 = spec.find(':', c1 + 1);
  std::string vid = spec.substr(0, c1);
  std::string pid = spec.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
  if (!config::EqualFold(vid, d.VID) || !config::EqualFold(pid, d.PID)) return false;
  if (c2 == std::string::npos) return true;
  return spec.substr(c2 + 1) == d.Serial;
}

// Share management and device sessions are not part of this build yet.
Result<std::string> Daemon::Share(const std::string&, const std::vector<std::string>&) {
  return Error::make("sharing is not available in this version yet");
}

Error Daemon::Unshare(const std::string&) {
  return Error::make("sharing is not available in this version yet");
}

std::vector<Daemon::SessionInfo> Daemon::Sessions() const { return {}; }

std::string Daemon::SessionPeer(const std::string&) const { return {}; }

void Daemon::enforceSessions() {}

}  // namespace vc::daemon
