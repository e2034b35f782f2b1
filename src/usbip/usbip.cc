/*
 * Turns devices, headers and import requests into fixed-offset, big-endian bytes and back. Writers
 * build the complete message in memory and hand it to the connection in one write, so an encoding
 * error returns before a byte is sent. Device records go through MarshalDevice and its text fields
 * through putString, whose error, caused by ErrProtocol, passes up unchanged. Readers take an
 * exact byte count and then decode; they check neither version nor code, which is left to the
 * caller.
 */
#include "usbip/usbip.h"

#include "base/text.h"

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

}  // namespace

bool ValidBusID(const std::string& b) {
  if (b.empty() || b.size() >= kBusIDSize) return false;
  size_t i = 0;
  // Accepts a run of 1 to 3 digits at i. An overlong run is consumed whole and then refused, so
  // "1234-1" fails instead of being split.
  auto digits = [&] {
    size_t st = i;
    while (i < b.size() && b[i] >= '0' && b[i] <= '9') i++;
    return i > st && i - st <= 3;
  };
  // The bounds test must precede b[i++], which also steps over the dash before the second run.
  // "1-1.4" leaves i at 3, and the loop then takes ".4".
  if (!digits() || i >= b.size() || b[i++] != '-' || !digits()) return false;
  while (i < b.size()) {
    // A trailing dot fails because digits() finds an empty run at the end.
    if (b[i++] != '.' || !digits()) return false;
  }
  return true;
}

Error putString(uint8_t* field, size_t width, const std::string& s) {
  // Equality is refused too, as one byte must stay for the terminator: width 32 takes at most 31
  // characters.
  if (s.size() >= width) {
    return Error::withCause(strprintf("%s: %s longer than %zu bytes", ErrProtocol.text().c_str(),
                                      quote(s).c_str(), width - 1),
                            ErrProtocol);
  }
  // Clearing the full width supplies the terminator and the padding; WriteReqImport passes an
  // uninitialised buffer and relies on this.
  std::memset(field, 0, width);
  std::memcpy(field, s.data(), s.size());
  return {};
}

std::string getString(const uint8_t* field, size_t width) {
  // A field without a zero byte is accepted and yields all width bytes, so a 32-character bus id
  // can be read that putString would refuse to write.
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
  // Offsets follow from the widths: path from 0, bus id from 256, three 32-bit numbers from 288,
  // three 16-bit ones from 300, then six single bytes ending at 311. UnmarshalDevice must use the
  // same ones.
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
  // The 4 extra bytes hold the device count, so an empty list is a 12-byte message.
  std::string msg(kHeaderSize + 4, '\0');
  auto* p = reinterpret_cast<uint8_t*>(msg.data());
  putHeader(p, OpRepDevlist, StatusOK);
  put32(p + kHeaderSize, static_cast<uint32_t>(devices.size()));
  for (const Device& d : devices) {
    // The count travels in one byte: 256 would wrap to 0 and the reader would take interface
    // records for the next device.
    if (d.Interfaces.size() > 255) {
      return Error::withCause(
          strprintf("%s: %zu interfaces", ErrProtocol.text().c_str(), d.Interfaces.size()),
          ErrProtocol);
    }
    // The copy lets the count sent match the interface records appended below, leaving the
    // caller's device untouched.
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
  // A refusal is the bare 8-byte header. StatusOK adds the 312-byte record, 320 bytes in all,
  // without interface records.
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
