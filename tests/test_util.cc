/*
 * Supplies the test helpers that need no system-specific calls: file clean-up, text counting,
 * bounded polling and whole-file reads and writes. readText is the shared reader behind snapshot
 * and Proc::log, and the socket probe borrows a TempDir, whose constructor is defined per
 * platform.
 */
#include "test_util.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/conn.h"

namespace vc::testing {

TempDir::~TempDir() {
  // With an error_code a failed removal is dropped instead of throwing out of a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Advancing by one character counts overlapping matches: "aa" occurs twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  auto step = std::chrono::milliseconds(2);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(step);
    // Pauses run 2, 4, 8, 16, 32, then stay at 64 ms.
    if (step < std::chrono::milliseconds(50)) step *= 2;
  }
  // A last look after the deadline, so even a limit of zero tests cond once.
  return cond();
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

std::string readText(const std::string& path) {
  // A file that cannot be opened reads as empty text.
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> m;
  std::error_code ec;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    m[e.path().string()] = e.is_regular_file() ? readText(e.path().string()) : "<dir>";
  }
  return m;
}

std::string Proc::log() const {
  return readText(logPath_);
}

bool unixSocketsAvailable() {
  // The static runs the probe once per process; later calls reuse its answer.
  static const bool available = [] {
    TempDir dir;
    return listenUnix(dir.file("probe.sock")).ok();
  }();
  return available;
}

std::string velcordBin() {
  return VELCORD_BIN;
}

}  // namespace vc::testing
