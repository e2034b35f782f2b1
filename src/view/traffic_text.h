// How front ends word a tunnel's traffic and the times around it.
#pragma once

#include <string>

#include "client/api.h"

namespace vc::view {

// "512 B", "40 KiB", "1.2 MiB".
std::string BytesText(long long n);
// A time from the status record in local time: "14:02:11" within the last
// day, else with its date, "2027-01-02 14:02:11"; the text itself when it
// cannot be read.
std::string WhenText(const std::string& rfc3339);
// "1.2 MiB in, 40 KiB out, last 14:02:11"; "none yet" before the first byte.
std::string TrafficText(const api::Traffic& t);

}  // namespace vc::view
