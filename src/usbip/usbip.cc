#include "usbip/usbip.h"

#include <cstring>

namespace vc::usbip {

const Error ErrProtocol = Error::make("usbip: protocol error");

namespace {

void putHeader(uint8_t* p, uint16_t code, uint32_t status) {
  put16(p, kVersion);
  put16(p + 2, code);
  put32(p + 4, status);
}

// Writes a whole message in one call, so a failed encoding never leaves
// half a message on the connection.
Error writeMsg(Conn& w, const std::string& msg) {
  return w.write(msg.data(), msg.size()).err;
}

void appendInterface(std::string& out, const Interface& i) {
  out.push_back(static_cast<char>(i.Class));
  out.push_back(static_cast<char>(i.SubClass));
  out.push_back(static_cast<char>(i.Protocol));
  out.push_back(0);
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t utf8Seq(const std::string& s, size_t i, uint32_t& cp) {
  auto b = static_cast<uint8_t>(s[i]);
  size_t n;
  uint32_t min;
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    n = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    auto c = static_cast<uint8_t>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string quote(const std::string& s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = utf8Seq(s, i, cp);
    if (n == 0) {
      out += strprintf("\\x%02x", static_cast<uint8_t>(s[i]));
      i++;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += strprintf("\\x%02x", cp);
        } else if ((cp >= 0x80 && cp < 0xA0) || cp == 0xAD || cp == 0x2028 || cp == 0x2029 ||
                   cp == 0xFEFF) {
          out += strprintf("\\u%04x", cp);
        } else {
          out.append(s, i, n);
        }
    }
    i += n;
  }
  return out + "\"";
}

Error putString(uint8_t* field, size_t width, const std::string& s) {
  if (s.size() >= width) {
    return Error::withCause(strprintf("%s: %s longer than %zu bytes", ErrProtocol.text().c_str(),
                                      quote(s).c_str(), width - 1),
                            ErrProtocol);
  }
  std::memset(field, 0, width);
  std::memcpy(field, s.data(), s.size());
  return {};
}

std::string getString(const uint8_t* field, size_t width) {
  const void* z = std::memchr(field, 0, width);
  size_t n = z ? static_cast<size_t>(static_cast<const uint8_t*>(z) - field) : width;
  return std::string(reinterpret_cast<const char*>(field), n);
}

Error WriteHeader(Conn& w, uint16_t code, uint32_t status) {
  uint8_t h[kHeaderSize];
  putHeader(h, code, status);
  return w.write(h, sizeof h).err;
}

Result<Header> ReadHeader(Conn& r) {
  uint8_t h[kHeaderSize];
  if (Error e = r.readFull(h, sizeof h)) return e;
  return Header{get16(h), get16(h + 2), get32(h + 4)};
}

Result<std::string> MarshalDevice(const Device& d) {
  std::string out(kDeviceSize, '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  if (Error e = putString(p, kPathSize, d.Path)) return e;
  if (Error e = putString(p + 256, kBusIDSize, d.BusID)) return e;
  put32(p + 288, d.BusNum);
  put32(p + 292, d.DevNum);
  put32(p + 296, d.Speed);
  put16(p + 300, d.IDVendor);
  put16(p + 302, d.IDProduct);
  put16(p + 304, d.BCDDevice);
  p[306] = d.DeviceClass;
  p[307] = d.DeviceSubClass;
  p[308] = d.DeviceProtocol;
  p[309] = d.ConfigurationValue;
  p[310] = d.NumConfigurations;
  p[311] = d.NumInterfaces;
  return out;
}

Device UnmarshalDevice(const uint8_t (&p)[kDeviceSize]) {
  Device d;
  d.Path = getString(p, kPathSize);
  d.BusID = getString(p + 256, kBusIDSize);
  d.BusNum = get32(p + 288);
  d.DevNum = get32(p + 292);
  d.Speed = get32(p + 296);
  d.IDVendor = get16(p + 300);
  d.IDProduct = get16(p + 302);
  d.BCDDevice = get16(p + 304);
  d.DeviceClass = p[306];
  d.DeviceSubClass = p[307];
  d.DeviceProtocol = p[308];
  d.ConfigurationValue = p[309];
  d.NumConfigurations = p[310];
  d.NumInterfaces = p[311];
  return d;
}

Interface UnmarshalInterface(const uint8_t (&p)[kInterfaceSize]) {
  return {p[0], p[1], p[2]};
}

Error WriteRepDevlist(Conn& w, const std::vector<Device>& devices) {
  std::string msg(kHeaderSize + 4, '\0');
  auto* p = reinterpret_cast<uint8_t*>(msg.data());
  putHeader(p, OpRepDevlist, StatusOK);
  put32(p + kHeaderSize, static_cast<uint32_t>(devices.size()));
  for (const Device& d : devices) {
    if (d.Interfaces.size() > 255) {
      return Error::withCause(
          strprintf("%s: %zu interfaces", ErrProtocol.text().c_str(), d.Interfaces.size()),
          ErrProtocol);
    }
    Device rec = d;
    rec.NumInterfaces = static_cast<uint8_t>(d.Interfaces.size());
    auto m = MarshalDevice(rec);
    if (!m) return m.error();
    msg += *m;
    for (const Interface& i : d.Interfaces) appendInterface(msg, i);
  }
  return writeMsg(w, msg);
}

Error WriteReqImport(Conn& w, const std::string& busid) {
  uint8_t msg[kHeaderSize + kBusIDSize];
  putHeader(msg, OpReqImport, StatusOK);
  if (Error e = putString(msg + kHeaderSize, kBusIDSize, busid)) return e;
  return w.write(msg, sizeof msg).err;
}

Result<std::string> ReadReqImportBody(Conn& r) {
  uint8_t body[kBusIDSize];
  if (Error e = r.readFull(body, sizeof body)) return e;
  return getString(body, sizeof body);
}

Error WriteRepImport(Conn& w, uint32_t status, const Device* d) {
  std::string msg(kHeaderSize, '\0');
  putHeader(reinterpret_cast<uint8_t*>(msg.data()), OpRepImport, status);
  if (status == StatusOK) {
    if (!d)
      return Error::withCause(ErrProtocol.text() + ": import reply without a device", ErrProtocol);
    auto m = MarshalDevice(*d);
    if (!m) return m.error();
    msg += *m;
  }
  return writeMsg(w, msg);
}

}  // namespace vc::usbip
