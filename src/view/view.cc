/*
 * Words status records, devices, peers and links for display, and reads and prints the times they
 * carry. The functions keep no state and can be called in any order. Names and bus ids that come
 * from a device or peer pass through visible() before they are joined into a line, and the
 * attachment and session texts share DeviceName, so a device reads the same in both.
 */
#include "view/view.h"

#include <cctype>
#include <cstdio>

#include "base/conn.h"
#include "base/text.h"

namespace vc::view {

std::string PairHostText(const std::string& listen) {
  auto hp = splitHostPort(listen);
  if (listen.empty() || !hp || hp->port == "3241") return "<this-host>";
  return "<this-host>:" + hp->port;
}

std::string clockText(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // The offset is looked up for t itself, not for the present moment. Flooring to days keeps secs
  // within 0 to 86399, before 1970 too; 50531 prints as 14:02:11.
  auto local = floor<seconds>(t) + localOffset(t);
  int secs = static_cast<int>((local - floor<days>(local)).count());
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", secs / 3600, secs / 60 % 60, secs % 60);
  return buf;
}

std::optional<std::chrono::system_clock::time_point> parseTime(const std::string& s) {
  int y, mo, d, h, mi, sec;
  // The date and time take 19 characters and a zone must follow, so anything under 20 cannot be
  // valid. This also keeps index 19 below in range.
  if (s.size() < 20 ||
      std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &sec) != 6)
    return std::nullopt;
  size_t i = 19;
  long long nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      // Digits past the ninth are skipped, not rounded. Shorter fractions are padded with zeros
      // afterwards: ".5" becomes 5, then 500000000.
      if (digits < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    while (digits++ < 9) nanos *= 10;
  }
  long offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i + 6 <= s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (std::sscanf(s.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2) return std::nullopt;
    // The offset is how far local time is ahead of UTC, so it is subtracted below: 05:15:02+01:00
    // is 04:15:02 UTC.
    offset = (oh * 3600L + om * 60L) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Trailing text after the zone makes the whole time unreadable.
  if (i != s.size()) return std::nullopt;
  using namespace std::chrono;
  // Fields out of range carry over, as timegm has them.
  int m0 = mo - 1;
  // The negative case needs its own rounding because division truncates toward zero. Month 13
  // becomes January of the next year; month 0 gives m0 = -1, yy = y - 1, and then m0 = 11,
  // December of the year before.
  int yy = y + (m0 >= 0 ? m0 / 12 : (m0 - 11) / 12);
  m0 -= (yy - y) * 12;
  // Counting days from the first of the month lets a day beyond its end run into the next one.
  sys_seconds utc = sys_days(year(yy) / month(static_cast<unsigned>(m0 + 1)) / 1) + days(d - 1) +
                    hours(h) + minutes(mi) + seconds(sec) - seconds(offset);
  return system_clock::time_point(utc) + duration_cast<system_clock::duration>(nanoseconds(nanos));
}

std::string AcceptText(bool pairedOnly,
                       std::optional<std::chrono::system_clock::time_point> pairingUntil) {
  std::string s = pairedOnly ? "paired machines only"
                             : "any machine (unpaired ones are refused after connecting)";
  // An open pairing window is shown under either policy and replaces the hint about how new
  // machines get in.
  if (pairingUntil) {
    s += "; pairing open until " + clockText(*pairingUntil);
  } else if (pairedOnly) {
    s += "; new machines while a pairing code is shown";
  }
  return s;
}

std::string deviceText(const wire::RemoteDevice& d) {
  // A device's own strings: any bytes it likes, shown on terminals.
  std::string s = visible(trimSpace(d.Manufacturer + " " + d.Product));
  return s.empty() ? "-" : s;
}

std::string DeviceName(const std::string& description, const std::string& key,
                       const std::string& fallback) {
  // Both come from the device or the peer.
  std::string d = visible(trimSpace(description)), k = visible(key);
  if (!d.empty() && !k.empty()) return d + " (" + k + ")";
  if (!d.empty()) return d;
  if (!k.empty()) return k;
  return visible(fallback);
}

std::string AttachmentName(const api::AttachmentStatus& a) {
  return DeviceName(a.Description, a.Key, a.Device) + " from " + visible(a.Peer);
}

std::string SessionName(const api::SessionStatus& x) {
  // The empty fallback makes an empty name mean that neither description nor key is known, which
  // leaves the bus id alone.
  std::string name = DeviceName(x.Description, x.Key, "");
  return name.empty() ? visible(x.BusID) : visible(x.BusID) + " " + name;
}

std::string stateText(const wire::RemoteDevice& d) {
  if (!d.Present) return "unplugged";
  if (!d.InUse) return "free";
  return d.InUseBy.empty() ? "in use" : "in use (by " + visible(d.InUseBy) + ")";
}

std::vector<bool> Repeated(const std::vector<mdns::Node>& nodes) {
  std::vector<bool> out(nodes.size(), false);
  for (size_t i = 0; i < nodes.size(); ++i) {
    for (size_t j = i + 1; j < nodes.size(); ++j) {
      // Two nodes without a key do not count as sharing one. A match marks both nodes, so the
      // result does not depend on which was found first.
      bool sameKey = !nodes[i].FP.empty() && nodes[i].FP == nodes[j].FP;
      if (sameKey || config::EqualFold(nodes[i].Name, nodes[j].Name)) out[i] = out[j] = true;
    }
  }
  return out;
}

std::vector<std::string> SplitNames(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string piece = trimSpace(
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    // Order and duplicates are kept: "a,a" gives two entries.
    if (!piece.empty()) out.push_back(piece);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string LinkText(const config::Peer& peer, const std::vector<api::LinkStatus>& links) {
  std::vector<std::string> parts;
  bool sawOut = false;
  for (const auto& l : links) {
    // Links are matched to the peer by name, ignoring case.
    if (!config::EqualFold(l.Peer, peer.name)) continue;
    std::string label;
    if (l.Direction == "out") {
      label = "reverse out (connects to it)";
      sawOut = true;
    } else {
      label = "reverse in (it connects here)";
    }
    // A waiting connection outranks an error text that is still recorded.
    if (l.Waiting > 0)
      label += ": connected";
    else if (!l.LastError.empty())
      label += ": " + l.LastError;
    else
      label += ": connecting";
    parts.push_back(label);
  }
  // The peer is configured for a reverse link, but no outgoing one is in the status yet.
  if (peer.reverse && !sawOut) parts.push_back("reverse out (connects to it): starting");
  std::string s;
  for (size_t i = 0; i < parts.size(); ++i) s += (i ? "; " : "") + parts[i];
  return s;
}

std::string speedText(uint32_t code) {
  switch (code) {
    case 1:
      return "1.5M";
    case 2:
      return "12M";
    case 3:
      return "480M";
    case 5:
      return "5G";
    case 6:
      return "10G+";
    default:
      return "-";
  }
}

}  // namespace vc::view
