// A stand-in for usbipd-win's command-line tool. Its device state lives in
// the JSON file named by FAKE_USBIPD_STATE (the document `state` prints);
// bind and unbind change that file and are logged, one line each, to the
// file named by FAKE_USBIPD_LOG. FAKE_USBIPD_FAIL names commands to fail
// ("state", "bind", "unbind", comma-separated, or "all"); "state-garbage"
// makes state succeed with text that is no JSON document.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lock.h"

namespace {

using json = nlohmann::ordered_json;

// Exit status 1, the default, marks a command that failed; callers pass 2 for misuse of the
// command line.
[[noreturn]] void fail(const std::string& msg, int code = 1) {
  std::fprintf(stderr, "usbipd: error: %s\n", msg.c_str());
  std::exit(code);
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Items are compared whole and untrimmed: "state,bind" fails both commands, but "state, bind"
// leaves bind working because its item starts with a space. An unset variable yields no items, so
// nothing fails.
bool told_to_fail(const std::string& cmd) {
  std::stringstream ss(env("FAKE_USBIPD_FAIL"));
  for (std::string item; std::getline(ss, item, ',');) {
    if (item == cmd || item == "all") return true;
  }
  return false;
}

void logCall(const std::vector<std::string>& args) {
  std::string path = env("FAKE_USBIPD_LOG");
  if (path.empty()) return;
  std::string line;
  for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
  // Binary: one line feed a line, as the tests read it, on every system.
  std::ofstream(path, std::ios::app | std::ios::binary) << line << "\n";
}

// A missing file counts as an empty device list, so the first call needs no setup.
json load(const std::string& path) {
  std::ifstream in(path);
  if (!in) return json{{"Devices", json::array()}};
  json doc = json::parse(in, nullptr, false);
  // With exceptions off, bad JSON comes back as a discarded value. The object test must precede
  // the lookup, which throws on other types; a missing "Devices" is added as null and so fails the
  // array test.
  if (doc.is_discarded() || !doc.is_object() || !doc["Devices"].is_array())
    fail("state file " + path + " is not a usbipd state document");
  return doc;
}

void save(const std::string& path, const json& doc) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << doc.dump(2) << "\n";
    if (!out.flush()) fail("cannot write " + tmp);
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);  // replaces it, on Windows too
  if (ec) fail("cannot replace " + path + ": " + ec.message());
}

std::string newGuid() {
  std::random_device rd;
  unsigned char b[16];
  for (unsigned char& x : b) x = static_cast<unsigned char>(rd());
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  char s[37];
  std::snprintf(s, sizeof s, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
                b[13], b[14], b[15]);
  return s;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

const char kUsage[] =
    "usage: usbipd.exe state\n"
    "       usbipd.exe bind --busid BUSID\n"
    "       usbipd.exe unbind (--busid BUSID | --guid GUID)\n";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    std::fputs(kUsage, args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  const std::string cmd = args[0];
  if (cmd != "state" && cmd != "bind" && cmd != "unbind") fail("unknown command " + cmd, 2);
  if (cmd != "state") logCall(args);
  if (told_to_fail(cmd)) fail("simulated failure of " + cmd);
  if (cmd == "state" && told_to_fail("state-garbage")) {
    std::cout << "not a document" << std::endl;
    return 0;
  }

  std::string path = env("FAKE_USBIPD_STATE");
  if (path.empty()) fail("FAKE_USBIPD_STATE is not set");
  // One change at a time, also across processes.
  if (!lockForLife(path + ".lock")) fail("cannot lock " + path);
  json doc = load(path);
  json& devs = doc["Devices"];

  if (cmd == "state") {
    if (args.size() != 1) fail("state takes no arguments", 2);
    std::cout << doc.dump(2) << std::endl;
    return 0;
  }
  if (args.size() != 3 || (args[1] != "--busid" && (cmd == "bind" || args[1] != "--guid")))
    fail(std::string("usage: ") + kUsage, 2);
  const std::string& key = args[1] == "--busid" ? "BusId" : "PersistedGuid";
  const std::string& want = args[2];
  for (auto it = devs.begin(); it != devs.end(); ++it) {
    const json& v = (*it)[key];
    if (!v.is_string() || lower(v.get<std::string>()) != lower(want)) continue;
    if (cmd == "bind") {
      if (!(*it)["PersistedGuid"].is_string()) (*it)["PersistedGuid"] = newGuid();
    } else if ((*it)["BusId"].is_null()) {
      devs.erase(it);  // a bound device that is not plugged in is forgotten
    } else {
      (*it)["PersistedGuid"] = nullptr;
    }
    save(path, doc);
    return 0;
  }
  fail("There is no device with " + std::string(key == "BusId" ? "busid" : "guid") + " '" + want +
       "'.");
}
