// Records of the control API, shared by the daemon's server and every
// front end's client.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "wire/wire.h"

namespace vc::api {

using json::Json;

// Where and LastError are left out of the JSON when empty; the other fields are written even then.
struct AttachmentStatus {
  std::string Peer, Device, State, Where, LastError;
  std::string Since;  // RFC 3339
  long long Attempts = 0;
};

struct SessionStatus {
  std::string Peer, BusID;
  std::string Started;  // RFC 3339
};

struct LinkStatus {
  std::string Peer, Direction, LastError;
  long long Waiting = 0;
};

// Reading a reply appends to Attachments, Sessions and Links, so start from a fresh record or the
// old entries stay. ShareNote, AttachNote and PairingUntil are written only when they hold text.
struct StatusReply {
  std::string Name, Fingerprint, Listen, Version;
  std::vector<config::Share> Shares;
  std::vector<config::Peer> Peers;
  std::vector<AttachmentStatus> Attachments;
  std::vector<SessionStatus> Sessions;
  std::vector<LinkStatus> Links;
  bool CanShare = false, CanAttach = false;
  std::string ShareNote, AttachNote;
  // Starts out true, unlike the other flags here.
  bool PairedOnly = true;
  std::string PairingUntil;  // empty when no code is active
  unsigned long long Refused = 0, Dropped = 0;
  long long Blocked = 0;
};

// Driver and Shared are written into the same JSON object as the fields of Dev, so
// wire::RemoteDevice must not come to use the keys "driver" or "shared".
struct LocalDevice {
  wire::RemoteDevice Dev;
  std::string Driver;
  bool Shared = false;
};

struct PairCode {
  std::string Code;
  std::string Expires;  // RFC 3339
};

// An empty Allow is not written. The strict reader appends to it, so pass a fresh record.
struct ShareReq {
  std::string Device;
  std::vector<std::string> Allow;
};
struct DeviceReq {
  std::string Device;
};
struct NameReq {
  std::string Name;
};
// Has three states: true, false, and unset for a request that does not mention the setting.
struct SettingsReq {
  std::optional<bool> PairedOnly;
};
// Reverse is written only when true.
struct PairReq {
  std::string Addr, Code;
  bool Reverse = false;
};
struct ReverseReq {
  std::string Name;
  bool On = false;
};
// Listen is optional and left out when empty; Peer and Device are written as they are.
struct AttachReq {
  std::string Peer, Device, Listen;
};

Json toJson(const StatusReply& s);
Json toJson(const LocalDevice& d);
Json toJson(const PairCode& p);
Json toJson(const ShareReq& r);
Json toJson(const DeviceReq& r);
Json toJson(const NameReq& r);
Json toJson(const SettingsReq& r);
Json toJson(const PairReq& r);
Json toJson(const ReverseReq& r);
Json toJson(const AttachReq& r);

// Requests are strict: a key the record does not have is an error.
Error fromJsonStrict(const Json& j, ShareReq& r);
Error fromJsonStrict(const Json& j, DeviceReq& r);
Error fromJsonStrict(const Json& j, NameReq& r);
Error fromJsonStrict(const Json& j, SettingsReq& r);
Error fromJsonStrict(const Json& j, PairReq& r);
Error fromJsonStrict(const Json& j, ReverseReq& r);
Error fromJsonStrict(const Json& j, AttachReq& r);

// Replies are read leniently (unknown keys ignored).
Error fromJson(const Json& j, StatusReply& s);
Error fromJson(const Json& j, LocalDevice& d);
Error fromJson(const Json& j, PairCode& p);
Error fromJson(const Json& j, DeviceReq& r);
Error fromJson(const Json& j, NameReq& r);

}  // namespace vc::api
