// Fuzzes the message reader with arbitrary datagrams, and what the
// announcer and the browser do with whatever it read.
#include <string_view>

#include "mdns/dns.h"
#include "mdns/mdns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vc::mdns;
  std::string_view buf(reinterpret_cast<const char*>(data), size);
  for (size_t i = 0; i < size && i < 64; i++) (void)readName(buf, i);
  auto m = parse(buf);
  if (!m.ok()) return 0;
  for (const auto& q : m->questions)
    if (q.name.size() > kMaxNameWire) __builtin_trap();
  (void)collect(m->answers);
  Advert ad{"Lab.PC", 3241, "sha256:00", "both", "0.2.1", "", ""};
  (void)answer(ad, records(ad, HostName(ad.Name), {std::string(4, '\1')}), *m);
  (void)parse(pack(*m));
  return 0;
}
