// The persisted configuration (config.json) and the one store that owns it.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vc::config {

struct Share {
  std::string device;
  std::vector<std::string> allow;
  // With no allow list, the peer's trusted flag decides.
  bool Allowed(const std::string& peerName, bool peerTrusted) const;
};

struct Peer {
  std::string name;
  std::string fp;
  std::string addr;
  bool trusted = false;
  bool reverse = false;
};

struct Attachment {
  std::string peer;
  std::string device;
  std::string listen;
  // The device the attachment last resolved to at the peer, so that it can be
  // named while the peer is away; empty until it first resolves.
  std::string key = {};
  std::string description = {};
  std::string busid = {};
};

// Waiting connections of reverse peers a node keeps, all peers together.
inline constexpr int kDefaultMaxWaiting = 64;
inline constexpr int kMaxWaitingLimit = 100000;

struct Config {
  std::string name;
  std::string listen;
  int linkTimeout = 0;
  std::optional<bool> pairedOnly;
  int maxWaiting = 0;  // 0: kDefaultMaxWaiting
  // The program run for each event, and where metrics are served; empty
  // for none.
  std::string onEvent, metrics;
  std::vector<Share> shares;
  std::vector<Peer> peers;
  std::vector<Attachment> attach;

  int LinkTimeoutSeconds() const { return linkTimeout == 0 ? 120 : linkTimeout; }
  bool PairedOnlyOn() const { return pairedOnly.value_or(true); }
  int MaxWaiting() const { return maxWaiting == 0 ? kDefaultMaxWaiting : maxWaiting; }
  std::optional<Peer> PeerByName(const std::string& name) const;
  std::optional<Peer> PeerByFP(const std::string& fp) const;
  // Gives the peer with key fp a new name, and its attachments and the
  // allow-list entries that name it the same: under the old name they
  // would wait for a peer that no longer exists, or let a later peer of
  // that name in.
  void RenamePeer(const std::string& fp, const std::string& name);
};

bool ValidName(const std::string& name);
// ASCII case-insensitive equality (node names are ASCII).
bool EqualFold(const std::string& a, const std::string& b);

json::Json toJson(const Config& c);
Result<Config> fromJson(const json::Json& j);

class Store {
 public:
  static Result<std::unique_ptr<Store>> Open(const std::string& path, const std::string& name);

  Config Get() const;
  // fn changes a copy; an error from it, or from saving, changes nothing.
  Error Update(const std::function<Error(Config&)>& fn);
  bool KeyAllowed(const std::string& fp) const;
  const std::string& Path() const { return path_; }
  std::string Dir() const;

 private:
  Error saveLocked();
  mutable std::mutex mu_;
  std::string path_;
  Config cfg_;
};

}  // namespace vc::config
