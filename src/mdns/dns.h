// DNS messages in the wire format of RFC 1035, as Multicast DNS and DNS-SD
// use them, for the announcer and the browser only: A, AAAA, PTR, SRV and
// TXT. Reading is lenient (the records read before a fault are kept) and
// never looks outside the buffer; writing never compresses and puts every
// record in the answer section.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vc::mdns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypePTR = 12;
inline constexpr uint16_t kTypeTXT = 16;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeSRV = 33;
inline constexpr uint16_t kTypeANY = 255;  // questions only
inline constexpr uint16_t kClassIN = 1;
inline constexpr uint16_t kCacheFlush = 0x8000;
inline constexpr uint16_t kFlagsResponse = 0x8400;  // QR and AA
inline constexpr uint16_t kFlagQR = 0x8000;

// A pointer chain this long is taken for a loop.
inline constexpr int kMaxPointers = 32;
// RFC 1035's limit on a name in wire form. It also bounds what one hostile
// datagram can make us allocate: without it, hundreds of questions that
// point at the same few kilobytes of labels each copy all of them.
inline constexpr size_t kMaxNameWire = 255;
// RFC 1035's limit on one label; a longer one is cut to it when written.
inline constexpr size_t kMaxLabel = 63;

extern const Error ErrShort;     // "mdns: short message"
extern const Error ErrBadLabel;  // "mdns: bad label"
extern const Error ErrLoop;      // "mdns: name loop"
extern const Error ErrLongName;  // "mdns: name too long"

struct Question {
  std::string name;  // absolute, with the trailing "."; lowercased when parsed
  uint16_t qtype = 0;
};

struct Srv {
  uint16_t priority = 0;
  uint16_t weight = 0;
  uint16_t port = 0;
  std::string target;
  bool operator==(const Srv&) const = default;
};

struct Record {
  std::string name;  // lowercased when parsed
  uint16_t rtype = 0;
  uint16_t cls = 0;  // as on the wire, cache-flush bit included
  uint32_t ttl = 0;
  std::string target;            // PTR
  Srv srv;                       // SRV
  std::vector<std::string> txt;  // TXT character-strings
  std::string ip;                // 4 or 16 address bytes; empty when absent
  bool operator==(const Record&) const = default;
};

struct Message {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<Question> questions;
  // Parsing appends the answer, authority and additional records here.
  std::vector<Record> answers;
};

struct NameAt {
  std::string name;
  size_t next = 0;  // where reading goes on after the name
};

// Reads a possibly compressed name at pos of the whole message.
Result<NameAt> readName(std::string_view buf, size_t pos);
// Appends name uncompressed; labels over 63 bytes are cut.
void appendName(std::string& buf, std::string_view name);

// One whole datagram. Only the header and the questions can fail; a bad
// record ends the record sections quietly.
Result<Message> parse(std::string_view buf);
std::string pack(const Message& m);

}  // namespace vc::mdns
