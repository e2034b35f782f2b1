// Device specs (a bus id, no colon, or vid:pid[:serial]) and the texts that
// share management and sessions share.
#pragma once

#include <string>

#include "base/error.h"
#include "wire/wire.h"

namespace vc::daemon {

bool matchDevice(const std::string& spec, const wire::RemoteDevice& d);

// A device that the share backend holds for export.
bool isBoundForExport(const std::string& driver);

// An error's text; empty for no error and for an orderly end of a
// connection (end of stream, or an operation on a connection already closed).
std::string errText(const Error& e);

}  // namespace vc::daemon
