// Device specs: a bus id (no colon) or vid:pid[:serial].
#pragma once

#include <string>

#include "wire/wire.h"

namespace vc::daemon {

bool matchDevice(const std::string& spec, const wire::RemoteDevice& d);

}  // namespace vc::daemon
