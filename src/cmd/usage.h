#pragma once

#include <optional>
#include <string>

namespace vc::cmd {

// The program's help text, laid out with descriptions in column 32.
const std::string& usageText();

// One command's help (`velcord help CMD`, `velcord CMD --help`); none for
// a word that is no command.
std::optional<std::string> commandHelp(const std::string& word);

// "unknown command \"WORD\" (try 'velcord help')", and on a line of its
// own the commands WORD may be a slip for.
std::string unknownCommandText(const std::string& word);

// False for the commands this version does not have yet; help marks them.
bool commandBuilt(const std::string& word);

}  // namespace vc::cmd
