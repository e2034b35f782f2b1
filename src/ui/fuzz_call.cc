// Feeds a method name (the first line) and an argument list (the rest) to
// the facade's call-by-name entry, as the web server does with a request.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ui/app.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string method = in.substr(0, nl);
  // The browse waits seconds by design; everything else fails fast here.
  if (method == "Discover") return 0;
  auto body = vc::json::decodeFirst(nl == std::string::npos ? "" : in.substr(nl + 1));
  std::vector<vc::json::Json> args;
  if (body && body->is_array()) args.assign(body->begin(), body->end());
  static const vc::ui::App app(
      vc::client::Client("/nonexistent/velcord-fuzz.sock", std::chrono::seconds(1)), "no node");
  auto r = app.Call(method, args);
  if (!r.ok() && r.error().text().empty()) __builtin_trap();
  return 0;
}
