// The USB bus as read from a sysfs-like tree, and the holders of a device from a process tree made
// in a temporary folder.

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "emu/emu_dirs.h"
#include "platform/usb_topology.h"
#include "receivers/dongles.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using emu::TempDir;
using emu::writeText;

// Ids joined by NUL characters, as a fingerprint holds them.
std::string nulJoined(const std::vector<std::string>& ids) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += '\0';
    out += ids[i];
  }
  return out;
}

class UsbTreeTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path(); }

  void device(const std::string& name, const std::string& vid, const std::string& pid, int devnum,
              const char* serial = nullptr) {
    const fs::path d = root() / "sys/bus/usb/devices" / name;
    const int bus = std::stoi(name.rfind("usb", 0) == 0 ? name.substr(3) : name.substr(0, name.find('-')));
    fs::create_directories(d);
    writeText(d / "idVendor", vid + "\n");
    writeText(d / "idProduct", pid + "\n");
    writeText(d / "busnum", std::to_string(bus) + "\n");
    writeText(d / "devnum", std::to_string(devnum) + "\n");
    if (serial != nullptr) writeText(d / "serial", std::string(serial) + "\n");
    fs::create_directories(node(bus, devnum).parent_path());
    writeText(node(bus, devnum), "");
  }

  // A process of the fake /proc with its parent and the files it has open.
  void process(long pid, long ppid, const std::vector<fs::path>& open) {
    const fs::path p = root() / "proc" / std::to_string(pid);
    fs::create_directories(p / "fd");
    writeText(p / "stat", fmt::format("{} (odd) name) S {} 1 1 0 -1\n", pid, ppid));
    int fd = 3;
    for (const fs::path& target : open) fs::create_symlink(target, p / "fd" / std::to_string(fd++));
  }
  fs::path node(int bus, int devnum) const {
    return root() / "dev/bus/usb" / fmt::format("{:03d}", bus) / fmt::format("{:03d}", devnum);
  }

  TempDir dir_{"orvane-usb-tree"};
};

TEST_F(UsbTreeTest, InstanceIdsCarryVendorProductAndSerialOrPortPath) {
  device("1-3", "0bda", "2838", 5, "00000001");
  device("2-1.2", "0bda", "2832", 3);        // no serial: the port path stands in
  device("1-4", "0bda", "2838", 6, "");      // an empty serial is no serial either
  device("1-1", "046d", "c52b", 2, "ab12");  // not a receiver, listed all the same
  device("usb1", "1d6b", "0002", 1, "0000:00:14.0");
  fs::create_directories(root() / "sys/bus/usb/devices/1-3:1.0");  // an interface, not a device
  fs::create_directories(root() / "sys/bus/usb/devices/1-9");      // vanished half-way: no ids

  auto ids = usbInstanceIds(root());
  ASSERT_TRUE(ids.has_value());
  std::sort(ids->begin(), ids->end());
  EXPECT_EQ(*ids, (std::vector<std::string>{"USB\\VID_046D&PID_C52B\\ab12", "USB\\VID_0BDA&PID_2832\\2-1.2",
                                            "USB\\VID_0BDA&PID_2838\\00000001", "USB\\VID_0BDA&PID_2838\\1-4",
                                            "USB\\VID_1D6B&PID_0002\\0000:00:14.0"}));

  const std::string fp = receiverFingerprintOf(*ids);
  EXPECT_EQ(fp, nulJoined({"USB\\VID_0BDA&PID_2832\\2-1.2", "USB\\VID_0BDA&PID_2838\\00000001",
                           "USB\\VID_0BDA&PID_2838\\1-4"}));

  EXPECT_FALSE(usbInstanceIds(root() / "nothing").has_value()) << "no device tree: no topology";
}

