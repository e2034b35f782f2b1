// How attachments name the devices they are for: which specs can name a
// device at all, and the words that show a peer's device to the user.
#pragma once

#include <string>

#include "wire/wire.h"

namespace vc::daemon {

// A bus id (1-2, 3-1.4) or a key vid:pid[:serial] with four hex digits
// each; anything else can never match a device.
bool validDeviceSpec(const std::string& spec);
// Refuses a spec that can never match, showing both forms.
std::string invalidSpecText(const std::string& spec, const std::string& peer);
// Keys equal with their hex parts in any case; the serial as it is.
bool sameKey(const std::string& a, const std::string& b);
// "1-2 FT232R USB UART (0403:6001:A10K3)": what is known of a device,
// bus id first.
std::string deviceLabel(const std::string& busid, const std::string& description,
                        const std::string& key);
std::string deviceLabel(const wire::RemoteDevice& d);
// Manufacturer and product, trimmed; empty when the device gives neither.
std::string deviceDescription(const wire::RemoteDevice& d);
// The device a stored key and bus id stand for, to match specs against.
wire::RemoteDevice storedDevice(const std::string& key, const std::string& busid);
// A spec as it is typed in a command line shown to the user.
std::string shellWord(const std::string& s);

}  // namespace vc::daemon
