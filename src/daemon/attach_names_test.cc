/*
 * Checks the device text helpers by value, with no daemon or peer involved. One test runs a table
 * of specs through the validator; the other covers key comparison, labels, stored devices and
 * shell quoting.
 */
#include "daemon/attach_names.h"

#include <gtest/gtest.h>

namespace vc::daemon {
namespace {

TEST(AttachNames, SpecsThatCanNameADevice) {
  struct Case {
    std::string spec;
    bool ok;
  } cases[] = {
      {"1-2", true},
      {"3-1.4.2", true},
      {" 1-2 ", true},
      {"04b8:0005", true},
      {"04B8:0005:L3150X", true},
      {"0403:6001:A5:0", true},
      {"0403:6001:", true},
      {"9-9", true},
      {"04b8:*", false},
      {"ET-2710 Series", false},
      {"403:6001", false},
      {"04b8:00055", false},
      {"usb1", false},
      {"1-", false},
      {"1-2:1.0", false},
      {"0403:600g", false},
  };
  // Streaming the spec into the failure message tells which row of the table broke.
  for (const auto& c : cases) EXPECT_EQ(validDeviceSpec(c.spec), c.ok) << c.spec;
}

TEST(AttachNames, KeysAndLabels) {
  EXPECT_TRUE(sameKey("04B8:0005:L3150X", "04b8:0005:L3150X"));
  EXPECT_FALSE(sameKey("04b8:0005:l3150x", "04b8:0005:L3150X"));
  EXPECT_FALSE(sameKey("04b8:0005", "04b8:0005:L3150X"));
  // Equal bus ids still do not compare as the same key, since neither has a colon to split at.
  EXPECT_FALSE(sameKey("1-2", "1-2"));

  EXPECT_EQ(deviceLabel("1-2", "FT232R USB UART", "0403:6001:A10K3"),
            "1-2 FT232R USB UART (0403:6001:A10K3)");
  EXPECT_EQ(deviceLabel("1-2", "", "0403:6001"), "1-2 0403:6001");
  EXPECT_EQ(deviceLabel("", "", ""), "");
  // Present is left untouched, so this also relies on a new RemoteDevice counting as not plugged
  // in.
  wire::RemoteDevice gone;
  gone.Key = "04b8:0005";
  EXPECT_EQ(deviceLabel(gone), "04b8:0005 (not plugged in)");

  // A stored key stands for the device that specs of it match.
  auto d = storedDevice("0403:6001:A5:0", "1-2");
  EXPECT_EQ(d.VID, "0403");
  EXPECT_EQ(d.PID, "6001");
  EXPECT_EQ(d.Serial, "A5:0");
  EXPECT_EQ(d.BusID, "1-2");

  EXPECT_EQ(shellWord("0403:6001:A10K3"), "0403:6001:A10K3");
  // The space is what triggers quoting; colons alone do not.
  EXPECT_EQ(shellWord("0403:6001:A 1"), "\"0403:6001:A 1\"");
}

}  // namespace
}  // namespace vc::daemon
