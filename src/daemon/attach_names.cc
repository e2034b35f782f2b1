/*
 * Reads the text that names a device, either a bus id or a colon-separated key, and builds the
 * labels and notes shown to the user about it. Validation, key comparison and stored devices all
 * rest on one splitter, which cuts a key without judging its parts. The notes for an attachment
 * come from asking the peer for its device list, choosing the device the spec matches, and
 * returning the first situation that explains a wait.
 */
#include "daemon/attach_names.h"

#include <optional>

#include "base/text.h"
#include "daemon/daemon.h"
#include "daemon/shares.h"
#include "usbip/usbip.h"

namespace vc::daemon {

namespace {

bool hex4(const std::string& s) {
  if (s.size() != 4) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

struct KeyParts {
  std::string vid, pid, serial;
  bool hasSerial = false;
};

// Fails only when there is no colon; the caller must check the hex parts. Only the first two
// colons separate, so "0403:6001:A5:0" keeps "A5:0" as its serial.
std::optional<KeyParts> splitKey(const std::string& key) {
  auto c1 = key.find(':');
  if (c1 == std::string::npos) return std::nullopt;
  auto c2 = key.find(':', c1 + 1);
  KeyParts k;
  k.vid = key.substr(0, c1);
  // For "0403:6001:A10K3" c1 is 4 and c2 is 9, so the length is 9 - 4 - 1 = 4, giving "6001".
  k.pid = key.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
  if (c2 != std::string::npos) {
    k.hasSerial = true;
    k.serial = key.substr(c2 + 1);
  }
  return k;
}

}  // namespace

bool validDeviceSpec(const std::string& raw) {
  std::string spec = trimSpace(raw);
  auto k = splitKey(spec);
  // A colon commits the spec to the key form: "1-2:1.0" is never tried as a bus id and fails
  // because "1-2" is not four hex digits.
  if (!k) return usbip::ValidBusID(spec);
  return hex4(k->vid) && hex4(k->pid);
}

std::string invalidSpecText(const std::string& spec, const std::string& peer) {
  return quote(spec) +
         " names no device: give a bus id such as 1-2, or a key vid:pid[:serial] such as "
         "04b8:0005 or 0403:6001:A10K3 ('velcord remote " +
         peer + "' lists both)";
}

bool sameKey(const std::string& a, const std::string& b) {
  auto x = splitKey(a), y = splitKey(b);
  if (!x || !y) return false;
  // Comparing hasSerial keeps "0403:6001" apart from "0403:6001:", whose serial is present but
  // empty.
  return config::EqualFold(x->vid, y->vid) && config::EqualFold(x->pid, y->pid) &&
         x->hasSerial == y->hasSerial && x->serial == y->serial;
}

std::string deviceLabel(const std::string& busid, const std::string& description,
                        const std::string& key) {
  std::string name = !description.empty() && !key.empty() ? description + " (" + key + ")"
                     : !description.empty()               ? description
                                                          : key;
  if (busid.empty()) return name;
  return name.empty() ? busid : busid + " " + name;
}

std::string deviceDescription(const wire::RemoteDevice& d) {
  return trimSpace(d.Manufacturer + " " + d.Product);
}

std::string deviceLabel(const wire::RemoteDevice& d) {
  if (!d.Present) return d.Key + " (not plugged in)";
  return deviceLabel(d.BusID, deviceDescription(d), d.Key);
}

wire::RemoteDevice storedDevice(const std::string& key, const std::string& busid) {
  wire::RemoteDevice d;
  d.BusID = busid;
  d.Key = key;
  d.Present = true;
  // A key without a colon leaves VID, PID and Serial as the struct initialises them; Key still
  // holds the full text.
  if (auto k = splitKey(key)) {
    d.VID = k->vid;
    d.PID = k->pid;
    d.Serial = k->serial;
  }
  return d;
}

std::string shellWord(const std::string& s) {
  for (char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == ':';
    if (!plain) return quote(s);
  }
  return s;
}

std::vector<std::string> Daemon::AttachNotes(const Context& ctx, const std::string& peer,
                                             const std::string& spec) {
  auto p = Store.Get().PeerByName(peer);
  if (!p) return {};
  const std::string& name = p->name;
  const std::string dropIt = "'velcord detach " + name + " " + shellWord(spec) + "' drops it.";
  const std::string waitsForFirst = "This attachment waits until that one is detached; " + dropIt;

  auto list = RemoteList(ctx, name);
  if (!list) {
    std::vector<std::string> notes = {"could not ask " + name + " what it shares now (" +
                                      list.error().text() + "); the attachment waits for it."};
    // What this node learnt of the peer's devices before still tells.
    std::string busid = spec.find(':') == std::string::npos ? spec : knownBusID(name, spec);
    // With no list to pass, the check gets a null pointer and relies on the bus id found above.
    if (std::string other = attachedBefore(name, spec, busid, nullptr); !other.empty())
      notes.push_back("this device is already attached from " + name + " as " + other + ". " +
                      waitsForFirst);
    return notes;
  }

  // The device the loop goes for: the first free one its device text names, else
  // the first one in use elsewhere.
  const wire::RemoteDevice* match = nullptr;
  // The first match is only a fallback. If two devices match and the first is in use by another
  // node, the second replaces it when free. A device in serial mode counts as free even then.
  for (const auto& d : *list) {
    if (!d.Present || !matchDevice(spec, d)) continue;
    if (!match) match = &d;
    if (d.InUseBy != "another node" || d.Mode == "serial") {
      match = &d;
      break;
    }
  }
  if (!match) {
    for (const auto& d : *list) {
      // A share of a device that is not plugged in names it as it was shared.
      if (!d.Present && (d.Key == spec || sameKey(d.Key, spec)))
        return {name + " shares " + spec +
                " with this node, but it is not plugged in now. The attachment waits for it; " +
                dropIt};
    }
    if (list->empty())
      return {name + " shares no device with this node now. The attachment waits for " + spec +
              "; " + dropIt};
    std::string shared;
    for (const auto& d : *list) shared += (shared.empty() ? "" : ", ") + deviceLabel(d);
    return {name + " shares no device matching " + spec + " with this node now; it shares: " +
            shared + ". The attachment waits for it; " + dropIt};
  }
  // match points into list, so list must outlive its use here. This test comes before the in-use
  // one, so an existing attachment is the reason reported.
  if (std::string other = attachedBefore(name, spec, match->BusID, &*list); !other.empty())
    return {"this device is already attached from " + name + " as " + other + ": " +
            deviceLabel(*match) + ". " + waitsForFirst};
  // The loop stops at a free device, so this holds only when every present match is taken.
  if (match->InUseBy == "another node" && match->Mode != "serial")
    return {name + "'s " + deviceLabel(*match) +
            " is in use by another node now; the attachment waits until it is free."};
  return {};
}

}  // namespace vc::daemon
