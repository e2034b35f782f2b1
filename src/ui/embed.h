// The front end files compiled into the program, by name ("index.html").
#pragma once

#include <map>
#include <string>

namespace vc::ui {

const std::map<std::string, std::string>& frontendFiles();

}  // namespace vc::ui
