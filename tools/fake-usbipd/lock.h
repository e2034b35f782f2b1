#pragma once

#include <string>

// Takes an exclusive lock on the file at path (made when missing), waiting
// for another holder, and keeps it until the process ends.
bool lockForLife(const std::string& path);
