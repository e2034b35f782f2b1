// A scripted API for the terminal interface's tests: it records every
// call and answers with what the test set.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tui/model.h"

namespace vc::tui::testing {

class FakeAPI : public API {
 public:
  api::StatusReply status;
  Error statusErr;
  std::vector<api::LocalDevice> local;
  std::map<std::string, std::vector<wire::RemoteDevice>> remote;
  api::PairCode code{"ABCD-EFGH-JKLM", "2026-12-15T10:20:30Z"};
  std::string pairedName = "beta";
  Error fail;  // returned by every action when set
  std::vector<std::string> calls;

  Error Attach(const std::string& peer, const std::string& device) override {
    return act("Attach " + peer + " " + device);
  }
  Error Detach(const std::string& peer, const std::string& device) override {
    return act("Detach " + peer + " " + device);
  }
  Result<std::vector<api::LocalDevice>> Local() override {
    calls.push_back("Local");
    return local;
  }
  Result<std::string> Pair(const std::string& addr, const std::string& code,
                           bool reverse) override {
    if (Error e = act("Pair " + addr + " " + code + (reverse ? " reverse" : ""))) return e;
    return pairedName;
  }
  Result<api::PairCode> PairCode() override {
    if (Error e = act("PairCode")) return e;
    return code;
  }
  Result<std::vector<wire::RemoteDevice>> Remote(const std::string& peer) override {
    calls.push_back("Remote " + peer);
    auto it = remote.find(peer);
    if (it == remote.end()) return Error::make("no paired peer \"" + peer + "\"");
    return it->second;
  }
  Error SetPairedOnly(bool on) override {
    return act(std::string("SetPairedOnly ") + (on ? "on" : "off"));
  }
  Error SetReverse(const std::string& peer, bool on) override {
    return act("SetReverse " + peer + (on ? " on" : " off"));
  }
  Result<std::string> Share(const std::string& device,
                            const std::vector<std::string>& allow) override {
    if (Error e = act("Share " + device + (allow.empty() ? "" : " allow"))) return e;
    return device;
  }
  Result<api::StatusReply> Status() override {
    calls.push_back("Status");
    if (statusErr) return statusErr;
    return status;
  }
  Error Unpair(const std::string& peer) override { return act("Unpair " + peer); }
  Error Unshare(const std::string& device) override { return act("Unshare " + device); }
  Error Retry(const std::string& peer, const std::string& device) override {
    return act("Retry " + peer + " " + device);
  }

 private:
  Error act(std::string call) {
    calls.push_back(std::move(call));
    return fail;
  }
};

// Runs the requests of a step at once, feeding their messages back in
// order, until none are left; the timer is not run.
inline Model settle(Step s) {
  std::vector<Cmd> pending = std::move(s.cmds);
  Model m = std::move(s.model);
  while (!pending.empty()) {
    Cmd c = std::move(pending.front());
    pending.erase(pending.begin());
    // A timer command has no function to run, and its message would queue another timer, so the
    // loop would never end.
    if (c.kind != Cmd::Request) continue;
    Step next = Update(std::move(m), c.run());
    m = std::move(next.model);
    // New commands go to the back, so requests already waiting run before the refresh that an
    // action's reply asks for.
    for (auto& n : next.cmds) pending.push_back(std::move(n));
  }
  return m;
}

inline KeyMsg key(const std::string& k) {
  // Strings outside this list count as typed text: key("up") is the arrow key, while key("ab") is
  // two characters that arrived together.
  bool named = k.size() > 1 && (k == "up" || k == "down" || k == "left" || k == "right" ||
                                k == "tab" || k == "shift+tab" || k == "esc" || k == "enter" ||
                                k == "delete" || k == "backspace" || k == "ctrl+c");
  return KeyMsg{k, !named, false};
}

// Two peers (one reachable, one that only connects in), two local devices,
// one attachment.
// Rows of the status record in the order of their first fields.
inline api::AttachmentStatus attachmentRow(std::string peer, std::string device, std::string state,
                                           std::string where = "", std::string lastErr = "",
                                           long long attempts = 1) {
  api::AttachmentStatus a;
  a.Peer = std::move(peer);
  a.Device = std::move(device);
  a.State = std::move(state);
  a.Where = std::move(where);
  a.LastError = std::move(lastErr);
  a.Attempts = attempts;
  return a;
}

inline api::SessionStatus sessionRow(std::string peer, std::string busid, std::string started) {
  api::SessionStatus x;
  x.Peer = std::move(peer);
  x.BusID = std::move(busid);
  x.Started = std::move(started);
  return x;
}

inline void fillStatus(FakeAPI& api) {
  auto& s = api.status;
  s.Name = "alpha";
  s.Fingerprint = "sha256:0123456789abcdef0123456789abcdef";
  s.Version = "0.2.1";
  s.Listen = "127.0.0.1:3241";
  s.CanShare = true;
  s.CanAttach = true;
  s.PairedOnly = true;
  s.Peers = {{"beta", "fedcba9876543210", "10.0.0.2:3241", true, false},
             {"gamma", "00112233445566778899", "", false, false}};
  s.Attachments = {attachmentRow("beta", "0403:6001:DEMO42", "attached", "port 3")};
  api.local = {
      {{"1-2", "0403:6001:DEMO42", "0403", "6001", "FTDI", "Serial Adapter", "DEMO42", 2, "02",
        false, true, "", ""},
       "usbip-host",
       true},
      {{"1-3", "046d:c52b", "046d", "c52b", "", "Receiver", "", 3, "", false, true, "", ""},
       "",
       false}};
}

}  // namespace vc::tui::testing
