/*
 * Prints candidate words for the shell's tab completion by asking the running node over its
 * control socket. The first argument chooses the list; the node's answer is filtered through add,
 * gathered in one string and written to stdout at the very end, so a failed request prints no
 * partial list.
 */
#include "cmd/complete.h"

#include <cstdio>
#include <set>

#include "client/client.h"
#include "cmd/commands.h"
#include "config/config.h"

namespace vc::cmd {

namespace {

// A shell waits for this at a tab press; an offline peer must not hang it.
constexpr auto kAskFor = std::chrono::seconds(3);

// Only words a shell can take as they are: a device's serial number may
// hold anything.
bool plainWord(const std::string& w) {
  if (w.empty()) return false;
  // Bytes from 0x7f up are refused too, so a name with a non-ASCII letter is not offered.
  for (unsigned char ch : w)
    if (ch <= ' ' || ch >= 0x7f ||
        std::string("\"'\\$`;&|<>()*?[]{}!#~").find(ch) != std::string::npos)
      return false;
  return true;
}

}  // namespace

Error runComplete(const paths::Paths& p, const std::vector<std::string>& args) {
  if (args.empty()) return usageError("complete: what to complete?");
  client::Client c(p.socket, kAskFor);
  const std::string& what = args[0];
  std::set<std::string> seen;
  std::string out;
  auto add = [&](const std::string& w) {
    // The set only tells whether a word is new; printing from out keeps the node's order, which
    // the sorted set would lose.
    if (plainWord(w) && seen.insert(w).second) out += w + "\n";
  };
  auto peerArg = [&]() -> Result<std::string> {
    if (args.size() < 2) return usageError("complete " + what + ": missing PEER");
    return args[1];
  };
  if (what == "peers" || what == "attachments" || what == "shares") {
    auto s = c.Status();
    if (!s) return s.error();
    if (what == "peers") {
      for (const auto& peer : s->Peers) add(peer.name);
    } else if (what == "shares") {
      for (const auto& sh : s->Shares) add(sh.device);
    } else {
      auto peer = peerArg();
      if (!peer) return peer.error();
      // A peer without attachments gives empty output and success, not an error.
      for (const auto& a : s->Attachments)
        if (config::EqualFold(a.Peer, *peer)) add(a.Device);
    }
  } else if (what == "remote-devices") {
    auto peer = peerArg();
    if (!peer) return peer.error();
    auto devs = c.Remote(*peer);
    if (!devs) return devs.error();
    for (const auto& d : *devs) {
      // Either form names the device; if both are the same text, seen drops the second.
      add(d.BusID);
      add(d.Key);
    }
  } else if (what == "local-devices") {
    auto devs = c.Local();
    if (!devs) return devs.error();
    for (const auto& d : *devs) {
      add(d.Dev.BusID);
      add(d.Dev.Key);
    }
  } else {
    return usageError("complete: unknown list " + what);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return {};
}

}  // namespace vc::cmd
