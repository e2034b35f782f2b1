#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/spawn.h"
#include "paths/paths.h"

namespace vc::daemon {
class Daemon;
}

namespace vc::cmd {

// The daemon command: runs a node until interrupted.
Error runDaemon(const paths::Paths& p, const std::vector<std::string>& words);

// What checked daemon options turn on.
struct DaemonArgs {
  bool webLogin = false;  // the web page, behind its login
};
// Checks daemon options as the daemon command and its web server do,
// certificate files loaded, before anything is touched.
Result<DaemonArgs> checkDaemonArgs(const std::vector<std::string>& words);

// Every other command word: the control API clients.
Error runClient(const paths::Paths& p, const std::string& word,
                const std::vector<std::string>& args);

// The tui command: the full-screen terminal interface.
Error runTUI(const paths::Paths& p, const std::vector<std::string>& args);

// The discover command: velcord nodes on the local network (mDNS).
Error runDiscover(const std::vector<std::string>& args);

// The web command: sets or resets the web page password in dir, reading
// a new one from in.
Error webCommand(const std::string& dir, const std::string& socket,
                 const std::vector<std::string>& args, int in = 0, std::FILE* out = stdout);

// Runs the multicast DNS announcer for node until ctx ends; nothing when
// the node listens on no fixed port. role is "share", "use" or "both".
Task startAnnouncer(const Context& ctx, Logger& log, daemon::Daemon& node, const std::string& role);

// For commands whose subsystem is not part of this build yet.
Error notAvailable(const std::string& word);

// A mistake in how a command was written (exit status 2), as opposed to a
// failure of what it asked for (status 1).
extern const Error ErrUsage;
Error usageError(const std::string& text);
// The usage error for a word command does not take.
Error unexpected(const std::string& command, const std::string& arg);

// The option listings of the commands that have options.
std::string daemonOptionList();
std::string shareOptionList();
std::string statusOptionList();
std::string localOptionList();
std::string remoteOptionList();
std::string attachOptionList();
std::string discoverOptionList();

// The node name for a first run, from the host name.
std::string defaultName();
std::string defaultNameFor(const std::string& host);

// Port of a listen address (empty means ":3241"); 0 when unreadable.
int listenPort(const std::string& addr);

}  // namespace vc::cmd
