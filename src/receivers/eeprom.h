#pragma once
// The receivers' configuration EEPROM: read it, show it, give a receiver a new serial number, and
// test that writing works. Receivers are opened directly by library index, so the caller makes sure
// nothing else (no decoder) has the receiver open.
//
// Image layout (RTL2832U): bytes 0-1 the signature 28 32, 2-5 vendor and product ids, 6 the
// configuration byte (A5 once a serial is written), 7-8 not interpreted, then from offset 9 three
// USB string descriptors (length, type 3, UTF-16LE code units): manufacturer, product, serial.
// Images are read as 256 bytes and written as their first 128.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace orvane {

using EEPROMImage = std::vector<uint8_t>;

inline constexpr size_t kEEPROMReadSize = 256;
inline constexpr size_t kEEPROMWriteSize = 128;

// File names of the backups, in the system temporary folder.
inline constexpr std::string_view kEEPROMDumpBackupName = "orvane-eeprom-backup.bin";

// The library's EEPROM entry points. A missing one is null.
struct EEPROMProcs {
  int (*open)(void** dev, uint32_t index) = nullptr;
  int (*close)(void* dev) = nullptr;
  int (*read)(void* dev, uint8_t* data, uint8_t offset, uint16_t len) = nullptr;
  int (*write)(void* dev, uint8_t* data, uint8_t offset, uint16_t len) = nullptr;
};

// Looks the entry points up by name in the receiver library (loading it from `folder` first);
// "librtlsdr not loaded" when it cannot be loaded.
Result<EEPROMProcs> lookupEEPROMProcs(const std::string& folder);

// One open / read or write / close session on receiver `index` through `procs`.
Result<EEPROMImage> readEEPROM(const EEPROMProcs& procs, int index);
Error writeEEPROM(const EEPROMProcs& procs, int index, std::span<const uint8_t> image, int offset);

// The same through the receiver library, looked up afresh on each call.
Result<EEPROMImage> readEEPROM(const std::string& folder, int index);
Error writeEEPROM(const std::string& folder, int index, std::span<const uint8_t> image, int offset);

// Where the tools below read and write images: the receiver library in the product.
class EEPROMAccess {
 public:
  virtual ~EEPROMAccess() = default;
  virtual Result<EEPROMImage> read(int index) = 0;
  virtual Error write(int index, std::span<const uint8_t> image, int offset) = 0;
};

class LibraryEEPROM final : public EEPROMAccess {
 public:
  explicit LibraryEEPROM(std::string folder) : folder_(std::move(folder)) {}
  Result<EEPROMImage> read(int index) override { return readEEPROM(folder_, index); }
  Error write(int index, std::span<const uint8_t> image, int offset) override {
    return writeEEPROM(folder_, index, image, offset);
  }

 private:
  std::string folder_;
};

struct EEPROMStrings {
  std::string manufacturer;
  std::string product;
  std::string serial;
  bool operator==(const EEPROMStrings&) const = default;
};

// The three strings of an image; missing ones are empty (all three without the signature).
EEPROMStrings parseEEPROMStrings(std::span<const uint8_t> image);

// A copy of `image` with `serial` as its serial descriptor, the configuration byte set to A5 and
// zeros after the descriptor up to offset 127.
Result<EEPROMImage> setEEPROMSerial(std::span<const uint8_t> image, std::string_view serial);

// Writes a new serial to receiver `index` and reads it back to verify.
Error writeDongleSerial(EEPROMAccess& eeprom, int index, std::string_view serial);
Error writeDongleSerial(const std::string& folder, int index, std::string_view serial);

// Reads receiver 0's image, backs it up to the temporary folder and logs it row by row.
Error dumpEEPROM(EEPROMAccess& eeprom);
Error dumpEEPROM(const std::string& folder);

// Writes a test serial to receiver `index`, verifies it and restores the original image.
Error eepromSelfTest(EEPROMAccess& eeprom, int index);
Error eepromSelfTest(const std::string& folder, int index);

// The bytes as text, with every byte outside 32..126 shown as ".".
std::string asciiOnly(std::span<const uint8_t> bytes);

}  // namespace orvane
