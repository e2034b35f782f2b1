/*
 * Exercises the event bus through its public methods. Most calls pass a zero wait, which turns
 * after() into a plain poll; the waiting test uses long waits that a concurrent task must cut
 * short. Each test builds its own bus, so numbers start at 1 every time.
 */
#include "daemon/events.h"

#include <gtest/gtest.h>

#include "base/spawn.h"

namespace vc::daemon {
namespace {

TEST(EventBus, HoldsTheNewestAndSaysWhatANewcomerLost) {
  Events bus;
  Context ctx = Context::background();
  EXPECT_TRUE(bus.after(0, ctx, Duration::zero()).events.empty());
  // Publishes 522 events into room for 512, so numbers 1 to 10 fall out and 11 becomes the oldest
  // held.
  for (size_t i = 0; i < kEventsKept + 10; ++i)
    bus.publish("share-added", {{"n", std::to_string(i)}});
  EXPECT_EQ(bus.last(), kEventsKept + 10);

  auto all = bus.after(0, ctx, Duration::zero());
  EXPECT_TRUE(all.lost);
  ASSERT_EQ(all.events.size(), kEventsKept);
  EXPECT_EQ(all.events.front().seq, 11u);
  // The field n counts from 0 and seq from 1, so event 522 carries 521.
  EXPECT_EQ(all.events.back().fields, (Events::Fields{{"n", std::to_string(kEventsKept + 9)}}));

  // Right at the oldest held: nothing lost.
  auto edge = bus.after(10, ctx, Duration::zero());
  // A reader at 10 needs 11 next, which is exactly the front.
  EXPECT_FALSE(edge.lost);
  EXPECT_EQ(edge.events.size(), kEventsKept);
  auto tail = bus.after(kEventsKept + 8, ctx, Duration::zero());
  EXPECT_FALSE(tail.lost);
  ASSERT_EQ(tail.events.size(), 2u);
  EXPECT_EQ(tail.events[0].seq, kEventsKept + 9);

  json::Json j = toJson(tail.events[1]);
  // The first 19 characters end just before the time value, which differs on each run. They also
  // pin seq ahead of time in the encoded order.
  EXPECT_EQ(json::encode(j).substr(0, 19), "{\"seq\":522,\"time\":\"");
  EXPECT_EQ(j["kind"], "share-added");
}

TEST(EventBus, AReaderWaitsForTheNextOrItsContext) {
  Events bus;
  Context ctx = Context::background().child();
  // The publish may land before or during the wait; both orders pass because after() checks the
  // number before it sleeps.
  Task pub([&] { bus.publish("pairing-added", {{"peer", "bravo"}}); });
  auto b = bus.after(0, ctx, std::chrono::seconds(30));
  pub.join();
  ASSERT_EQ(b.events.size(), 1u);
  EXPECT_EQ(b.events[0].kind, "pairing-added");

  Task cancel([&] { ctx.cancel(); });
  // Event 1 counts as seen here, so only the cancel can end this wait ahead of its 30 seconds.
  EXPECT_TRUE(bus.after(1, ctx, std::chrono::seconds(30)).events.empty());
  cancel.join();
}

TEST(EventBus, DevicesPluggedAndUnpluggedFromSuccessiveLists) {
  Events bus;
  auto dev = [](std::string busid, std::string product) {
    backend::HostDevice d;
    d.Remote.BusID = std::move(busid);
    d.Remote.Key = "0403:6001";
    d.Remote.Product = std::move(product);
    return d;
  };
  // The first list is the baseline and publishes nothing, even for a device already present.
  bus.devices({dev("1-1", "Keyboard")});
  EXPECT_EQ(bus.last(), 0u);
  bus.devices({dev("1-1", "Keyboard"), dev("1-2", "Serial")});
  // The second list adds 1-2 and this one drops 1-1, giving one event each, in that order.
  bus.devices({dev("1-2", "Serial")});
  auto b = bus.after(0, Context::background(), Duration::zero());
  ASSERT_EQ(b.events.size(), 2u);
  EXPECT_EQ(b.events[0].kind, "device-plugged");
  EXPECT_EQ(b.events[0].fields,
            (Events::Fields{{"busid", "1-2"}, {"key", "0403:6001"}, {"name", "Serial"}}));
  EXPECT_EQ(b.events[1].kind, "device-unplugged");
  // The unplugged device is missing from the new list, so its fields come from the remembered one.
  EXPECT_EQ(b.events[1].fields[0].second, "1-1");
}

}  // namespace
}  // namespace vc::daemon

namespace vc::daemon {
namespace {

TEST(EventBus, ReadersAreLimited) {
  Events bus;
  for (int i = 0; i < kEventReaders; ++i) ASSERT_TRUE(bus.joinReader());
  EXPECT_FALSE(bus.joinReader());
  // Giving back one place must make room for exactly one more reader.
  bus.leaveReader();
  EXPECT_TRUE(bus.joinReader());
}

}  // namespace
}  // namespace vc::daemon
