// The words every front end shows for parts of the status record.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/api.h"
#include "config/config.h"
#include "mdns/mdns.h"

namespace vc::view {

// Which machines may connect; the expiry in local time as HH:MM:SS.
std::string AcceptText(bool pairedOnly,
                       std::optional<std::chrono::system_clock::time_point> pairingUntil);
// Comma-separated names, trimmed, empty pieces dropped.
std::vector<std::string> SplitNames(const std::string& text);
// The reverse-link state of one peer, possibly empty.
std::string LinkText(const config::Peer& peer, const std::vector<api::LinkStatus>& links);

// A device's manufacturer and product, trimmed; "-" when it has neither.
std::string deviceText(const wire::RemoteDevice& d);
// A device by its name: "ET-2710 Series (04b8:0005:L3150X)", the key or
// the description alone when only one is known, else fallback.
std::string DeviceName(const std::string& description, const std::string& key,
                       const std::string& fallback);
// "ET-2710 Series (04b8:0005:L3150X) from pi", or what the user typed
// before the attachment first resolved.
std::string AttachmentName(const api::AttachmentStatus& a);
// A session by the bus id it serves, with the device's name beside it:
// "1-2 ET-2710 Series (04b8:0005:L3150X)".
std::string SessionName(const api::SessionStatus& x);
// A peer's device as free, in use (by whom, when it says) or unplugged.
std::string stateText(const wire::RemoteDevice& d);
// A USB/IP speed code as a short text ("480M"), "-" when unknown.
std::string speedText(uint32_t code);
// What another machine types for this one in "velcord pair HOST CODE":
// "<this-host>", with ":PORT" when listen's port is not the default 3241.
std::string PairHostText(const std::string& listen);
// For each node found, whether another one has the same name (ignoring
// case) or the same key: anyone on the network can announce a known node's
// name and key with an address of its own.
std::vector<bool> Repeated(const std::vector<mdns::Node>& nodes);
// Local time of day, 24-hour, zero-padded.
std::string clockText(std::chrono::system_clock::time_point t);
// Parses RFC 3339 ("2026-12-15T05:15:02.5+01:00").
std::optional<std::chrono::system_clock::time_point> parseTime(const std::string& s);

}  // namespace vc::view
