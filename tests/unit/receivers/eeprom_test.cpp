// EEPROM images: parsing, setting a serial, the library session (open, read or write, close), the
// serial write with its verification, the dump and the reversible self-test.

#include "receivers/eeprom.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "emu/emu_dirs.h"
#include "util/log.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using emu::fileMode;
using emu::readText;
using emu::TempDir;

// A well-formed image: signature, ids 0bda:2838, configuration bytes, the three strings, then 0xff.
EEPROMImage makeImage(std::string_view manufacturer, std::string_view product, std::string_view serial,
                      size_t size = kEEPROMReadSize) {
  // Bytes not written below keep 0xff, so the area past the serial reads as erased EEPROM; the
  // default size is the full 256-byte read length that the dump test prints.
  EEPROMImage img(size, 0xff);
  // Bytes 0-1 are the signature the parser checks, bytes 2-5 hold vendor 0x0bda and product 0x2838
  // low byte first, and byte 6 is the flag that setEEPROMSerial sets to 0xA5.
  const uint8_t head[] = {0x28, 0x32, 0xda, 0x0b, 0x38, 0x28, 0xa5, 0x16, 0x02};
  std::copy(std::begin(head), std::end(head), img.begin());
  // Strings start right after the nine header bytes, so the stock image has the manufacturer at 9,
  // the product at 25 and the serial at 53.
  size_t pos = 9;
  for (std::string_view s : {manufacturer, product, serial}) {
    // Length counts the 2-byte header plus two bytes per character: "Realtek" gives 2 + 14 = 16,
    // so the next descriptor starts at 9 + 16 = 25.
    img[pos] = static_cast<uint8_t>(2 + 2 * s.size());
    // Type 3 is the USB string descriptor type; the parser stops at any other type, as the
    // "product of type 2" cases show.
    img[pos + 1] = 3;
    for (size_t i = 0; i < s.size(); ++i) {
      // Each character is written as a UTF-16LE unit: the character byte first, then a zero high
      // byte.
      img[pos + 2 + 2 * i] = static_cast<uint8_t>(s[i]);
      img[pos + 3 + 2 * i] = 0;
    }
    pos += 2 + 2 * s.size();
  }
  return img;
}

// Uses 9 + 16 + 28 + 18 = 71 bytes; the other 185 stay 0xff.
EEPROMImage stock() { return makeImage("Realtek", "RTL2838UHIDIR", "00000001"); }
// Raw bytes as a string, so an image can be compared with a file read by readText.
std::string bytesOf(const EEPROMImage& img) { return std::string(img.begin(), img.end()); }

