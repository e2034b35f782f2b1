#include "mdns/dns.h"

#include "base/text.h"

namespace vc::mdns {

const Error ErrShort = Error::make("mdns: short message");
const Error ErrBadLabel = Error::make("mdns: bad label");
const Error ErrLoop = Error::make("mdns: name loop");
const Error ErrLongName = Error::make("mdns: name too long");

namespace {

uint16_t get16(std::string_view b, size_t pos) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[pos]) << 8 |
                               static_cast<uint8_t>(b[pos + 1]));
}

uint32_t get32(std::string_view b, size_t pos) {
  return static_cast<uint32_t>(get16(b, pos)) << 16 | get16(b, pos + 2);
}

void put16(std::string& b, uint16_t v) {
  b.push_back(static_cast<char>(v >> 8));
  b.push_back(static_cast<char>(v & 0xFF));
}

void put32(std::string& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v & 0xFFFF));
}

// Walks the character-strings of a TXT record's data; a string that runs
// past the data ends the walk.
std::vector<std::string> readTxt(std::string_view data) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < data.size()) {
    size_t n = static_cast<uint8_t>(data[i]);
    if (i + 1 + n > data.size()) break;
    if (n > 0) out.emplace_back(data.substr(i + 1, n));
    i += 1 + n;
  }
  return out;
}

}  // namespace

Result<NameAt> readName(std::string_view buf, size_t pos) {
  std::string name;
  size_t wire = 1;  // the terminating zero
  int pointers = 0;
  size_t ret = 0;
  while (pointers < kMaxPointers) {
    if (pos >= buf.size()) return ErrShort;
    uint8_t c = static_cast<uint8_t>(buf[pos]);
    if (c == 0) {
      if (name.empty()) name = ".";
      return NameAt{std::move(name), pointers > 0 ? ret : pos + 1};
    }
    switch (c & 0xC0) {
      case 0xC0:
        if (pos + 1 >= buf.size()) return ErrShort;
        if (pointers++ == 0) ret = pos + 2;
        pos = get16(buf, pos) & 0x3FFF;
        continue;
      case 0x40:
      case 0x80:
        return ErrBadLabel;
      default:
        break;
    }
    if (pos + 1 + c > buf.size()) return ErrShort;
    wire += 1 + c;
    if (wire > kMaxNameWire) return ErrLongName;
    name.append(buf.substr(pos + 1, c));
    name.push_back('.');
    pos += 1 + c;
  }
  return ErrLoop;
}

void appendName(std::string& buf, std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (!name.empty()) {
    for (;;) {
      size_t dot = name.find('.');
      std::string_view label = name.substr(0, dot);
      if (label.size() > kMaxLabel) label = label.substr(0, kMaxLabel);
      buf.push_back(static_cast<char>(label.size()));
      buf.append(label);
      if (dot == std::string_view::npos) break;
      name.remove_prefix(dot + 1);
    }
  }
  buf.push_back('\0');
}

Result<Message> parse(std::string_view buf) {
  if (buf.size() < 12) return ErrShort;
  Message m;
  m.id = get16(buf, 0);
  m.flags = get16(buf, 2);
  size_t qd = get16(buf, 4);
  size_t total = size_t{get16(buf, 6)} + get16(buf, 8) + get16(buf, 10);
  size_t pos = 12;
  for (size_t i = 0; i < qd; i++) {
    auto n = readName(buf, pos);
    if (!n || n->next + 4 > buf.size()) return ErrShort;
    m.questions.push_back({asciiLower(std::move(n->name)), get16(buf, n->next)});
    pos = n->next + 4;
  }
  for (size_t i = 0; i < total; i++) {
    auto n = readName(buf, pos);
    if (!n || n->next + 10 > buf.size()) break;
    size_t p = n->next;
    Record r;
    r.name = asciiLower(std::move(n->name));
    r.rtype = get16(buf, p);
    r.cls = get16(buf, p + 2);
    r.ttl = get32(buf, p + 4);
    size_t len = get16(buf, p + 8);
    size_t data = p + 10;
    if (data + len > buf.size()) break;
    pos = data + len;
    switch (r.rtype) {
      case kTypeA:
        if (len == 4) r.ip = std::string(buf.substr(data, 4));
        break;
      case kTypeAAAA:
        if (len == 16) r.ip = std::string(buf.substr(data, 16));
        break;
      case kTypePTR: {
        // Names in the data may point anywhere in the message.
        auto t = readName(buf, data);
        if (!t) continue;
        r.target = std::move(t->name);
        break;
      }
      case kTypeSRV:
        if (len > 6) {
          r.srv.priority = get16(buf, data);
          r.srv.weight = get16(buf, data + 2);
          r.srv.port = get16(buf, data + 4);
          auto t = readName(buf, data + 6);
          if (!t) continue;
          r.srv.target = std::move(t->name);
        }
        break;
      case kTypeTXT:
        r.txt = readTxt(buf.substr(data, len));
        break;
      default:
        break;
    }
    m.answers.push_back(std::move(r));
  }
  return m;
}

std::string pack(const Message& m) {
  std::string b;
  b.reserve(512);
  put16(b, m.id);
  put16(b, m.flags);
  put16(b, static_cast<uint16_t>(m.questions.size()));
  put16(b, static_cast<uint16_t>(m.answers.size()));
  put16(b, 0);
  put16(b, 0);
  for (const auto& q : m.questions) {
    appendName(b, q.name);
    put16(b, q.qtype);
    put16(b, kClassIN);
  }
  static const char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '\xFF', '\xFF'};
  for (const auto& r : m.answers) {
    appendName(b, r.name);
    put16(b, r.rtype);
    put16(b, r.cls);
    put32(b, r.ttl);
    size_t lenAt = b.size();
    put16(b, 0);
    switch (r.rtype) {
      case kTypeA:
        if (r.ip.size() == 4) b += r.ip;
        if (r.ip.size() == 16 && r.ip.compare(0, 12, kMapped, 12) == 0) b += r.ip.substr(12);
        break;
      case kTypeAAAA:
        if (r.ip.size() == 16) b += r.ip;
        if (r.ip.size() == 4) b.append(kMapped, sizeof kMapped).append(r.ip);
        break;
      case kTypePTR:
        appendName(b, r.target);
        break;
      case kTypeSRV:
        put16(b, r.srv.priority);
        put16(b, r.srv.weight);
        put16(b, r.srv.port);
        appendName(b, r.srv.target);
        break;
      case kTypeTXT:
        if (r.txt.empty()) b.push_back('\0');
        for (const auto& s : r.txt) {
          std::string_view v = s;
          if (v.size() > 255) v = v.substr(0, 255);
          b.push_back(static_cast<char>(v.size()));
          b.append(v);
        }
        break;
      default:
        break;
    }
    size_t len = b.size() - lenAt - 2;
    b[lenAt] = static_cast<char>(len >> 8);
    b[lenAt + 1] = static_cast<char>(len & 0xFF);
  }
  return b;
}

}  // namespace vc::mdns
