/*
 * Tests how the receiver inventory is written to receivers.json: its exact text, file and folder
 * modes, sort order, and errors returned. It also covers how ReceiverPorts hands out per-role port
 * slots that are kept for a key, how resolveDongle finds a known receiver in a fresh enumeration,
 * how RTL instance ids are recognised, and how awaitReceiver repeats its test on a manual clock
 * until it passes or the context ends.
 */
#include "receivers/receiver_inventory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "emu/emu_dirs.h"
#include "util/clock.h"
#include "util/log.h"

namespace orvane {
namespace {

class InventoryFile : public ::testing::Test {
 protected:
  // The configuration sits in a data folder that does not exist yet, and the inventory is written
  // beside it.
  DeviceConfig cfg() const {
    DeviceConfig c;
    c.setPath(dir / "data" / "agent.json");
    return c;
  }
  std::string written() const { return emu::readText(dir / "data" / "receivers.json"); }

  emu::TempDir dir{"orvane-inventory"};
  // 2025-03-01T12:00:00.75Z: the stamp drops the fraction.
  const SysTime at = SysTime(std::chrono::seconds(1740830400)) + 750ms;
};

TEST_F(InventoryFile, NoReceiversIsAnEmptyArrayInANewFolder) {
  // A false result means no error; the test at the end of this group gets a true one for a failed
  // write.
  ASSERT_FALSE(writeReceiverInventory(cfg(), {}, at));
  // Two-space indentation, a trailing newline, and a timestamp with whole seconds only.
  EXPECT_EQ(written(), "{\n  \"schemaVersion\": 1,\n  \"updatedAt\": \"2025-03-01T12:00:00Z\",\n  \"receivers\": []\n}\n");
  // The created folder gets 0755 and the file 0644.
  EXPECT_EQ(emu::fileMode(dir / "data" / "receivers.json"), 0644u);
  EXPECT_EQ(emu::fileMode(dir / "data"), 0755u);
}

TEST_F(InventoryFile, EntriesSortedByRoleThenKeyWithEmptyFieldsLeftOut) {
  // Fields in order: key, serial, product, index, role, frequency, beast, sbs and vdl2 ports,
  // receiver id. Empty strings and zero ports are left out of the output, but index 0 is kept.
  std::vector<ReceiverInventory> list = {
      {"1-4", "B", "", 1, "vdl2", 136975000, 0, 0, 5553, "id-b"},
      {"1-5", "C", "P", 2, "adsb", 1090000000, 30105, 30103, 0, ""},
      {"1-3", "A", "RTL2838UHIDIR", 0, "adsb", 1090000000, 30005, 30003, 0, "681bebd2-631e-825b"},
  };
  ASSERT_FALSE(writeReceiverInventory(cfg(), list, at));
  // Comparing parsed JSON ignores key order, so field order is checked separately with dump().
  auto doc = Json::parse(written());
  const Json want = Json::parse(R"([
    {"key": "1-3", "serial": "A", "product": "RTL2838UHIDIR", "index": 0, "role": "adsb",
     "frequencyHz": 1090000000, "beastPort": 30005, "sbsPort": 30003, "receiverId": "681bebd2-631e-825b"},
    {"key": "1-5", "serial": "C", "product": "P", "index": 2, "role": "adsb", "frequencyHz": 1090000000,
     "beastPort": 30105, "sbsPort": 30103},
    {"key": "1-4", "serial": "B", "index": 1, "role": "vdl2", "frequencyHz": 136975000, "vdl2Port": 5553,
     "receiverId": "id-b"}])");
  EXPECT_EQ(doc["receivers"], want);
  // Field order as published.
  EXPECT_EQ(list[2].toJson().dump(),
            R"({"key":"1-3","serial":"A","product":"RTL2838UHIDIR","index":0,"role":"adsb","frequencyHz":1090000000,)"
            R"("beastPort":30005,"sbsPort":30003,"receiverId":"681bebd2-631e-825b"})");
}

TEST_F(InventoryFile, WriteErrorsAreReturned) {
  // A plain file where the data folder should be makes creating the folder fail.
  emu::writeText(dir / "data", "a file where the folder should be");
  EXPECT_TRUE(writeReceiverInventory(cfg(), {}, at));
}

TEST(ReceiverPortsTest, SlotsPerRoleAndStableAllocations) {
  ReceiverPorts ports;
  // ADS-B slots start at 30005/30003 and step by 100, VDL2 ports start at 5553 and step by 1, and
  // any other role gets an all-zero set.
  EXPECT_EQ(ports.forReceiver("1-3", "adsb"), (ReceiverPortSet{30005, 30003, 0}));
  EXPECT_EQ(ports.forReceiver("1-4", "vdl2"), (ReceiverPortSet{0, 0, 5553}));
  EXPECT_EQ(ports.forReceiver("1-5", "adsb"), (ReceiverPortSet{30105, 30103, 0}));
  EXPECT_EQ(ports.forReceiver("1-3", "adsb"), (ReceiverPortSet{30005, 30003, 0})) << "kept for the run";
  EXPECT_EQ(ports.forReceiver("1-6", "vdl2"), (ReceiverPortSet{0, 0, 5554}));
  EXPECT_EQ(ports.forReceiver("1-7", "uat"), ReceiverPortSet{});
  EXPECT_EQ(ports.forReceiver("1-3", "vdl2"), (ReceiverPortSet{0, 0, 5555})) << "a new role is a new allocation";

  ReceiverPorts many;
  // Keys k2 to k349 take ADS-B slots 0 to 347, so "a" gets slot 348: 30005+34800 = 64805. "b"
  // takes slot 349, the last of 350.
  for (int i = 2; i < 350; ++i) many.forReceiver("k" + std::to_string(i), "adsb");
  EXPECT_EQ(many.forReceiver("a", "adsb"), (ReceiverPortSet{30005 + 100 * 348, 30003 + 100 * 348, 0}));
  EXPECT_EQ(many.forReceiver("b", "adsb"), (ReceiverPortSet{30005 + 100 * 349, 30003 + 100 * 349, 0}));
  EXPECT_EQ(many.forReceiver("c", "adsb"), ReceiverPortSet{}) << "the 351st ADS-B receiver";
  // A refused request allocates nothing, so asking again is refused again.
  EXPECT_EQ(many.forReceiver("c", "adsb"), ReceiverPortSet{});

  ReceiverPorts vdl;
  // 1000 VDL2 keys fill ports 5553 to 6552. k999 keeps 5553+999 = 6552, and any new key is
  // refused.
  for (int i = 0; i < 1000; ++i) vdl.forReceiver("k" + std::to_string(i), "vdl2");
  EXPECT_EQ(vdl.forReceiver("k999", "vdl2"), (ReceiverPortSet{0, 0, 6552}));
  EXPECT_EQ(vdl.forReceiver("last", "vdl2"), ReceiverPortSet{});
}

TEST(ResolveDongle, SameKeyAndIdentityWithTheFreshIndex) {
  const Dongle d{0, "ABC123", "P", "1-3"};
  // Entry 0 shares the port but has another product, entry 1 has another port, and only entry 2
  // matches both, so the fresh index 2 is returned.
  const std::vector<Dongle> fresh = {{0, "ABC123", "Q", "1-3"}, {1, "ABC123", "P", "1-4"}, {2, "ABC123", "P", "1-3"}};
  auto found = resolveDongle(d, fresh);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Index, 2);
  EXPECT_FALSE(resolveDongle(d, {{0, "XYZ", "P", "1-3"}}));
  EXPECT_FALSE(resolveDongle(d, {}));
}

