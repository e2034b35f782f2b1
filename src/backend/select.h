// Which backends a node runs with, and what the node says when it cannot
// share or attach.
#pragma once

#include <memory>
#include <string>

#include "backend/backend.h"
#include "base/error.h"

namespace vc::backend {

struct Backends {
  std::unique_ptr<HostBackend> host;      // null: this platform cannot share
  std::unique_ptr<ClientBackend> client;  // null: this platform cannot attach
};

// This platform's own pair: the kernel's USB/IP drivers on Linux, the
// tool-driven pair on Windows. stateDir keeps what the Linux pair handed to
// the kernel, for the next run to give back ("": kept nowhere).
Backends platformBackends(const std::string& stateDir = "");

// velcordBackend is the value of VELCORD_BACKEND (null or empty: unset):
// unset picks the platform's own backends, "usbipd-win" the tool-driven
// pair on any platform. With noShare the share backend is wrapped so that it
// only gives devices back.
Result<Backends> selectBackends(const char* velcordBackend, bool noShare,
                                const std::string& stateDir = "");

}  // namespace vc::backend
