#include "base/json.h"

#include <gtest/gtest.h>

namespace vc::json {
namespace {

TEST(Json, EncodeKeepsOrderAndEscapesHtml) {
  Json j = Json::object();
  j["zeta"] = "<a href='x'>&</a>";
  j["alpha"] = "line\u2028sep\u2029";
  EXPECT_EQ(encode(j),
            "{\"zeta\":\"\\u003ca "
            "href='x'\\u003e\\u0026\\u003c/a\\u003e\",\"alpha\":\"line\\u2028sep\\u2029\"}");
  EXPECT_EQ(encode(Json::array(), 2), "[]");
}

TEST(Json, DecodeFirstValueStrictly) {
  struct Case {
    std::string in, err;
  } cases[] = {
      {"", "EOF"},
      {"  \n", "EOF"},
      {"{\"a\":1", "unexpected EOF"},
      {"{\"a\":1} and then junk", ""},
      {"[1,2]", ""},
  };
  for (const auto& c : cases) {
    auto r = decodeFirst(c.in);
    EXPECT_EQ(r.ok() ? "" : r.error().text(), c.err) << c.in;
  }
  // A number out of a double's range is an error value, not a throw that
  // would take the daemon down (found by fuzzing the peer link).
  auto huge = decodeFirst("{\"v\": 2e999}");
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().text(), "json: number overflow parsing '2e999'");
  auto bad = decodeFirst("{x}");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text().rfind("json: ", 0), 0u) << bad.error().text();
  // decode takes the whole text.
  EXPECT_TRUE(decode("{\"a\":1} \n").ok());
  EXPECT_EQ(decode("").error().text(), "EOF");
  auto twice = decode("{\"a\":1} {}");
  ASSERT_FALSE(twice.ok());
  EXPECT_NE(twice.error().text().find("expected end of input"), std::string::npos);
  Json obj = *decodeFirst(R"({"device":"3-1","extra":true})");
  EXPECT_EQ(rejectUnknown(obj, {"device"}).text(), "json: unknown field \"extra\"");
  EXPECT_FALSE(rejectUnknown(obj, {"device", "extra"}));
}

TEST(Json, NestingDeeperThanTheLimitIsRefusedBeforeParsing) {
  auto nest = [](int n, const std::string& inner = "1") {
    return std::string(n, '[') + inner + std::string(n, ']');
  };
  const std::string tooDeep = "json: nested deeper than 8 levels";
  struct Case {
    std::string in, err;
  } cases[] = {
      {nest(kMaxDepth), ""},
      {nest(kMaxDepth + 1), tooDeep},
      // What an attacker sends: a line of nothing but openings.
      {std::string(262143, '['), tooDeep},
      {"{\"a\":" + nest(kMaxDepth) + "}", tooDeep},
      {"{\"a\":" + nest(kMaxDepth - 1) + "}", ""},
      // Brackets inside strings, also after an escaped quote, are text.
      {R"({"a":"[[[[[[[[[[[[[[[[{{{{{{{{{{{"})", ""},
      {R"({"a":"\"[[[[[[[[[[[[[[[[[[[[[["})", ""},
      // Only the first value counts; the rest is never read.
      {"{} " + std::string(100, '['), ""},
      {"\"[[[[[[[[[[[[[[\"", ""},
  };
  for (const auto& c : cases) {
    auto r = decodeFirst(c.in);
    EXPECT_EQ(r.ok() ? "" : r.error().text(), c.err) << c.in.substr(0, 60);
  }
  EXPECT_TRUE(decodeFirst(nest(20), 20).ok()) << "a caller may allow more";
}

}  // namespace
}  // namespace vc::json