TEST(EEPROMStringsTest, ParsesWhatIsThereAndStopsAtTheFirstBadDescriptor) {
  struct Case {
    const char* label;
    EEPROMImage image;
    EEPROMStrings want;
  };
  // Takes the image by value, so each case patches its own copy and `good` stays intact.
  auto with = [](EEPROMImage img, size_t at, uint8_t value) {
    img[at] = value;
    return img;
  };
  // Odd length 15 at offset 9 gives (15 - 2) / 2 = 6 units, "Realte"; the next header then lands
  // on byte 24, a zero high byte, whose length 0 stops parsing. A 0x01 at offset 12 is the high
  // byte of 'R' and is ignored.
  const EEPROMImage good = stock();
  // Offsets in the stock image: manufacturer at 9 (16 bytes), product at 25 (28 bytes), serial at 53.
  const Case cases[] = {
      {"stock", good, {"Realtek", "RTL2838UHIDIR", "00000001"}},
      {"no signature", with(good, 0, 0x29), {}},
      {"second signature byte", with(good, 1, 0x00), {}},
      {"shorter than 10 bytes", EEPROMImage(good.begin(), good.begin() + 9), {}},
      {"product of type 2", with(good, 26, 2), {"Realtek", "", ""}},
      {"serial length below 2", with(good, 53, 1), {"Realtek", "RTL2838UHIDIR", ""}},
      {"serial runs past the image", EEPROMImage(good.begin(), good.begin() + 60), {"Realtek", "RTL2838UHIDIR", ""}},
      {"header past the image", EEPROMImage(good.begin(), good.begin() + 54), {"Realtek", "RTL2838UHIDIR", ""}},
      {"high bytes are dropped", with(good, 12, 0x01), {"Realtek", "RTL2838UHIDIR", "00000001"}},
      {"odd length drops the half unit", with(good, 9, 15), {"Realte", "", ""}},
      {"empty strings", makeImage("", "", ""), {"", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A bad descriptor keeps the strings parsed before it and leaves the later ones empty.
    EXPECT_EQ(parseEEPROMStrings(c.image), c.want);
  }
}

TEST(EEPROMStringsTest, AsciiOnlyShowsUnprintableBytesAsDots) {
  const uint8_t bytes[] = {0x28, 0x32, 0x00, 0x1f, 0x20, 0x7e, 0x7f, 0xff, 'A'};
  // Only 0x20 through 0x7e stay as they are: 0x00, 0x1f, 0x7f and 0xff each become a dot, while
  // the space and '~' pass.
  EXPECT_EQ(asciiOnly(bytes), "(2.. ~..A");
  // An empty span yields an empty string.
  EXPECT_EQ(asciiOnly({}), "");
}

TEST(SetEEPROMSerialTest, RefusesWhatCannotTakeASerial) {
  // Manufacturer and product descriptors that end at offset 60 (9 + 16 + 35).
  EEPROMImage ends60 = makeImage("Realtek", "RTL2838UHIDIR", "");
  // Raising the product length from 28 to 35 makes it end at 25 + 35 = 60; the 128 written bytes
  // leave 68 for the serial, so 2 + 2 * 33 = 68 fits and 34 characters (70 bytes) do not.
  ends60[25] = 35;

  struct Case {
    const char* label;
    EEPROMImage image;
    std::string serial;
    std::string error;  // empty: fits
  };
  // Same copy-and-patch helper as in the parsing test.
  auto with = [](EEPROMImage img, size_t at, uint8_t value) {
    img[at] = value;
    return img;
  };
  const EEPROMImage good = stock();
  // Manufacturer length 118 in a 128-byte image puts the product header at 127 and 128, past the
  // end. A 127-character serial needs 2 + 254 = 256 bytes, more than a one-byte length can hold.
  const Case cases[] = {
      {"no signature", with(good, 0, 0), "ABC", "not an RTL2832U eeprom image"},
      {"shorter than 128 bytes", EEPROMImage(good.begin(), good.begin() + 127), "ABC", "not an RTL2832U eeprom image"},
      {"product of type 2", with(good, 26, 2), "ABC", "bad string descriptor at offset 25"},
      {"manufacturer length 1", with(good, 9, 1), "ABC", "bad string descriptor at offset 9"},
      {"product header beyond the image", with(makeImage("", "", "", 128), 9, 118), "ABC",
       "truncated string descriptors"},
      {"empty serial", good, "", "serial length 0 does not fit"},
      {"33 characters after offset 60", ends60, std::string(33, 'S'), ""},
      {"34 characters after offset 60", ends60, std::string(34, 'S'), "serial length 34 does not fit"},
      {"descriptor longer than 254 bytes", makeImage("", "", ""), std::string(127, 'S'),
       "serial length 127 does not fit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = setEEPROMSerial(c.image, c.serial);
    // An empty expected error means the new image must parse back to exactly the serial asked for.
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(parseEEPROMStrings(*got).serial, c.serial);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(SetEEPROMSerialTest, WritesTheDescriptorFlagAndZeroFill) {
  // A long old serial leaves bytes behind that the new, shorter one must clear.
  const EEPROMImage old = makeImage("Realtek", "RTL2838UHIDIR", "OLD-SERIAL-0123456789");
  EEPROMImage src = old;
  // Clearing the flag first shows that setEEPROMSerial sets byte 6 to 0xA5 itself.
  src[6] = 0x00;
  auto got = setEEPROMSerial(src, "ABC");
  ASSERT_TRUE(got.ok()) << got.error().message();
  const EEPROMImage& img = *got;
  ASSERT_EQ(img.size(), src.size());
  EXPECT_EQ(img[6], 0xA5);
  const size_t p = 53;  // where the product descriptor ends
  // Length 8 is 2 + 2 * 3 for "ABC", then type 3 and the UTF-16LE units.
  const EEPROMImage want = {8, 3, 'A', 0, 'B', 0, 'C', 0};
  EXPECT_TRUE(std::equal(want.begin(), want.end(), img.begin() + p));
  // The old serial's descriptor is 2 + 2 * 21 = 44 bytes, reaching 97; everything after the new
  // one up to the write size must be zero, not left over.
  for (size_t i = p + want.size(); i < kEEPROMWriteSize; ++i) EXPECT_EQ(img[i], 0) << "offset " << i;
  // Only byte 6, the serial descriptor and its zero fill may change: ids, configuration, the
  // earlier strings and the bytes past 128 stay as they were.
  EXPECT_TRUE(std::equal(src.begin(), src.begin() + 6, img.begin())) << "ids changed";
  EXPECT_TRUE(std::equal(src.begin() + 7, src.begin() + p, img.begin() + 7)) << "bytes before the serial changed";
  EXPECT_TRUE(std::equal(src.begin() + kEEPROMWriteSize, src.end(), img.begin() + kEEPROMWriteSize))
      << "bytes past the written part changed";
  EXPECT_EQ(parseEEPROMStrings(img), (EEPROMStrings{"Realtek", "RTL2838UHIDIR", "ABC"}));
}

// ---- One library session ----

// The library's entry points over one process-wide fake device.
struct FakeLibrary {
  // Return codes the fake hands back; the counters and the index, offset, length and written
  // fields record the calls so the test can check them.
  int openRc = 0;
  bool nullHandle = false;
  int readRc = 0;
  int writeRc = 0;
  int opens = 0;
  int closes = 0;
  uint32_t openedIndex = 0;
  int offset = -1;
  int length = -1;
  EEPROMImage mem = stock();
  EEPROMImage written;
};
// The entry points are capture-free lambdas, so they reach the fake through this global; each case
// resets it by assigning a fresh FakeLibrary.
FakeLibrary lib;
// Only its address is used, as the handle open returns and every later call checks.
int handleToken;

EEPROMProcs fakeProcs() {
  EEPROMProcs p;
  p.open = [](void** dev, uint32_t index) {
    ++lib.opens;
    lib.openedIndex = index;
    // A failing open returns before setting the handle; nullHandle instead reports success with a
    // null handle, which the session must also treat as a failed open.
    if (lib.openRc != 0) return lib.openRc;
    *dev = lib.nullHandle ? nullptr : &handleToken;
    return 0;
  };
  p.close = [](void* dev) {
    EXPECT_EQ(dev, &handleToken);
    ++lib.closes;
    return 0;
  };
  p.read = [](void* dev, uint8_t* data, uint8_t offset, uint16_t len) {
    EXPECT_EQ(dev, &handleToken);
    lib.offset = offset;
    lib.length = len;
    // A negative code copies nothing. Otherwise up to len bytes of mem are copied and readRc is
    // returned, so a positive count such as 256 must still count as success.
    if (lib.readRc < 0) return lib.readRc;
    std::copy_n(lib.mem.begin(), std::min<size_t>(len, lib.mem.size()), data);
    return lib.readRc;
  };
  p.write = [](void* dev, uint8_t* data, uint8_t offset, uint16_t len) {
    EXPECT_EQ(dev, &handleToken);
    lib.offset = offset;
    lib.length = len;
    // The bytes are kept even when writeRc signals failure.
    lib.written.assign(data, data + len);
    return lib.writeRc;
  };
  return p;
}

TEST(EEPROMSessionTest, OpensReadsOrWritesAndClosesOnEveryPathAfterAnOpen) {
  struct Case {
    const char* label;
    bool write;
    FakeLibrary setup;
    std::string error;
    int closes;
  };
  auto lib_ = [](int openRc, bool nullHandle, int readRc, int writeRc) {
    FakeLibrary f;
    f.openRc = openRc;
    f.nullHandle = nullHandle;
    f.readRc = readRc;
    f.writeRc = writeRc;
    return f;
  };
  const Case cases[] = {
      {"read", false, lib_(0, false, 0, 0), "", 1},
      {"read, open refused", false, lib_(-6, false, 0, 0), "rtlsdr_open(2) failed rc=-6 (device busy?)", 0},
      {"read, no handle", false, lib_(0, true, 0, 0), "rtlsdr_open(2) failed rc=0 (device busy?)", 0},
      {"read fails", false, lib_(0, false, -3, 0), "rtlsdr_read_eeprom failed rc=-3", 1},
      {"read returns a count", false, lib_(0, false, 256, 0), "", 1},
      {"write", true, lib_(0, false, 0, 0), "", 1},
      {"write, open refused", true, lib_(-1, false, 0, 0), "rtlsdr_open(2) failed rc=-1 (device busy?)", 0},
      {"write fails", true, lib_(0, false, 0, -5), "rtlsdr_write_eeprom failed rc=-5", 1},
  };
  const EEPROMImage image = makeImage("A", "B", "C", kEEPROMWriteSize);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Resets every counter and result field before the case runs.
    lib = c.setup;
    Error err;
    if (c.write) {
      err = writeEEPROM(fakeProcs(), 2, image, 0);
    } else {
      auto got = readEEPROM(fakeProcs(), 2);
      err = got.error();
      if (got.ok()) {
        EXPECT_EQ(*got, lib.mem);
      }
    }
    // An empty Error is false, so success compares as the empty message.
    EXPECT_EQ(err ? err.message() : "", c.error);
    EXPECT_EQ(lib.opens, 1);
    EXPECT_EQ(lib.openedIndex, 2u);
    // Close follows only a successful open with a non-null handle, and it also follows a failed
    // read or write.
    EXPECT_EQ(lib.closes, c.closes);
    if (c.closes == 1) {
      EXPECT_EQ(lib.offset, 0);
      // Both sessions start at offset 0: a read fetches 256 bytes and a write sends the 128-byte
      // image.
      EXPECT_EQ(lib.length, c.write ? 128 : 256);
      if (c.write) {
        EXPECT_EQ(lib.written, image);
      }
    }
  }
}

TEST(EEPROMSessionTest, MissingEntryPointsOpenNothing) {
  // Case 0 drops open, case 1 close, case 2 both read and write.
  for (int missing = 0; missing < 3; ++missing) {
    SCOPED_TRACE(missing);
    lib = FakeLibrary{};
    EEPROMProcs p = fakeProcs();
    if (missing == 0) p.open = nullptr;
    if (missing == 1) p.close = nullptr;
    if (missing == 2) {
      p.read = nullptr;
      p.write = nullptr;
    }
    EXPECT_EQ(readEEPROM(p, 0).error().message(), "librtlsdr missing eeprom procs");
    EXPECT_EQ(writeEEPROM(p, 0, stock(), 0).message(), "librtlsdr missing eeprom procs");
    // The entry points are checked before anything is opened, so no open happens.
    EXPECT_EQ(lib.opens, 0);
  }
}

// ---- The tools, over a fake receiver ----

// One receiver's EEPROM. Reads and writes are counted from 1; listed ones fail (a failing write
// changes its first 20 bytes first, as an interrupted write would) or are dropped (they report
// success and change nothing).
class FakeEEPROM final : public EEPROMAccess {
 public:
  explicit FakeEEPROM(EEPROMImage image) : mem(std::move(image)) {}
  EEPROMImage mem;
  // Call numbers counted from 1, shared by both directions' own counters: reads index failReads,
  // writes index failWrites and dropWrites.
  std::set<int> failReads, failWrites, dropWrites;
  int reads = 0;
  int writes = 0;
  std::vector<int> indexes;
  std::vector<std::pair<int, size_t>> writeLog;  // offset and length of every write

  Result<EEPROMImage> read(int index) override {
    // The index is logged even when the read then fails.
    indexes.push_back(index);
    if (failReads.count(++reads)) return errorf("rtlsdr_read_eeprom failed rc=-3");
    return mem;
  }
  Error write(int index, std::span<const uint8_t> image, int offset) override {
    indexes.push_back(index);
    writeLog.emplace_back(offset, image.size());
    ++writes;
    // A dropped write reports success before copying anything, so the verify read sees the old
    // bytes.
    if (dropWrites.count(writes)) return {};
    // A failing write still copies up to 20 bytes at the offset before it returns the error.
    const size_t n = failWrites.count(writes) ? std::min<size_t>(20, image.size()) : image.size();
    std::copy_n(image.begin(), n, mem.begin() + offset);
    if (failWrites.count(writes)) return errorf("rtlsdr_write_eeprom failed rc=-3");
    return {};
  }
};

// Backups go to the system temporary folder: a scratch one per test.
class EEPROMToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saves the previous TMPDIR, or notes that it was unset, so TearDown can put the environment
    // back exactly.
    if (const char* old = getenv("TMPDIR")) oldTmp_ = old;
    setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (oldTmp_) {
      setenv("TMPDIR", oldTmp_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  TempDir tmp_{"eeprom-tools"};
  std::optional<std::string> oldTmp_;
};

TEST_F(EEPROMToolsTest, WriteDongleSerialWritesTheFirst128BytesAndVerifies) {
  FakeEEPROM dev(stock());
  // An empty Error is false, so success makes this assertion pass.
  ASSERT_FALSE(writeDongleSerial(dev, 1, "ABC123"));
  EXPECT_EQ(parseEEPROMStrings(dev.mem).serial, "ABC123");
  // One write of the first 128 bytes at offset 0, never the whole 256.
  EXPECT_EQ(dev.writeLog, (std::vector<std::pair<int, size_t>>{{0, 128}}));
  EXPECT_EQ(dev.reads, 2) << "read, then read back";
  // Read, write and read-back all target receiver 1.
  EXPECT_EQ(dev.indexes, (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(bytesOf(dev.mem).substr(128), bytesOf(stock()).substr(128));

  struct Case {
    const char* label;
    std::set<int> failReads, failWrites, dropWrites;
    std::string serial;
    std::string error;
    int writes;
  };
  // The oversized serial fails before any write; the failing first read also means nothing is
  // written. The dropped write leaves the old serial, which the verify reports.
  const Case cases[] = {
      {"write does not stick", {}, {}, {1}, "ABC123", R"(serial verify failed: got "00000001" want "ABC123")", 1},
      {"first read fails", {1}, {}, {}, "ABC123", "rtlsdr_read_eeprom failed rc=-3", 0},
      {"write fails", {}, {1}, {}, "ABC123", "rtlsdr_write_eeprom failed rc=-3", 1},
      {"read-back fails", {2}, {}, {}, "ABC123", "rtlsdr_read_eeprom failed rc=-3", 1},
      {"serial does not fit", {}, {}, {}, std::string(40, 'X'), "serial length 40 does not fit", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeEEPROM d(stock());
    d.failReads = c.failReads;
    d.failWrites = c.failWrites;
    d.dropWrites = c.dropWrites;
    EXPECT_EQ(writeDongleSerial(d, 0, c.serial).message(), c.error);
    EXPECT_EQ(d.writes, c.writes);
  }
}

TEST_F(EEPROMToolsTest, DumpBacksUpAndPrintsReceiverZero) {
  FakeEEPROM dev(stock());
  LogCapture log;
  ASSERT_FALSE(dumpEEPROM(dev));
  // The dump always reads receiver 0.
  EXPECT_EQ(dev.indexes, std::vector<int>{0});
  const fs::path backup = tmp_ / "orvane-eeprom-backup.bin";
  EXPECT_EQ(readText(backup), bytesOf(stock()));
  EXPECT_EQ(fileMode(backup), 0600u);

  const std::vector<std::string> lines = log.lines();
  // One backup line, one header, 16 rows of 16 bytes covering all 256, then the parsed strings.
  ASSERT_EQ(lines.size(), 1u + 1u + 16u + 1u);
  EXPECT_EQ(lines[0], "EEPROM backed up to " + backup.string());
  EXPECT_EQ(lines[1], "EEPROM (256 bytes):");
  EXPECT_EQ(lines[2], "  000: 28 32 da 0b 38 28 a5 16 02 10 03 52 00 65 00 61  |(2..8(.....R.e.a|");
  EXPECT_EQ(lines[17], "  240: ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff  |................|");
  EXPECT_EQ(lines[18], R"(parsed strings: manufacturer="Realtek" product="RTL2838UHIDIR" serial="00000001")");

  FakeEEPROM broken(stock());
  broken.failReads = {1};
  log.clear();
  EXPECT_EQ(dumpEEPROM(broken).message(), "rtlsdr_read_eeprom failed rc=-3");
  // A failed read logs nothing.
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(EEPROMToolsTest, SelfTestWritesTheTestSerialAndRestoresTheReceiver) {
  FakeEEPROM dev(stock());
  LogCapture log;
  ASSERT_FALSE(eepromSelfTest(dev, 1));
  EXPECT_EQ(dev.mem, stock()) << "the receiver must end as it started";
  // The test serial is written, then the original 128 bytes are written back.
  EXPECT_EQ(dev.writeLog, (std::vector<std::pair<int, size_t>>{{0, 128}, {0, 128}}));
  // Three reads and two writes, all for receiver 1: read, write, read-back, restore, read-back.
  EXPECT_EQ(dev.indexes, std::vector<int>(5, 1));

  // The backup name joins the index and the serial read before writing.
  const fs::path backup = tmp_ / "orvane-eeprom-1-00000001.bak";
  EXPECT_EQ(readText(backup), bytesOf(stock()));
  EXPECT_EQ(fileMode(backup), 0600u);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             R"(selftest #1: current serial="00000001" (backup )" + backup.string() + ")",
                             R"(selftest #1: after write serial="ORVANE1" (wanted "ORVANE1") -> true)",
                             R"(selftest #1: after restore serial="00000001" (wanted "00000001"))",
                             R"(selftest #1 PASS: wrote "ORVANE1", verified, restored "00000001" -- dongle unchanged)",
                         }));
}

TEST_F(EEPROMToolsTest, SelfTestFailuresNameTheBackupAndStillRestore) {
  const std::string backup = (tmp_ / "orvane-eeprom-1-00000001.bak").string();
  struct Case {
    const char* label;
    std::set<int> failReads, failWrites, dropWrites;
    std::string error;
    bool restored;  // the receiver ends with its original image
  };
  // A test write that fails half way still counts as restored, because the restore write runs
  // afterwards; only a failed or dropped restore leaves the test serial in place.
  const Case cases[] = {
      {"test write fails half way", {}, {1}, {}, "writing test serial: rtlsdr_write_eeprom failed rc=-3", true},
      {"read-back after write fails", {2}, {}, {},
       "read-back after write: rtlsdr_read_eeprom failed rc=-3 (restore from " + backup + ")", true},
      {"restore write fails", {}, {2}, {},
       "RESTORE FAILED: rtlsdr_write_eeprom failed rc=-3 -- restore manually from " + backup, false},
      {"read-back after restore fails", {3}, {}, {},
       "read-back after restore: rtlsdr_read_eeprom failed rc=-3 (restore from " + backup + ")", true},
      {"test serial does not stick", {}, {}, {1}, R"(WRITE VERIFY FAILED: serial did not become "ORVANE1")", true},
      {"restore does not stick", {}, {}, {2},
       R"(RESTORE VERIFY FAILED: serial="ORVANE1", expected "00000001" (backup )" + backup + ")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeEEPROM dev(stock());
    dev.failReads = c.failReads;
    dev.failWrites = c.failWrites;
    dev.dropWrites = c.dropWrites;
    EXPECT_EQ(eepromSelfTest(dev, 1).message(), c.error);
    EXPECT_EQ(dev.mem == stock(), c.restored);
    // Every case makes exactly two write calls, even after a failure.
    EXPECT_EQ(dev.writes, 2) << "one test write and one restore";
  }

  // Before anything was written nothing is restored.
  FakeEEPROM unreadable(stock());
  unreadable.failReads = {1};
  EXPECT_EQ(eepromSelfTest(unreadable, 1).message(), "rtlsdr_read_eeprom failed rc=-3");
  FakeEEPROM foreign(makeImage("A", "B", "C"));
  // Zeroing byte 0 breaks the signature, so the image is refused before anything is written.
  foreign.mem[0] = 0;
  EXPECT_EQ(eepromSelfTest(foreign, 1).message(), "not an RTL2832U eeprom image");
  EXPECT_EQ(unreadable.writes + foreign.writes, 0);
}

TEST_F(EEPROMToolsTest, SelfTestBackupStaysInTheTemporaryFolder) {
  // The serial is whatever the receiver says; it must not turn the backup name into a path.
  FakeEEPROM dev(makeImage("Realtek", "RTL", "../../x/y"));
  LogCapture log;
  ASSERT_FALSE(eepromSelfTest(dev, 0));
  // Each slash in the serial becomes an underscore: "../../x/y" turns into ".._.._x_y".
  const fs::path backup = tmp_ / "orvane-eeprom-0-.._.._x_y.bak";
  EXPECT_TRUE(fs::exists(backup));
  EXPECT_EQ(log.count("(backup " + backup.string() + ")"), 1u);
  // The scratch folder holds only that one file.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp_.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace orvane
