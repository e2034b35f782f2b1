// What the tabs' lists hold and in what order.
#include <algorithm>

#include "config/config.h"
#include "tui/layout.h"
#include "tui/model.h"
#include "view/view.h"

namespace vc::tui {

// Lists in the order people count, so that node2 comes before node10.
void sortRows(Model& m) {
  auto& s = m.status;
  // Stable sorts let rows that compare equal keep the order they came in.
  std::stable_sort(s.Peers.begin(), s.Peers.end(),
                   [](const auto& a, const auto& b) { return naturalLess(a.name, b.name); });
  std::stable_sort(s.Attachments.begin(), s.Attachments.end(), [](const auto& a, const auto& b) {
    // Testing both directions treats peers that neither precede the other as the same peer, so
    // their rows go on to be ordered by name.
    if (naturalLess(a.Peer, b.Peer) || naturalLess(b.Peer, a.Peer))
      return naturalLess(a.Peer, b.Peer);
    return naturalLess(view::AttachmentName(a), view::AttachmentName(b));
  });
  std::stable_sort(s.Sessions.begin(), s.Sessions.end(), [](const auto& a, const auto& b) {
    if (a.BusID != b.BusID) return naturalLess(a.BusID, b.BusID);
    return naturalLess(a.Peer, b.Peer);
  });
  std::stable_sort(m.local.begin(), m.local.end(), [](const auto& a, const auto& b) {
    return naturalLess(a.Dev.BusID, b.Dev.BusID);
  });
}

// The key decides between devices with the same bus id, such as several with none.
void sortRemote(std::vector<wire::RemoteDevice>& devs) {
  std::stable_sort(devs.begin(), devs.end(), [](const auto& a, const auto& b) {
    if (a.BusID != b.BusID) return naturalLess(a.BusID, b.BusID);
    return naturalLess(a.Key, b.Key);
  });
}

// Tab 0 has no selectable rows and counts 0. selectedAttachment checks its cursor against this
// count before indexing.
int rows(const Model& m, int tab) {
  switch (tab) {
    case 1:
      return static_cast<int>(m.local.size());
    case 2:
      return static_cast<int>(m.status.Peers.size());
    case 3:
      return static_cast<int>(m.status.Attachments.size());
    default:
      return 0;
  }
}

// An empty InUseBy matches nothing, even while the node's own name is still empty.
bool usedByThisNode(const Model& m, const wire::RemoteDevice& d) {
  // The peer calls the node that asks "you"; an older one may use its name.
  return d.InUse && (d.InUseBy == "you" ||
                     (!d.InUseBy.empty() && config::EqualFold(d.InUseBy, m.status.Name)));
}

// The result points into m.status.Attachments, so it is valid only until that list changes. d must
// come from the list of m.remPeer.
const api::AttachmentStatus* heldHere(const Model& m, const wire::RemoteDevice& d) {
  for (const auto& a : m.status.Attachments) {
    if (!config::EqualFold(a.Peer, m.remPeer)) continue;
    if (!a.Key.empty() && !d.Key.empty() && config::EqualFold(a.Key, d.Key)) return &a;
    if (!a.BusID.empty() && a.BusID == d.BusID) return &a;
    // Not resolved yet: the typed device text itself names the device.
    if (!d.BusID.empty() && a.Device == d.BusID) return &a;
    if (!d.Key.empty() && config::EqualFold(a.Device, d.Key)) return &a;
    // Device "0403:6001" matches key "0403:6001:DEMO42" because key[9] is ':'; "0403:600" does
    // not, as key[8] is '1'. The size test keeps that index in range.
    bool vidPid = !d.Key.empty() && a.Device.size() < d.Key.size() &&
                  config::EqualFold(a.Device, d.Key.substr(0, a.Device.size())) &&
                  d.Key[a.Device.size()] == ':';
    // Two devices of one model share this prefix, so the peer must also report this one as used by
    // this node.
    if (vidPid && usedByThisNode(m, d)) return &a;
  }
  return nullptr;
}

// An inbound link with Waiting at 0 does not count.
bool connectsIn(const Model& m, const std::string& peer) {
  for (const auto& l : m.status.Links)
    if (l.Direction == "in" && config::EqualFold(l.Peer, peer) && l.Waiting > 0) return true;
  return false;
}

}  // namespace vc::tui
