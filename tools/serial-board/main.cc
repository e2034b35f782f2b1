// serial-board: a stand-in board sharing a serial line, for trying serial
// mode by hand and in tests.
#include <cstdio>
#include <cstring>
#include <string>

#include "base/file.h"
#include "board.h"
#include "signals.h"

namespace {

using namespace vc;

const char kUsage[] =
    "usage: serial-board --dir DIR [--name NAME] [--listen ADDR] [--control FILE] [--record FILE]\n"
    "                    [--usbip HOST:PORT]\n"
    "\n"
    "Prints its address and a pairing code (for: velcord pair ADDR CODE), then serves\n"
    "until SIGTERM or SIGINT. SIGHUP re-reads the control file, whose lines are\n"
    "key=value with the keys busid, mode (serial, or usbip), present (1 or 0),\n"
    "refuse (a refusal text for serial requests) and banner. Every accepted serial\n"
    "stream is appended to the record file: a line \"session MODE\", then the COM\n"
    "port settings it was given, one name=value a line. With --usbip, a device whose\n"
    "mode is not serial is served over USB/IP by relaying to that USB/IP host.\n";

// Keys missing from the file take their defaults.
serialboard::Script readControl(const std::string& path, serialboard::Script s) {
  auto text = readFile(path);
  // An unreadable file gives back s as passed in. Both callers pass a fresh Script, so the board
  // then goes back to its defaults instead of keeping its last settings.
  if (!text) {
    std::fprintf(stderr, "serial-board: %s\n", text.error().text().c_str());
    return s;
  }
  size_t pos = 0;
  for (size_t nl; pos < text->size(); pos = nl + 1) {
    nl = text->find('\n', pos);
    // A last line without a line feed runs to the end of the text; pos then becomes size + 1,
    // which ends the loop.
    if (nl == std::string::npos) nl = text->size();
    std::string line = text->substr(pos, nl - pos);
    size_t eq = line.find('=');
    // Lines without '=' are skipped. Only the first '=' splits, so "banner=a=b" gives the value
    // "a=b", and a repeated key keeps its last value.
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "busid") s.busid = v;
    if (k == "mode") s.mode = v;
    // Only the exact text "1" means present; "true" or "1 " makes the device absent.
    if (k == "present") s.present = v == "1";
    if (k == "refuse") s.refuse = v;
    if (k == "banner") s.banner = v;
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, name = "board", listen = "127.0.0.1:0", control, recordPath, usbip;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Moves i on to the value, so that the loop does not read it as an option.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "serial-board: %s needs a value\n%s", a.c_str(), kUsage);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--dir")
      dir = next();
    else if (a == "--name")
      name = next();
    else if (a == "--listen")
      listen = next();
    else if (a == "--control")
      control = next();
    else if (a == "--record")
      recordPath = next();
    else if (a == "--usbip")
      usbip = next();
    else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "serial-board: unknown argument %s\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  if (dir.empty()) {
    std::fprintf(stderr, "serial-board: --dir is required\n%s", kUsage);
    return 2;
  }

  // Has to precede Board::Start: a thread created before the signals are blocked could take
  // SIGTERM and end the process without board.stop().
  serialboard::Signals controls;

  auto b = serialboard::Board::Start(dir, name, listen, usbip);
  if (!b) {
    std::fprintf(stderr, "serial-board: %s\n", b.error().text().c_str());
    return 1;
  }
  auto& board = **b;
  if (!control.empty()) board.setScript(readControl(control, serialboard::Script{}));
  if (!recordPath.empty()) {
    // Each call brings the full list, so the file is replaced whole and settings that arrive later
    // still land under their own session. The settings text must end its own lines, as nothing is
    // put between it and the next "session".
    board.onRecord([recordPath](const std::vector<serialboard::Session>& ss) {
      std::string text;
      for (const auto& s : ss) text += "session " + s.mode + "\n" + s.settings;
      writeFileAtomic(recordPath, text, 0644);
    });
  }
  auto code = board.issueCode();
  if (!code) {
    std::fprintf(stderr, "serial-board: %s\n", code.error().text().c_str());
    return 1;
  }
  std::printf("addr=%s\ncode=%s\n", board.addr().c_str(), code->c_str());
  // Output to a pipe is buffered, and a script waiting for the address and code would see nothing
  // while the loop below blocks.
  std::fflush(stdout);

  // A reload without --control changes nothing and waits again; the first stop request leaves the
  // loop.
  while (controls.nextIsReload())
    if (!control.empty()) board.setScript(readControl(control, serialboard::Script{}));
  board.stop();
  return 0;
}
