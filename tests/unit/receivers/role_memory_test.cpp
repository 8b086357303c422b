/*
 * Tests how receivers get their identities and roles. A digest of device name and port gives the
 * receiver id, and serial and product give band hints. RoleMemory::resolve picks between
 * remembered, configured, local, model and hinted roles in a fixed precedence. observe marks
 * serials shared by several present receivers as ambiguous. Both maps are capped at 256 entries,
 * and the memory file is saved only when its content changes, read back with size and shape
 * limits, and given mode 0600. The role overrides file has its own limits, and
 * explicitReceiverRole decides which of its entries apply.
 */
#include "receivers/role_memory.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "emu/emu_dirs.h"
#include "util/json.h"

namespace orvane {
namespace {

// Leaves Index at its default; the code under test here keys on port, serial and product.
Dongle dongle(std::string port, std::string serial, std::string product = "RTL2838UHIDIR") {
  Dongle d;
  d.Port = std::move(port);
  d.Serial = std::move(serial);
  d.Product = std::move(product);
  return d;
}

TEST(ReceiverIdentity, FirstEightDigestBytesInGroupedHex) {
  // SHA-256("dev-1|1-3") = 681bebd2631e825b...
  const ReceiverID id = receiverIdentity("dev-1", "1-3");
  // The text is the first eight digest bytes as hex in 8-4-4 groups.
  EXPECT_EQ(id.text, "681bebd2-631e-825b");
  const std::array<std::uint8_t, 8> want{0x68, 0x1b, 0xeb, 0xd2, 0x63, 0x1e, 0x82, 0x5b};
  EXPECT_EQ(id.bytes, want);
  // Changing either the port or the device name changes the id.
  EXPECT_NE(receiverIdentity("dev-1", "1-4").text, id.text);
  EXPECT_NE(receiverIdentity("dev-2", "1-3").text, id.text);
}

TEST(RoleHints, ModelSerialAndProductNameTheBand) {
  struct Case {
    const char* serial;
    const char* product;
    const char* want;
  };
  // From the expectations: a band counts only as a whole run of digits equal to 1090, 978 or 136
  // after leading zeros. "1090AB" and "S136" match, while "A10900", "19780" and "136975" do not.
  // The word ADSB alone in a serial is not a hint.
  const Case cases[] = {
      {"00000001", "ADSB_1090", "adsb"},    {"00000001", " uat_978 ", "uat"},  // model names, any case
      {"UAT978-2", "RTL2838UHIDIR", "uat"}, {"1090AB", "RTL2838UHIDIR", "adsb"},
      {"A10900", "RTL2838UHIDIR", ""},      {"X-0978", "", "uat"},  // leading zeros allowed
      {"19780", "", ""},                    {"vdl-a", "", "vdl2"},
      {"S136", "", "vdl2"},                 {"136975", "", ""},
      {"UAT-1090", "", "uat"},  // UAT wins over 1090
      {"00000001", "Blog 1090 stick", "adsb"},  // the product when the serial says nothing
      {"ADSB", "RTL2838UHIDIR", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(roleHint(dongle("1-3", c.serial, c.product)), c.want) << c.serial << " / " << c.product;
  }
}

TEST(RoleHints, FactoryDefaultSerialsAreNotPortable) {
  // Blank, "0", a vendor default in any case, and all-digit serials of seven or eight characters
  // count as factory values. Surrounding spaces are trimmed first.
  for (const char* s : {"", " ", "0", "BLOGV4", "blogv4", "0000001", "00000000", "00000001", " 12345678 "}) {
    EXPECT_FALSE(portableSerial(s)) << '"' << s << '"';
  }
  // "00", "1" and the nine-digit "000000001" fall outside the factory forms.
  for (const char* s : {"ABC123", "00", "000000001", "1"}) EXPECT_TRUE(portableSerial(s)) << s;
}

class RoleMemoryResolve : public ::testing::Test {
 protected:
  RoleMemory mem;
};

TEST_F(RoleMemoryResolve, RulesInOrder) {
  const Dongle abc = dongle("1-3", "ABC123");
  struct Case {
    const char* name;
    std::function<void(RoleMemory&)> setup;
    Dongle d;
    const char* configured;
    const char* local;
    const char* want;
  };
  // The cases trace the precedence. First the port's remembered role, if that port holds the same
  // receiver and its configured role hasn't changed or is now empty. Then the receiver's
  // remembered role after a move, only for a portable serial. A different receiver in the port
  // lets its hint win. After that: configured "off", the local role, a known model name, the
  // configured role, and last the band hint from the serial.
  const std::vector<Case> cases = {
      {"port remembers this receiver", [&](RoleMemory& m) { m.remember(abc, "vdl2", "adsb"); }, abc, "adsb", "uat",
       "vdl2"},
      {"configured role changed since", [&](RoleMemory& m) { m.remember(abc, "vdl2", "adsb"); }, abc, "uat", "",
       "uat"},
      {"configured role now empty", [&](RoleMemory& m) { m.remember(abc, "vdl2", "adsb"); }, abc, "", "", "vdl2"},
      {"moved to another port", [&](RoleMemory& m) { m.remember(abc, "vdl2", ""); }, dongle("1-4", "ABC123"), "adsb",
       "adsb", "vdl2"},
      {"moved, factory serial", [](RoleMemory& m) { m.remember(dongle("1-3", "00000001"), "vdl2", ""); },
       dongle("1-4", "00000001"), "", "", ""},
      {"another receiver in the port: hint",
       [&](RoleMemory& m) { m.remember(dongle("1-3", "OTHER"), "vdl2", ""); }, dongle("1-3", "UAT978-2"), "adsb",
       "adsb", "uat"},
      {"another receiver in the port, no hint",
       [&](RoleMemory& m) { m.remember(dongle("1-3", "OTHER"), "vdl2", ""); }, abc, "adsb", "", "adsb"},
      {"configured off beats local", [](RoleMemory&) {}, abc, "off", "vdl2", "off"},
      {"local role", [](RoleMemory&) {}, dongle("1-3", "x", "UAT_978"), "adsb", "vdl2", "vdl2"},
      {"known model beats configured", [](RoleMemory&) {}, dongle("1-3", "x", "UAT_978"), "adsb", "", "uat"},
      {"configured beats band hint", [](RoleMemory&) {}, dongle("1-3", "UAT1"), "vdl2", "", "vdl2"},
      {"band hint last", [](RoleMemory&) {}, dongle("1-3", "VDL1"), "", "", "vdl2"},
      {"nothing known", [](RoleMemory&) {}, abc, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh memory per case keeps one setup from leaking into the next; the fixture's mem is not
    // used here.
    RoleMemory m;
    c.setup(m);
    EXPECT_EQ(m.resolve(c.d, c.configured, c.local), c.want);
  }
}

TEST_F(RoleMemoryResolve, SharedSerialIsAmbiguousForGoodAndPortsDecide) {
  const Dongle a = dongle("1-3", "ABC123"), b = dongle("1-4", "ABC123");
  mem.remember(a, "uat", "");
  EXPECT_EQ(mem.Devices.count(a.identity()), 1u);

  // Two present receivers with one identity mark it ambiguous, and the device entry remembered
  // before is dropped.
  mem.observe({a, b});
  EXPECT_TRUE(mem.Ambiguous[a.identity()]);
  EXPECT_EQ(mem.Devices.count(a.identity()), 0u);
  mem.remember(b, "vdl2", "");
  EXPECT_EQ(mem.Devices.count(a.identity()), 0u) << "no per-device memory for an ambiguous identity";
  // For an ambiguous identity only the port memory answers, so a port never remembered resolves to
  // "".
  EXPECT_EQ(mem.resolve(a, "", ""), "uat");
  EXPECT_EQ(mem.resolve(b, "", ""), "vdl2");
  EXPECT_EQ(mem.resolve(dongle("2-1", "ABC123"), "", ""), "") << "a third port is not guessed";

  mem.observe({a});
  EXPECT_TRUE(mem.Ambiguous[a.identity()]) << "marks are never removed";
}

TEST_F(RoleMemoryResolve, RememberStopsAddingAtTheEntryLimits) {
  // Ports and Devices are each capped at 256 entries. Entry 256 still fits, and entry 257 is
  // ignored in both maps.
  for (int i = 0; i < 255; ++i) mem.remember(dongle("p" + std::to_string(i), "S" + std::to_string(i)), "adsb", "");
  mem.remember(dongle("p255", "S255"), "adsb", "");  // the 256th of each still fits
  EXPECT_EQ(mem.Ports.size(), 256u);
  EXPECT_EQ(mem.Devices.size(), 256u);
  mem.remember(dongle("p256", "S256"), "adsb", "");
  EXPECT_EQ(mem.Ports.size(), 256u);
  EXPECT_EQ(mem.Devices.size(), 256u);
}

class RoleMemoryFile : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return roleMemoryPath(dir / "agent.json"); }
  emu::TempDir dir{"orvane-roles"};
};

TEST_F(RoleMemoryFile, RoundTripCompactPrivateAndOnlyOnChange) {
  // The memory file name is the configuration file's name with a suffix added.
  EXPECT_EQ(file().filename(), "agent.json.receiver-roles.json");
  RoleMemory m;
  m.remember(dongle("1-3", "ABC123"), "vdl2", "adsb");
  m.observe({dongle("1-4", "00000001"), dongle("1-5", "00000001")});
  m.save(file());
  EXPECT_EQ(emu::fileMode(file()), 0600u);
  const std::string text = emu::readText(file());
  // Compact JSON with Ports, Devices and Ambiguous in that order. The identity key is
  // serial|product, and the factory serial shared on 1-4 and 1-5 appears only as ambiguous.
  EXPECT_EQ(text,
            R"({"Ports":{"1-3":{"Identity":"ABC123|RTL2838UHIDIR","Role":"vdl2","Configured":"adsb"}},)"
            R"("Devices":{"ABC123|RTL2838UHIDIR":"vdl2"},"Ambiguous":{"00000001|RTL2838UHIDIR":true}})");
  EXPECT_EQ(loadRoleMemory(file()), m);

  // Unchanged content is not rewritten (the mode set meanwhile survives).
  std::filesystem::permissions(file(), std::filesystem::perms(0640));
  m.save(file());
  // The 0640 mode surviving proves the file was not rewritten.
  EXPECT_EQ(emu::fileMode(file()), 0640u);

  // Grown past 256 ports: no longer saved, the file keeps its last content.
  for (int i = 0; i < 257; ++i) m.Ports["x" + std::to_string(i)] = RememberedRole{"i", "adsb", ""};
  m.save(file());
  EXPECT_EQ(emu::readText(file()), text);

  RoleMemory{}.save("");  // no path: nothing, no crash
}

TEST_F(RoleMemoryFile, UnusableFilesGiveAnEmptyMemory) {
  EXPECT_EQ(loadRoleMemory(file()), RoleMemory{}) << "missing";
  const std::string valid = R"({"Ports":{"1-3":{"Identity":"A|B","Role":"uat","Configured":""}}})";
  struct Case {
    const char* name;
    std::string text;
    bool empty;
  };
  // Exactly 65536 bytes still loads and one byte more does not. Any parse, shape or type error
  // also gives an empty memory, and maps missing from the file come back empty.
  const Case cases[] = {
      {"only ports; other maps created empty", valid, false},
      {"padded to the limit", valid + std::string(65536 - valid.size(), ' '), false},
      {"over 65536 bytes", valid + std::string(65537 - valid.size(), ' '), true},
      {"not JSON", "{\"Ports\":", true},
      {"not an object", "[]", true},
      {"wrong type inside", R"({"Ports":{"1-3":{"Role":7}}})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emu::writeText(file(), c.text);
    const RoleMemory m = loadRoleMemory(file());
    EXPECT_EQ(m.Ports.empty(), c.empty);
    if (!c.empty) {
      EXPECT_EQ(m.Ports.at("1-3").Role, "uat");
      EXPECT_TRUE(m.Devices.empty());
    }
  }
}

class RoleOverrides : public ::testing::Test {
 protected:
  std::vector<ReceiverRoleOverride> read(const std::string& text) {
    // The overrides file is found in the folder of the configuration path given to the reader.
    emu::writeText(dir / "receiver-role-overrides.json", text);
    return readReceiverRoleOverrides(dir / "agent.json");
  }
  static std::string entries(size_t n) {
    std::string s = "[";
    for (size_t i = 0; i < n; ++i) s += std::string(i ? "," : "") + R"({"serial":"S","product":"P","role":"adsb"})";
    return s + "]";
  }
  emu::TempDir dir{"orvane-overrides"};
};

TEST_F(RoleOverrides, FileLimitsAndByteOrderMark) {
  EXPECT_TRUE(readReceiverRoleOverrides(dir / "agent.json").empty()) << "missing";
  // A leading UTF-8 byte order mark is skipped before parsing.
  const auto one = read("\xEF\xBB\xBF" R"([{"serial":"ABC123","product":"P","port":"1-3","role":"uat"}])");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], (ReceiverRoleOverride{"ABC123", "P", "1-3", "uat"}));

