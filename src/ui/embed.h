// The front end files compiled into the program, by name ("index.html").
#pragma once

#include <map>
#include <string>

namespace vc::ui {

const std::map<std::string, std::string>& frontendFiles();

// The Content-Type of a front end file, by its name's ending.
std::string contentType(const std::string& name);

}  // namespace vc::ui
