// `velcord wait`: blocks a script until an attachment is attached.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "client/client.h"

namespace vc::cmd {

// The arguments' count is the caller's to check.
Error cmdWait(const client::Client& c, const std::vector<std::string>& args);
std::string waitOptionList();

// "90", "90s", "2m", "1m30s", "500ms", "1h": a number alone is seconds.
std::optional<std::chrono::milliseconds> parseWaitDuration(const std::string& text);

// The attachment of peer that device names: its stored spec, else the
// bus id or key of the device it holds; null when none does.
const api::AttachmentStatus* findAttachment(const std::vector<api::AttachmentStatus>& all,
                                            const std::string& peer, const std::string& device);

}  // namespace vc::cmd
