#include "backend/select.h"

#include <gtest/gtest.h>

#include <typeinfo>

#include "backend/windows.h"

namespace vc::backend {
namespace {

TEST(SelectBackends, ByVelcordBackend) {
  // Unset: this platform's own (which each platform's test names).
  Backends own = platformBackends();
  ASSERT_TRUE(own.host && own.client);
  auto sameType = [](const auto& x, const auto& y) { return typeid(x) == typeid(y); };
  for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
    auto b = selectBackends(unset, false);
    ASSERT_TRUE(b.ok());
    ASSERT_TRUE(b->host && b->client);
    EXPECT_TRUE(sameType(*b->host, *own.host));
    EXPECT_TRUE(sameType(*b->client, *own.client));
    // --no-share wraps the share backend so that it only gives devices back.
    auto off = selectBackends(unset, true);
    ASSERT_TRUE(off.ok());
    ASSERT_TRUE(off->host);
    EXPECT_FALSE(sameType(*off->host, *own.host));
    EXPECT_EQ(shareMissing(off->host.get()), kSharingOffText);
  }
  // No backend at all: the node says it cannot.
  EXPECT_EQ(shareMissing(nullptr), "Sharing is not supported on this platform.");
  EXPECT_EQ(attachMissing(nullptr),
            "Using devices from other machines is not supported on this platform.");

  auto b = selectBackends("usbipd-win", false);
  ASSERT_TRUE(b.ok());
  EXPECT_NE(dynamic_cast<WinHost*>(b->host.get()), nullptr);
  EXPECT_NE(dynamic_cast<WinClient*>(b->client.get()), nullptr);
  EXPECT_EQ(shareMissing(b->host.get()), b->host->availability()->Missing());

  b = selectBackends("usbipd-win", true);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(dynamic_cast<WinHost*>(b->host.get()), nullptr);
  EXPECT_EQ(shareMissing(b->host.get()), kSharingOffText);
  EXPECT_NE(dynamic_cast<WinClient*>(b->client.get()), nullptr);

  auto bad = selectBackends("usbip-host", false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(),
            "VELCORD_BACKEND: unknown backend \"usbip-host\" (leave it unset, or use usbipd-win)");
}

// A backend without the availability capability can always work.
TEST(SelectBackends, MissingWithoutAvailability) {
  class Plain : public ClientBackend {
   public:
    Result<std::unique_ptr<Attached>> Attach(const Context&, ConnPtr, const std::string&) override {
      return Error::make("unused");
    }
  } plain;
  EXPECT_EQ(attachMissing(&plain), "");
}

}  // namespace
}  // namespace vc::backend
