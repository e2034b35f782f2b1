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

// Live traffic of one attachment or session: In is what came from the
// other node, Out what went to it.
struct Traffic {
  long long BytesIn = 0, BytesOut = 0;
  std::string LastTraffic;  // RFC 3339; empty before the first byte
};

struct AttachmentStatus {
  std::string Peer, Device, State, Where, LastError;
  std::string Since;  // RFC 3339
  long long Attempts = 0;
  // The device the attachment resolved to when it first did (kept while
  // the peer is offline): its key, description and, when known, bus id.
  std::string Key, Description, BusID;
  Traffic Live;
  // The link carried nothing while the peer stopped answering keep-alives.
  bool Stalled = false;
  std::string NextTry;  // RFC 3339; for a waiting attachment
  std::string Path;     // how an attached device's traffic goes ("pump", "kernel")
};

struct SessionStatus {
  std::string Peer, BusID;
  std::string Started;  // RFC 3339
  std::string Key, Description;
  Traffic Live;
  std::string Path;
};

// When this node last heard from a peer, and whether it answers now.
struct PeerStatus {
  std::string Peer;
  std::string LastHeard;  // RFC 3339; empty when never
  bool Online = false;
};

struct LinkStatus {
  std::string Peer, Direction, LastError;
  long long Waiting = 0;
};

struct StatusReply {
  std::string Name, Fingerprint, Listen, Version;
  std::vector<config::Share> Shares;
  std::vector<config::Peer> Peers;
  std::vector<AttachmentStatus> Attachments;
  std::vector<SessionStatus> Sessions;
  std::vector<LinkStatus> Links;
  std::vector<PeerStatus> PeerStates;
  bool CanShare = false, CanAttach = false;
  std::string ShareNote, AttachNote;
  bool PairedOnly = true;
  std::string PairingUntil;  // empty when no code is active
  unsigned long long Refused = 0, Dropped = 0;
  long long Blocked = 0;
  // SHA-256 of the web page's certificate, when the node serves the page.
  std::string WebFingerprint;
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
struct SettingsReq {
  std::optional<bool> PairedOnly;
};
struct PairReq {
  std::string Addr, Code;
  bool Reverse = false;
  std::string As;  // the name to store the peer under; empty: its own
};
struct ReverseReq {
  std::string Name;
  bool On = false;
};
struct AttachReq {
  std::string Peer, Device, Listen;
};
// Wakes a waiting attachment's backoff (POST /retry).
struct RetryReq {
  std::string Peer, Device;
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
Json toJson(const RetryReq& r);

// Requests are strict: a key the record does not have is an error.
Error fromJsonStrict(const Json& j, ShareReq& r);
Error fromJsonStrict(const Json& j, DeviceReq& r);
Error fromJsonStrict(const Json& j, NameReq& r);
Error fromJsonStrict(const Json& j, SettingsReq& r);
Error fromJsonStrict(const Json& j, PairReq& r);
Error fromJsonStrict(const Json& j, ReverseReq& r);
Error fromJsonStrict(const Json& j, AttachReq& r);
Error fromJsonStrict(const Json& j, RetryReq& r);

// Replies are read leniently (unknown keys ignored).
Error fromJson(const Json& j, StatusReply& s);
Error fromJson(const Json& j, LocalDevice& d);
Error fromJson(const Json& j, PairCode& p);
Error fromJson(const Json& j, DeviceReq& r);
Error fromJson(const Json& j, NameReq& r);

}  // namespace vc::api