TEST_F(UsbTreeTest, TheDriverOfInterfaceZeroIsWhatItsLinkNames) {
  device("1-3", "0bda", "2838", 5);
  device("1-4", "0bda", "2838", 6);
  device("1-5", "0bda", "2838", 7);
  auto bind = [&](const std::string& port, const std::string& driver) {
    const fs::path iface = root() / "sys/bus/usb/devices" / port / (port + ":1.0");
    fs::create_directories(iface);
    fs::create_directory_symlink(fs::path(port) / (port + ":1.0"), root() / "sys/bus/usb/devices" / (port + ":1.0"));
    if (!driver.empty()) fs::create_symlink(fs::path("../../../drivers") / driver, iface / "driver");
  };
  bind("1-3", "usbfs");             // a program has claimed it
  bind("1-4", "dvb_usb_rtl28xxu");  // the DVB-T kernel driver has it
  bind("1-5", "");                  // nobody
  EXPECT_EQ(usbInterfaceDriver("1-3", root()), "usbfs");
  EXPECT_EQ(usbInterfaceDriver("1-4", root()), "dvb_usb_rtl28xxu");
  EXPECT_EQ(usbInterfaceDriver("1-5", root()), "");
  EXPECT_EQ(usbInterfaceDriver("1-9", root()), "") << "no such device";
  EXPECT_EQ(usbInterfaceDriver("../1-3", root()), "") << "not a port path";
}

TEST_F(UsbTreeTest, HoldersAreTheProgramsOutsideOurProcessTreeWithTheNodeOpen) {
  const long self = static_cast<long>(getpid());
  device("1-3", "0bda", "2838", 5);
  device("1-4", "0bda", "2838", 6);
  device("1-5", "0bda", "2838", 7);
  process(900, 1, {"socket:[4242]", node(1, 5)});  // another program: 1-3
  writeText(root() / "proc/900/comm", "SDRSharp\n");
  process(901, self, {node(1, 6)});                 // our decoder: 1-4
  process(902, 901, {node(1, 7)});                  // its child: still ours (1-5)
  process(903, 902, {});
  fs::create_directories(root() / "proc/self/fd");  // not a process number: ignored

  EXPECT_EQ(usbNodeHolders("1-3", root()), (std::vector<std::string>{"SDRSharp (process 900)"}));
  EXPECT_TRUE(usbNodeHolders("1-4", root()).empty());
  EXPECT_TRUE(usbNodeHolders("1-5", root()).empty());

  // A second holder that is not ours; one without a readable name still counts.
  process(904, 77, {node(1, 7)});
  process(95, 1, {node(1, 7)});
  writeText(root() / "proc/904/comm", "rtl_test\n");
  EXPECT_EQ(usbNodeHolders("1-5", root()), (std::vector<std::string>{"? (process 95)", "rtl_test (process 904)"}));

  // Gone from the bus: nobody holds it, even with its old node still open.
  fs::remove_all(root() / "sys/bus/usb/devices/1-3");
  EXPECT_TRUE(usbNodeHolders("1-3", root()).empty());
}

TEST(ReceiverFingerprint, KeepsOnlyReceiversSortedAndUpperCased) {
  EXPECT_EQ(receiverFingerprintOf({}), "");
  EXPECT_EQ(receiverFingerprintOf({"USB\\VID_1D6B&PID_0002\\x"}), "");
  EXPECT_EQ(receiverFingerprintOf({"usb\\vid_0bda&pid_2838\\zz9", "USB\\VID_0BDA&PID_2832\\B"}),
            nulJoined({"USB\\VID_0BDA&PID_2832\\B", "USB\\VID_0BDA&PID_2838\\ZZ9"}));
}

TEST(ReceiverFingerprint, RemovedSerial) {
  const std::string both = nulJoined({"USB\\VID_0BDA&PID_2838\\00000001", "USB\\VID_0BDA&PID_2838\\ABC"});
  const std::string one = "USB\\VID_0BDA&PID_2838\\ABC";
  const std::string prefixOnly = "USB\\VID_0BDA&PID_2838\\X00000001";
  struct Case {
    const char* name;
    std::string before, after, serial;
    bool removed;
  };
  const Case cases[] = {
      {"gone", both, one, "00000001", true},
      {"still there", both, both, "00000001", false},
      {"lower-case serial matches", one, "", "abc", true},
      {"never there", one, "", "00000001", false},
      {"empty serial", both, "", "", false},
      {"a longer serial ending alike is another receiver", prefixOnly, "", "00000001", false},
      {"still there under a longer serial does not count", both, prefixOnly, "00000001", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(topologyRemovedSerial(c.before, c.after, c.serial), c.removed) << c.name;
  }
}

}  // namespace
}  // namespace orvane
