// USB/IP operation phase: the device record, the 8-byte operation header and
// the device-list and import messages. Everything after a successful import
// is carried unparsed by the byte pump.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/conn.h"
#include "base/error.h"

namespace vc::usbip {

inline constexpr uint16_t kVersion = 0x0111;

inline constexpr uint16_t OpReqDevlist = 0x8005;
inline constexpr uint16_t OpRepDevlist = 0x0005;
inline constexpr uint16_t OpReqImport = 0x8003;
inline constexpr uint16_t OpRepImport = 0x0003;

inline constexpr uint32_t StatusOK = 0;
inline constexpr uint32_t StatusNoDevice = 4;
inline constexpr uint32_t StatusError = 5;

inline constexpr size_t kHeaderSize = 8;
inline constexpr size_t kDeviceSize = 312;
inline constexpr size_t kInterfaceSize = 4;
inline constexpr size_t kPathSize = 256;
inline constexpr size_t kBusIDSize = 32;
// Bus ids as Linux names USB devices: digits "-" digits, then optional
// ".digits" groups, each group at most 3 digits, shorter than kBusIDSize.
bool ValidBusID(const std::string& busid);

// Shared identity of every encoding failure ("usbip: protocol error").
extern const Error ErrProtocol;

struct Interface {
  uint8_t Class = 0;
  uint8_t SubClass = 0;
  uint8_t Protocol = 0;
  bool operator==(const Interface&) const = default;
};

struct Device {
  std::string Path;
  std::string BusID;
  uint32_t BusNum = 0;
  uint32_t DevNum = 0;
  uint32_t Speed = 0;
  uint16_t IDVendor = 0;
  uint16_t IDProduct = 0;
  uint16_t BCDDevice = 0;
  uint8_t DeviceClass = 0;
  uint8_t DeviceSubClass = 0;
  uint8_t DeviceProtocol = 0;
  uint8_t ConfigurationValue = 0;
  uint8_t NumConfigurations = 0;
  uint8_t NumInterfaces = 0;
  std::vector<Interface> Interfaces;

  uint32_t DevID() const { return (BusNum << 16) | DevNum; }
  bool operator==(const Device&) const = default;
};

struct Header {
  uint16_t version = 0;
  uint16_t code = 0;
  uint32_t status = 0;
};

Error WriteHeader(Conn& w, uint16_t code, uint32_t status);
// Reads exactly 8 bytes; the version is handed back unchecked.
Result<Header> ReadHeader(Conn& r);

Result<std::string> MarshalDevice(const Device& d);
Error WriteRepDevlist(Conn& w, const std::vector<Device>& devices);
Error WriteReqImport(Conn& w, const std::string& busid);
// The 32-byte body of an import request, read after its header.
Result<std::string> ReadReqImportBody(Conn& r);
// d is read only when status is 0.
Error WriteRepImport(Conn& w, uint32_t status, const Device* d);

// Decoding of the records the writers produce, for the importing side.
// Interfaces are left empty; NumInterfaces is as read.
Device UnmarshalDevice(const uint8_t (&rec)[kDeviceSize]);
Interface UnmarshalInterface(const uint8_t (&rec)[kInterfaceSize]);

// Fixed-width zero-terminated text fields.
Error putString(uint8_t* field, size_t width, const std::string& s);
std::string getString(const uint8_t* field, size_t width);

// Big-endian helpers, shared with the URB layer of the simulator.
inline void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline uint16_t get16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace vc::usbip
