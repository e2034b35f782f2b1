// The service command: the node as a systemd system service. The unit
// directory and the systemctl program come from VELCORD_SYSTEMD_UNIT_DIR
// and VELCORD_SYSTEMCTL when set, so tests run without systemd; a
// VELCORD_SYSTEMCTL stands in for all of systemd, so the check that systemd
// runs is skipped then.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace vc::cmd {

inline constexpr const char* kServiceName = "velcord";

// `velcord [--dir DIR] service ARGS`; dir is the global --dir, empty for
// the default state directory. install writes a unit in place of a
// packaged one of the same name; uninstall removes only a unit that install
// wrote, and hands the service back to the packaged unit when there is one.
Error runService(const std::string& dir, const std::vector<std::string>& args);

// The unit that runs `program [--dir DIR] daemon ARGS`; dir must be
// absolute or empty. Fails for a dir that a unit cannot name.
Result<std::string> serviceUnit(const std::string& program, const std::vector<std::string>& args,
                                const std::string& dir);

// One word of an ExecStart line, quoted and escaped where systemd would
// otherwise split, unescape or expand it.
std::string systemdWord(const std::string& word);

}  // namespace vc::cmd
