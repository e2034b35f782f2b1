// Parsers for what usbipd-win and usbip-win2 print.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "base/error.h"

namespace vc::backend {

// The rows of `usbipd state` that have a bus id and a USB instance id.
Result<std::vector<HostDevice>> ParseUsbipdState(const std::string& output);
// Bus id to persisted GUID, for entries that have both.
Result<std::map<std::string, std::string>> ParseUsbipdGUIDs(const std::string& output);

// usbipd-win's bus ids: 1-3 digits, "-", 1-3 digits.
bool validWinBusID(const std::string& busid);
bool ValidGUID(const std::string& guid);

// The port number in the output of usbip-win2's attach, 0 when none.
int ParseAttachPort(const std::string& output);

}  // namespace vc::backend
