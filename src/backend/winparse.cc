/*
 * Turns text printed by the Windows USB/IP tools into device rows, a GUID map and a port number.
 * Both state parsers share decodeState, which fails as a whole on a wrongly typed value; they then
 * leave out the entries they can't use, so bad JSON is an error but an unsuitable device is merely
 * absent. The id checks and the port scan work on plain strings and answer false or 0 instead of
 * an error.
 */
#include "backend/winparse.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <string_view>

#include "base/json.h"
#include "base/text.h"

namespace vc::backend {

namespace {

using json::Json;

struct StateEntry {
  std::string busid, client, description, instance, guid;
  // True for a key that is there and not null, so PersistedGuid "" sets hasGuid while guid stays
  // empty.
  bool hasBusID = false, hasClient = false, hasGuid = false;
};

Error stateError(const Error& e) {
  return Error::wrap("usbipd state", e);
}

Error field(const Json& obj, const char* key, std::string& out, bool& present) {
  auto it = obj.find(key);
  present = it != obj.end() && !it->is_null();
  return json::getString(obj, key, out);
}

Result<std::vector<StateEntry>> decodeState(const std::string& output) {
  auto doc = json::decodeFirst(output);
  if (!doc) return stateError(doc.error());
  std::vector<StateEntry> out;
  if (doc->is_null()) return out;
  if (!doc->is_object())
    return stateError(Error::make("json: cannot unmarshal " + std::string(doc->type_name()) +
                                  " into the state document"));
  auto devs = doc->find("Devices");
  if (devs == doc->end() || devs->is_null()) return out;
  if (!devs->is_array())
    return stateError(Error::make("json: cannot unmarshal " + std::string(devs->type_name()) +
                                  " into field Devices"));
  for (const Json& d : *devs) {
    if (d.is_null()) continue;
    if (!d.is_object())
      return stateError(
          Error::make("json: cannot unmarshal " + std::string(d.type_name()) + " into a device"));
    StateEntry e;
    bool unused = false;
    // The list is built before the loop runs, so all five fields are read and the first error in
    // this order is the one returned.
    for (Error err : {field(d, "BusId", e.busid, e.hasBusID),
                      field(d, "ClientIPAddress", e.client, e.hasClient),
                      field(d, "Description", e.description, unused),
                      field(d, "InstanceId", e.instance, unused),
                      field(d, "PersistedGuid", e.guid, e.hasGuid)}) {
      if (err) return stateError(err);
    }
    out.push_back(std::move(e));
  }
  return out;
}

bool allDigits(const std::string& s, size_t b, size_t e) {
  // An empty range is no number, which is what rejects "1-" and "-1" as bus ids.
  if (b >= e) return false;
  for (size_t i = b; i < e; i++)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// s has word at pos, in any case.
bool hasAt(std::string_view s, size_t pos, std::string_view word) {
  if (pos > s.size() || s.size() - pos < word.size()) return false;
  for (size_t i = 0; i < word.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(s[pos + i])) !=
        std::tolower(static_cast<unsigned char>(word[i])))
      return false;
  }
  return true;
}

bool hexAt(std::string_view s, size_t pos, size_t n) {
  if (pos > s.size() || s.size() - pos < n) return false;
  for (size_t i = pos; i < pos + n; i++)
    if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// A USB device's instance id, in any case: USB\VID_vvvv&PID_pppp, other
// &-parts up to the next backslash, then a backslash and the last part (the
// serial or a generated name), which is one line.
bool splitInstance(std::string_view id, std::string& vid, std::string& pid, std::string& tail) {
  // Fixed offsets: the prefix fills 0-7, the vendor digits 8-11, "&PID_" 12-16 and the product
  // digits 17-20. A three-digit vendor id puts '&' at 11 and fails.
  if (!hasAt(id, 0, "USB\\VID_") || !hexAt(id, 8, 4) || !hasAt(id, 12, "&PID_") ||
      !hexAt(id, 17, 4))
    return false;
  size_t pos = 21;
  // Skips parts such as &MI_00. With no backslash left, find gives npos, which the size test below
  // catches.
  if (pos < id.size() && id[pos] == '&') pos = id.find('\\', pos);
  if (pos >= id.size() || id[pos] != '\\') return false;
  std::string_view last = id.substr(pos + 1);
  if (last.find_first_of("\r\n") != std::string_view::npos) return false;
  vid = id.substr(8, 4);
  pid = id.substr(17, 4);
  tail = last;
  return true;
}

// Decimal digits as an int, 0 when they do not fit.
int digitsValue(const std::string& s) {
  long long v = 0;
  for (char c : s) {
    v = v * 10 + (c - '0');
    // Checked after each digit, so v can't overflow however long s is: 2147483647 is kept,
    // 2147483648 gives 0.
    if (v > INT_MAX) return 0;
  }
  return static_cast<int>(v);
}

}  // namespace

Result<std::vector<HostDevice>> ParseUsbipdState(const std::string& output) {
  auto entries = decodeState(output);
  if (!entries) return entries.error();
  std::vector<HostDevice> rows;
  for (const StateEntry& e : *entries) {
    if (e.busid.empty()) continue;
    std::string vid, pid, tail;
    if (!splitInstance(e.instance, vid, pid, tail)) continue;
    HostDevice h;
    wire::RemoteDevice& r = h.Remote;
    r.BusID = e.busid;
    r.VID = asciiLower(vid);
    r.PID = asciiLower(pid);
    // A tail with '&', such as 7&2A3B&0&0000, is a generated name and not a serial. The key is
    // then vid:pid alone, which two devices of one model can share.
    if (tail.find('&') == std::string::npos) r.Serial = tail;
    r.Key = r.VID + ":" + r.PID + (r.Serial.empty() ? "" : ":" + r.Serial);
    r.Product = e.description;
    r.InUse = e.hasClient;
    r.Present = true;
    h.Dev.BusID = e.busid;
    // Presence decides here, even for an empty GUID; ParseUsbipdGUIDs leaves such an entry out.
    if (e.hasGuid) h.Driver = "shared";
    rows.push_back(std::move(h));
  }
  return rows;
}

Result<std::map<std::string, std::string>> ParseUsbipdGUIDs(const std::string& output) {
  auto entries = decodeState(output);
  if (!entries) return entries.error();
  std::map<std::string, std::string> guids;
  for (const StateEntry& e : *entries) {
    // The instance id is not looked at, and a repeated bus id keeps the last GUID.
    if (!e.busid.empty() && !e.guid.empty()) guids[e.busid] = e.guid;
  }
  return guids;
}

bool validWinBusID(const std::string& busid) {
  size_t dash = busid.find('-');
  // The first dash splits the id, so 1-2-3 passes the length test with "2-3" and fails on digits.
  if (dash == std::string::npos || dash > 3 || busid.size() - dash - 1 > 3) return false;
  return allDigits(busid, 0, dash) && allDigits(busid, dash + 1, busid.size());
}

bool ValidGUID(const std::string& guid) {
  static const size_t kGroups[] = {8, 4, 4, 4, 12};
  size_t pos = 0;
  for (size_t g = 0; g < 5; g++) {
    if (g > 0) {
      if (pos >= guid.size() || guid[pos] != '-') return false;
      pos++;
    }
    if (!hexAt(guid, pos, kGroups[g])) return false;
    pos += kGroups[g];
  }
  return pos == guid.size();
}

int ParseAttachPort(const std::string& output) {
  std::string t = trimSpace(output);
  // The terse form: the number alone.
  size_t digits = (!t.empty() && t[0] == '+') ? 1 : 0;
  if (allDigits(t, digits, t.size())) {
    int v = digitsValue(t.substr(digits));
    // 0 or a number too large falls through to the scan, which finds no "port" among digits and
    // ends in 0.
    if (v > 0) return v;
  }
  // Else the first "port" (any case) followed by the number, with white
  // space and a ':' or '#' allowed between.
  const char* gap = " \t\n\f\r";
  for (size_t at = 0; at + 4 <= output.size(); at++) {
    if (!hasAt(output, at, "port")) continue;
    size_t p = std::min(output.find_first_not_of(gap, at + 4), output.size());
    if (p < output.size() && (output[p] == ':' || output[p] == '#'))
      p = std::min(output.find_first_not_of(gap, p + 1), output.size());
    size_t end = p;
    while (end < output.size() && std::isdigit(static_cast<unsigned char>(output[end]))) end++;
    // No digits here means looking for a later "port": "port: none, port 3" gives 3. A number too
    // large ends the search with 0.
    if (end > p) return digitsValue(output.substr(p, end - p));
  }
  return 0;
}

}  // namespace vc::backend
