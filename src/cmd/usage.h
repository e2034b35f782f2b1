#pragma once

#include <string>

namespace vc::cmd {

// The program's help text, laid out with descriptions in column 32.
const std::string& usageText();

}  // namespace vc::cmd