  // Up to 256 entries and 65536 bytes are accepted. One entry or byte more, a non-array, or a
  // single bad entry yields no overrides at all.
  EXPECT_EQ(read(entries(256)).size(), 256u);
  EXPECT_TRUE(read(entries(257)).empty());
  const std::string small = entries(1);
  EXPECT_EQ(read(small + std::string(65536 - small.size(), '\n')).size(), 1u);
  EXPECT_TRUE(read(small + std::string(65537 - small.size(), '\n')).empty());
  EXPECT_TRUE(read(R"({"serial":"S"})").empty()) << "not an array";
  EXPECT_TRUE(read(R"([{"serial":"S","product":"P","role":"adsb"}, {"serial":5}])").empty()) << "a bad entry";
}

TEST_F(RoleOverrides, WhichEntriesApply) {
  const Dongle abc = dongle("1-3", "ABC123", "P");
  const Dongle factory = dongle("1-3", "00000001", "P");
  using O = ReceiverRoleOverride;
  struct Case {
    const char* name;
    Dongle d;
    std::vector<Dongle> present;
    std::vector<O> overrides;
    const char* want;
  };
  // Serial and product must match exactly. A set port must equal the receiver's. An entry with no
  // port applies only to a portable serial that no other present receiver shares. An empty serial
  // never applies. Entries with an unknown role are skipped, and matching entries that disagree
  // give "".
  const std::vector<Case> cases = {
      {"port match", abc, {abc}, {{"ABC123", "P", "1-3", "uat"}}, "uat"},
      {"other port", abc, {abc}, {{"ABC123", "P", "1-4", "uat"}}, ""},
      {"any port, own serial", abc, {abc}, {{"ABC123", "P", "", "vdl2"}}, "vdl2"},
      {"any port, factory serial", factory, {factory}, {{"00000001", "P", "", "vdl2"}}, ""},
      {"factory serial pinned by port", factory, {factory}, {{"00000001", "P", "1-3", "vdl2"}}, "vdl2"},
      {"any port, serial on two receivers", abc, {abc, dongle("1-4", "ABC123", "P")}, {{"ABC123", "P", "", "uat"}}, ""},
      {"product differs", abc, {abc}, {{"ABC123", "Q", "1-3", "uat"}}, ""},
      {"serial compared exactly", abc, {abc}, {{"abc123", "P", "1-3", "uat"}}, ""},
      {"empty serial never applies", dongle("1-3", "", ""), {}, {{"", "", "1-3", "uat"}}, ""},
      {"disagreeing entries", abc, {abc}, {{"ABC123", "P", "1-3", "adsb"}, {"ABC123", "P", "", "uat"}}, ""},
      {"agreeing entries", abc, {abc}, {{"ABC123", "P", "1-3", "off"}, {"ABC123", "P", "", "off"}}, "off"},
      {"unknown role skipped", abc, {abc}, {{"ABC123", "P", "1-3", "acars"}, {"ABC123", "P", "", "adsb"}}, "adsb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(explicitReceiverRole(c.d, c.present, c.overrides), c.want);
  }
}

}  // namespace
}  // namespace orvane
