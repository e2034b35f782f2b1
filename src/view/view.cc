#include "view/view.h"

#include <cctype>
#include <cstdio>
#include <ctime>

#include "base/conn.h"
#include "base/text.h"

namespace vc::view {

std::string PairHostText(const std::string& listen) {
  auto hp = splitHostPort(listen);
  if (listen.empty() || !hp || hp->port == "3241") return "<this-host>";
  return "<this-host>:" + hp->port;
}

std::string clockText(std::chrono::system_clock::time_point t) {
  time_t tt = std::chrono::system_clock::to_time_t(t);
  struct tm lt;
  localtime_r(&tt, &lt);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", lt.tm_hour, lt.tm_min, lt.tm_sec);
  return buf;
}

std::optional<std::chrono::system_clock::time_point> parseTime(const std::string& s) {
  int y, mo, d, h, mi, sec;
  if (s.size() < 20 ||
      std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &sec) != 6)
    return std::nullopt;
  size_t i = 19;
  long long nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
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
    offset = (oh * 3600L + om * 60L) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // Out-of-range fields carry over as timegm's do (month 13 is January of
  // the next year, day 0 the last of the month before).
  using namespace std::chrono;
  sys_days day = sys_days((year_month(year(y), January) + months(mo - 1)) / 1) + days(d - 1);
  return time_point_cast<system_clock::duration>(day + hours(h) + minutes(mi) + seconds(sec) -
                                                 seconds(offset) + nanoseconds(nanos));
}

std::string AcceptText(bool pairedOnly,
                       std::optional<std::chrono::system_clock::time_point> pairingUntil) {
  std::string s = pairedOnly ? "paired machines only"
                             : "any machine (unpaired ones are refused after connecting)";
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

std::vector<std::string> SplitNames(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string piece = trimSpace(
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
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
    if (!config::EqualFold(l.Peer, peer.name)) continue;
    std::string label;
    if (l.Direction == "out") {
      label = "reverse out (connects to it)";
      sawOut = true;
    } else {
      label = "reverse in (it connects here)";
    }
    if (l.Waiting > 0)
      label += ": connected";
    else if (!l.LastError.empty())
      label += ": " + l.LastError;
    else
      label += ": connecting";
    parts.push_back(label);
  }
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
