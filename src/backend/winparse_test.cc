/*
 * Checks the parsers on literal strings, so no tool has to run and no device has to be plugged in.
 * Most tests are tables: each row holds one input with its expected result, and a trace or message
 * names the row that failed. The JSON tests build their input with doc() or write the whole
 * document out. One bad entry can either be skipped or fail the whole document, and the tests keep
 * these two outcomes apart.
 */
#include "backend/winparse.h"

#include <gtest/gtest.h>

namespace vc::backend {
namespace {

// The caller supplies the commas between entries; an empty argument gives an empty Devices array.
std::string doc(const std::string& entries) {
  return R"({"Devices": [)" + entries + "]}";
}

// When row is false the fields after it are not compared, so those cases leave them empty.
struct StateCase {
  const char* name;
  std::string entry;
  bool row;  // a row is expected
  // The key is the lower-case vendor and product id, followed by the serial if there is one. A
  // tail such as 7&2A3B&0&0000 gives no serial, so that key stops at 046d:c52b.
  std::string key, serial;
  bool inUse;
  // "shared" is expected as soon as PersistedGuid is a string, even an empty one; without the
  // field the driver is empty.
  std::string driver;
};

TEST(ParseUsbipdState, InstanceIdsAndFields) {
  // In these raw strings the two backslashes are JSON's escape for one, so the parser sees
  // USB\VID_0403&PID_6001\A50285BI. The serial keeps its case while the ids are lowered.
  const StateCase cases[] = {
      {"serial", R"({"BusId":"3-1","InstanceId":"USB\\VID_0403&PID_6001\\A50285BI"})", true,
       "0403:6001:A50285BI", "A50285BI", false, ""},
      {"interface suffix, generated tail",
       R"({"BusId":"3-2","InstanceId":"USB\\VID_046D&PID_C52B&MI_00\\7&2A3B&0&0000"})", true,
       "046d:c52b", "", false, ""},
      {"lower-case instance id", R"({"BusId":"3-3","InstanceId":"usb\\vid_abcd&pid_ef01\\sn1"})",
       true, "abcd:ef01:sn1", "sn1", false, ""},
      {"client attached",
       R"({"BusId":"1-4","ClientIPAddress":"10.0.0.2","InstanceId":"USB\\VID_1234&PID_5678\\X"})",
       true, "1234:5678:X", "X", true, ""},
      {"bound",
       R"({"BusId":"1-5","PersistedGuid":"0d6cf3a4-0000-4000-8000-000000000005","InstanceId":"USB\\VID_1234&PID_5678\\Y"})",
       true, "1234:5678:Y", "Y", false, "shared"},
      {"bound with an empty guid",
       R"({"BusId":"1-6","PersistedGuid":"","InstanceId":"USB\\VID_1234&PID_5678\\Z"})", true,
       "1234:5678:Z", "Z", false, "shared"},
      {"no bus id", R"({"BusId":null,"InstanceId":"USB\\VID_0403&PID_6001\\A"})", false, "", "",
       false, ""},
      {"empty bus id", R"({"BusId":"","InstanceId":"USB\\VID_0403&PID_6001\\A"})", false, "", "",
       false, ""},
      {"not a USB instance", R"({"BusId":"2-1","InstanceId":"HID\\VID_0403&PID_6001\\A"})", false,
       "", "", false, ""},
      {"short vendor id", R"({"BusId":"2-2","InstanceId":"USB\\VID_403&PID_6001\\A"})", false, "",
       "", false, ""},
      {"no tail", R"({"BusId":"2-3","InstanceId":"USB\\VID_0403&PID_6001"})", false, "", "", false,
       ""},
      {"interface suffix, no tail",
       R"({"BusId":"2-4","InstanceId":"USB\\VID_0403&PID_6001&MI_00"})", false, "", "", false, ""},
      {"hex digits in any case", R"({"BusId":"2-5","InstanceId":"Usb\\Vid_aBcD&pId_00fF\\S"})",
       true, "abcd:00ff:S", "S", false, ""},
      {"tail ending in a Windows line end",
       R"({"BusId":"2-8","InstanceId":"USB\\VID_0403&PID_6001\\A\r\n"})", false, "", "", false, ""},
      {"tail over two lines", R"({"BusId":"2-6","InstanceId":"USB\\VID_0403&PID_6001\\A\nB"})",
       false, "", "", false, ""},
      {"something between the ids", R"({"BusId":"2-7","InstanceId":"USB\\VID_0403_&PID_6001\\A"})",
       false, "", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = ParseUsbipdState(doc(c.entry));
    ASSERT_TRUE(rows.ok()) << rows.error().text();
    // An entry that does not qualify is left out, yet the parse as a whole still succeeds.
    if (!c.row) {
      EXPECT_TRUE(rows->empty());
      continue;
    }
    ASSERT_EQ(rows->size(), 1u);
    const HostDevice& d = (*rows)[0];
    EXPECT_EQ(d.Remote.Key, c.key);
    EXPECT_EQ(d.Remote.Serial, c.serial);
    // Four hex digits, a colon and four more make 9 characters: 0403:6001:A50285BI is cut to
    // 0403:6001.
    EXPECT_EQ(d.Remote.VID + ":" + d.Remote.PID, c.key.substr(0, 9));
    EXPECT_EQ(d.Remote.InUse, c.inUse);
    EXPECT_TRUE(d.Remote.Present);
    EXPECT_EQ(d.Driver, c.driver);
    EXPECT_EQ(d.Dev.BusID, d.Remote.BusID);
    // Dev is compared with a default Device that has only its bus id set, so a parser that began
    // to fill in other compared fields would fail here.
    usbip::Device zero;
    zero.BusID = d.Remote.BusID;
    EXPECT_EQ(d.Dev, zero);
  }
}

// 1-2 comes before 1-1 in the input, so sorting the rows would show up here. The extra IsForced
// field must not disturb the parse.
TEST(ParseUsbipdState, KeepsOrderAndDescription) {
  auto rows = ParseUsbipdState(doc(
      R"({"BusId":"1-2","Description":"USB Serial Converter","InstanceId":"USB\\VID_0403&PID_6001\\A","IsForced":false},)"
      R"({"BusId":"1-1","Description":"Mouse","InstanceId":"USB\\VID_046D&PID_C52B\\B"})"));
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Remote.BusID, "1-2");
  EXPECT_EQ((*rows)[0].Remote.Product, "USB Serial Converter");
  EXPECT_EQ((*rows)[1].Remote.BusID, "1-1");
  EXPECT_EQ((*rows)[1].Remote.Product, "Mouse");
}

// usbipd.exe writes its document with Windows line ends.
TEST(ParseUsbipdState, WindowsLineEnds) {
  // Here the line ends stand between JSON tokens, where they are mere white space; inside an
  // instance id, as in the table above, they make the entry drop out. Both parsers get the same
  // text.
  std::string out =
      "{\r\n  \"Devices\": [\r\n    {\r\n      \"BusId\": \"3-1\",\r\n      \"Description\": "
      "\"USB Serial Converter\",\r\n      \"InstanceId\": "
      "\"USB\\\\VID_0403&PID_6001\\\\A50285BI\",\r\n"
      "      \"PersistedGuid\": \"aaaaaaaa-0000-4000-8000-000000000001\"\r\n    }\r\n  ]\r\n}\r\n";
  auto rows = ParseUsbipdState(out);
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Remote.Key, "0403:6001:A50285BI");
  EXPECT_EQ((*rows)[0].Remote.Product, "USB Serial Converter");
  auto g = ParseUsbipdGUIDs(out);
  ASSERT_TRUE(g.ok()) << g.error().text();
  EXPECT_EQ(g->at("3-1"), "aaaaaaaa-0000-4000-8000-000000000001");
}

// A bus id of the wrong type, such as the number 7, fails the whole document, whereas a null one
// only drops its entry.
TEST(ParseUsbipdState, UndecodableOutput) {
  for (const char* out : {"", "usbipd: error: access denied", R"({"Devices": 5})",
                          R"({"Devices": [{"BusId": 7}]})", "[1,2]"}) {
    SCOPED_TRACE(out);
    auto rows = ParseUsbipdState(out);
    ASSERT_FALSE(rows.ok());
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(rows.error().text().rfind("usbipd state: ", 0), 0u) << rows.error().text();
    EXPECT_FALSE(ParseUsbipdGUIDs(out).ok());
  }
  EXPECT_EQ(ParseUsbipdState("").error().text(), "usbipd state: EOF");
}

// A null, empty or absent value on either side leaves the entry out. The first entry's InstanceId
// is just "x", so this map does not ask for a USB instance as ParseUsbipdState does.
TEST(ParseUsbipdGUIDs, OnlyEntriesWithBoth) {
  auto g = ParseUsbipdGUIDs(doc(
      R"({"BusId":"1-1","PersistedGuid":"aaaaaaaa-0000-4000-8000-000000000001","InstanceId":"x"},)"
      R"({"BusId":null,"PersistedGuid":"bbbbbbbb-0000-4000-8000-000000000002"},)"
      R"({"BusId":"1-3","PersistedGuid":""},)"
      R"({"BusId":"1-4","PersistedGuid":null},)"
      R"({"BusId":"1-5"})"));
  ASSERT_TRUE(g.ok()) << g.error().text();
  std::map<std::string, std::string> want{{"1-1", "aaaaaaaa-0000-4000-8000-000000000001"}};
  EXPECT_EQ(*g, want);
}

// The whole string must match: a trailing line feed, a brace or one digit too many fails it. Only
// ASCII digits count in a bus id, so the Arabic-Indic one is refused, and 0-0 passes because the
// values have no lower limit.
TEST(WinIds, BusIdsAndGuids) {
  for (const char* ok : {"1-1", "3-12", "123-456", "0-0"}) EXPECT_TRUE(validWinBusID(ok)) << ok;
  for (const char* bad :
       {"", "1", "1-", "-1", "1-2-3", "abc", "1234-1", "1-1234", "1-1.2", "1 -1", "1-1\n", "١-1"})
    EXPECT_FALSE(validWinBusID(bad)) << bad;
  for (const char* ok :
       {"0d6cf3a4-1b2c-4000-8000-00000000000a", "ABCDEF01-2345-6789-ABCD-EF0123456789"})
    EXPECT_TRUE(ValidGUID(ok)) << ok;
  for (const char* bad :
       {"", "0d6cf3a4-1b2c-4000-8000-00000000000", "0d6cf3a41b2c-4000-8000-00000000000a",
        "{0d6cf3a4-1b2c-4000-8000-00000000000a}", "0d6cf3a4-1b2c-4000-8000-00000000000g",
        "0d6cf3a4-1b2c-4000-8000-00000000000a0", "--bind"})
    EXPECT_FALSE(ValidGUID(bad)) << bad;
}

// Output counts either as one bare number or through the word "port" in any case, followed by a
// number. The first "port" with a number wins: "imported 2 devices to port 6" passes over the one
// inside "imported" and gives 6. A number too large for the result gives 0, as does a bare "3 4".
TEST(ParseAttachPort, Forms) {
  const std::pair<const char*, int> cases[] = {
      {"3", 3},
      {"  12\r\n", 12},
      {"3\r\n", 3},
      {"\r\n", 0},
      {"succesfully attached to port 4\r\n", 4},
      {"Port:\r\n  7\r\n", 7},
      {"device attached\r\nport 6\r\n", 6},
      {"attached to Port: 5", 5},
      {"succesfully attached to port 4", 4},
      {"PORT#7 ready", 7},
      {"port12", 12},
      {"port :  9", 9},
      {"Port: 2\nport: 3", 2},
      {"0", 0},
      {"", 0},
      {"device attached", 0},
      {"port: none", 0},
      {"port 99999999999999999999", 0},
      {"99999999999999999999", 0},
      {"-3", 0},
      {"3 4", 0},
      {"imported 2 devices to port 6", 6},
      {"report 8", 8},
      {"port: none, port 3", 3},
      {"port:\t#4", 0},
      {"port\v5", 0},
  };
  for (const auto& [out, port] : cases) EXPECT_EQ(ParseAttachPort(out), port) << out;
}

}  // namespace
}  // namespace vc::backend
