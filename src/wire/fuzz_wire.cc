// Feeds arbitrary bytes to the line reader and the hello and reply
// decoders, the parts of the link that read what any client sends.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/buf_conn.h"
#include "wire/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vc::BufConn c(data, size);
  std::string line;
  vc::Error e = vc::wire::ReadRawLine(c, line);
  // Never past the line feed.
  if (!e && c.offset() != line.size() + 1) __builtin_trap();
  if (line.size() > vc::wire::kMaxLine) __builtin_trap();

  vc::wire::Hello h;
  if (!vc::wire::DecodeLine(line, h)) {
    // What decodes, encodes and decodes to the same record.
    vc::wire::Hello again;
    if (vc::wire::DecodeLine(vc::json::encode(vc::wire::toJson(h)), again) || !(again == h))
      __builtin_trap();
  }
  vc::wire::Reply r;
  if (!vc::wire::DecodeLine(line, r)) {
    vc::wire::Reply again;
    if (vc::wire::DecodeLine(vc::json::encode(vc::wire::toJson(r)), again) || !(again == r))
      __builtin_trap();
  }
  vc::BufConn c2(data, size);
  vc::wire::Reply r2;
  (void)vc::wire::ReadLine(c2, r2);
  return 0;
}