TEST(ReceiverPresence, RTLInstanceIds) {
  struct Case {
    const char* id;
    bool want;
  };
  // The expected results: VID and PID are matched without regard to case, PID 2838 and 2832
  // qualify, and the PID must end at a backslash, an & or the end. A HID prefix, another PID, or
  // an empty id does not match.
  const Case cases[] = {
      {"USB\\VID_0BDA&PID_2838\\00000001", true}, {"usb\\vid_0bda&pid_2832&mi_00\\7&1", true},
      {"USB\\VID_0BDA&PID_2838", true},           {"USB\\VID_0BDA&PID_28381\\X", false},
      {"USB\\VID_0BDA&PID_2831\\X", false},       {"HID\\VID_0BDA&PID_2838\\X", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isRTLPnPID(c.id), c.want) << c.id;

  // The list is NUL-separated. The second argument says whether it could be read, and false gives
  // false whatever the list holds.
  const std::string two = std::string("USB\\VID_1D6B&PID_0002\\1") + '\0' + "USB\\VID_0BDA&PID_2838\\1-3";
  EXPECT_TRUE(rtlPnPIDsPresent(two, true));
  EXPECT_FALSE(rtlPnPIDsPresent(two, false)) << "a fingerprint that could not be read";
  EXPECT_FALSE(rtlPnPIDsPresent("USB\\VID_1D6B&PID_0002\\1", true));
  EXPECT_FALSE(rtlPnPIDsPresent("", true));
}

TEST(ReceiverPresence, AwaitTestsEveryPeriodUntilItPassesOrTheContextEnds) {
  ManualClock clock;
  std::atomic<int> calls{0};
  std::atomic<bool> present{false};
  auto test = [&] {
    ++calls;
    return present.load();
  };
  auto [ctx, cancel] = withCancel(Context::background(clock));
  auto waited = std::async(std::launch::async, [&, c = ctx] { return awaitReceiver(c, 5s, test); });
  // The first test runs at once. Waiting for a pending timer ensures the 5 s advance wakes the
  // wait that follows it.
  ASSERT_TRUE(clock.awaitPending(1));
  clock.advance(5s);
  ASSERT_TRUE(clock.awaitPending(1));
  // Two calls so far: one at the start and one after the first period.
  EXPECT_EQ(calls.load(), 2);
  present = true;
  // The third test passes, so the wait returns true.
  clock.advance(5s);
  EXPECT_TRUE(waited.get());

  present = false;
  cancel();
  // The context has already ended, yet one test still runs: with present false the result is
  // false, and with present true it is true.
  EXPECT_FALSE(awaitReceiver(ctx, 5s, test));
  present = true;
  EXPECT_TRUE(awaitReceiver(ctx, 5s, test)) << "a passing test wins over an ended context";
}

}  // namespace
}  // namespace orvane
