/*
 * Reads, parses, rewrites and verifies the RTL2832U configuration EEPROM through the receiver
 * library. lookupEEPROMProcs resolves the entry points, and readEEPROM and writeEEPROM each run
 * one open, transfer and close session; the folder overloads look the procs up again on every
 * call. parseEEPROMStrings and setEEPROMSerial work only on byte images. The serial writer, the
 * dump and the self-test combine them through an EEPROMAccess, so they can run against something
 * other than the library, and every write sends just the first 128 bytes of a 256-byte image.
 */
#include "receivers/eeprom.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

#include "receivers/rtlsdr_lib.h"
#include "util/format.h"
#include "util/log.h"
#include "util/state_file.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

constexpr uint8_t kSignature0 = 0x28;
constexpr uint8_t kSignature1 = 0x32;
constexpr size_t kConfigByte = 6;
constexpr uint8_t kSerialWritten = 0xA5;
constexpr size_t kStringsStart = 9;
constexpr uint8_t kStringDescriptorType = 3;

// True only when the first two bytes are 28 32; a shorter image fails here instead of being
// indexed past its end.
bool hasSignature(std::span<const uint8_t> image) {
  return image.size() >= 2 && image[0] == kSignature0 && image[1] == kSignature1;
}

// Opens receiver `index`, runs `io` on the handle and closes it again on every way out.
template <class Fn>
auto withOpenDevice(const EEPROMProcs& procs, int index, Fn io) -> decltype(io(nullptr)) {
  void* dev = nullptr;
  const int rc = procs.open(&dev, static_cast<uint32_t>(index));
  // A nonzero code or a null handle counts as failure, and close is skipped since nothing was
  // opened; the error converts to io's return type, Result or Error.
  if (rc != 0 || dev == nullptr) return errorf("rtlsdr_open({}) failed rc={} (device busy?)", index, rc);
  // The return code of close is ignored, so the caller sees io's result, success or error.
  auto result = io(dev);
  (void)procs.close(dev);
  return result;
}

fs::path tempFolder() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  // If the system temporary folder cannot be determined, the backup goes to /tmp instead of
  // failing.
  return ec ? fs::path("/tmp") : dir;
}

// The serial comes from the receiver: keep it from steering the backup out of the temporary folder.
std::string fileNamePart(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    // Control bytes, bytes above 126 and both path separators become '_', so a serial "a/b" yields
    // "a_b" and the name stays a single file in the temporary folder.
    if (u < 32 || u > 126 || c == '/' || c == '\\') c = '_';
  }
  return out;
}

std::span<const uint8_t> writablePart(std::span<const uint8_t> image) {
  // Clamps to the first 128 bytes; an image shorter than that is passed whole.
  return image.first(std::min(image.size(), kEEPROMWriteSize));
}

std::string hexRow(std::span<const uint8_t> bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    // Two lowercase hex digits per byte, single spaces between them and none at the end.
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

}  // namespace

Result<EEPROMProcs> lookupEEPROMProcs(const std::string& folder) {
  // A null result from initRtlsdr means there is nothing to look symbols up in.
  if (initRtlsdr(folder) == nullptr) return errorf("librtlsdr not loaded");
  EEPROMProcs procs;
  // The pointers are stored as found; readEEPROM and writeEEPROM each check only the ones their
  // session uses.
  procs.open = reinterpret_cast<decltype(procs.open)>(rtlsdrSymbol(folder, "rtlsdr_open"));
  procs.close = reinterpret_cast<decltype(procs.close)>(rtlsdrSymbol(folder, "rtlsdr_close"));
  procs.read = reinterpret_cast<decltype(procs.read)>(rtlsdrSymbol(folder, "rtlsdr_read_eeprom"));
  procs.write = reinterpret_cast<decltype(procs.write)>(rtlsdrSymbol(folder, "rtlsdr_write_eeprom"));
  return procs;
}

Result<EEPROMImage> readEEPROM(const EEPROMProcs& procs, int index) {
  // Checked before opening, so a library without the read entry point never opens the receiver.
  if (!procs.open || !procs.close || !procs.read) return errorf("librtlsdr missing eeprom procs");
  return withOpenDevice(procs, index, [&](void* dev) -> Result<EEPROMImage> {
    // Always asks for 256 bytes at offset 0; any non-negative code counts as success, and the
    // buffer starts zero-filled.
    EEPROMImage image(kEEPROMReadSize);
    const int rc = procs.read(dev, image.data(), 0, static_cast<uint16_t>(image.size()));
    if (rc < 0) return errorf("rtlsdr_read_eeprom failed rc={}", rc);
    return image;
  });
}

Error writeEEPROM(const EEPROMProcs& procs, int index, std::span<const uint8_t> image, int offset) {
  if (!procs.open || !procs.close || !procs.write) return errorf("librtlsdr missing eeprom procs");
  return withOpenDevice(procs, index, [&](void* dev) -> Error {
    // The library takes a mutable buffer although it only reads from it.
    EEPROMImage bytes(image.begin(), image.end());
    // The offset is narrowed to 8 bits and the length to 16; the callers here pass offset 0 and at
    // most 128 bytes.
    const int rc =
        procs.write(dev, bytes.data(), static_cast<uint8_t>(offset), static_cast<uint16_t>(bytes.size()));
    if (rc < 0) return errorf("rtlsdr_write_eeprom failed rc={}", rc);
    return Error{};
  });
}

Result<EEPROMImage> readEEPROM(const std::string& folder, int index) {
  // The library is loaded and looked up on each call, so every read or write stands on its own.
  auto procs = lookupEEPROMProcs(folder);
  if (!procs) return procs.error();
  return readEEPROM(*procs, index);
}

Error writeEEPROM(const std::string& folder, int index, std::span<const uint8_t> image, int offset) {
  auto procs = lookupEEPROMProcs(folder);
  if (!procs) return procs.error();
  return writeEEPROM(*procs, index, image, offset);
}

EEPROMStrings parseEEPROMStrings(std::span<const uint8_t> image) {
  EEPROMStrings out;
  // Without ten bytes and the signature, all three strings come back empty.
  if (image.size() < 10 || !hasSignature(image)) return out;
  // The descriptors follow one another from offset 9 in this order; each length byte gives where
  // the next one starts.
  std::string* fields[] = {&out.manufacturer, &out.product, &out.serial};
  size_t pos = kStringsStart;
  for (std::string* field : fields) {
    // Stops at the first descriptor that lacks a header, has the wrong type, claims under 2 bytes
    // or runs past the image; fields already read are kept and the rest stay empty.
    if (pos + 2 > image.size()) break;
    const size_t len = image[pos];
    if (len < 2 || image[pos + 1] != kStringDescriptorType || pos + len > image.size()) break;
    // Keeps only the low byte of each UTF-16LE unit: length 10 gives 4 characters from pos+2,
    // pos+4, pos+6 and pos+8, and an odd length drops its last byte.
    for (size_t unit = 0; unit < (len - 2) / 2; ++unit) field->push_back(static_cast<char>(image[pos + 2 + 2 * unit]));
    pos += len;
  }
  return out;
}

Result<EEPROMImage> setEEPROMSerial(std::span<const uint8_t> image, std::string_view serial) {
  // A full 128-byte writable area is required because the new descriptor and the zero fill both
  // reach up to offset 127.
  if (image.size() < kEEPROMWriteSize || !hasSignature(image)) return errorf("not an RTL2832U eeprom image");
  size_t pos = kStringsStart;
  // Skips manufacturer and product by their length bytes to find the serial descriptor; their
  // content is checked only for length and type.
  for (int i = 0; i < 2; ++i) {
    if (pos + 2 > image.size()) return errorf("truncated string descriptors");
    const size_t len = image[pos];
    if (len < 2 || image[pos + 1] != kStringDescriptorType) return errorf("bad string descriptor at offset {}", pos);
    pos += len;
  }
  const size_t n = serial.size();
  // Two bytes per character plus the 2-byte header, so "ORVANE1" gives 16; it must fit one length
  // byte and end within the first 128 bytes, and an empty serial is refused.
  const size_t descLen = 2 * n + 2;
  if (n < 1 || descLen > 254 || pos + descLen > kEEPROMWriteSize) return errorf("serial length {} does not fit", n);

  EEPROMImage out(image.begin(), image.end());
  out[kConfigByte] = kSerialWritten;
  out[pos] = static_cast<uint8_t>(descLen);
  out[pos + 1] = kStringDescriptorType;
  for (size_t i = 0; i < n; ++i) {
    // Each character becomes its byte followed by a zero high byte, so only single-byte characters
    // come back unchanged from parseEEPROMStrings.
    out[pos + 2 + 2 * i] = static_cast<uint8_t>(serial[i]);
    out[pos + 3 + 2 * i] = 0;
  }
  // Clears from the end of the new descriptor to offset 127 so no tail of a longer old serial
  // survives; bytes from 128 on are copied but never written.
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(pos + descLen),
            out.begin() + static_cast<std::ptrdiff_t>(kEEPROMWriteSize), uint8_t{0});
  return out;
}

Error writeDongleSerial(EEPROMAccess& eeprom, int index, std::string_view serial) {
  // The current image is read first so manufacturer, product and the header bytes are written back
  // as they are.
  auto image = eeprom.read(index);
  if (!image) return image.error();
  auto updated = setEEPROMSerial(*image, serial);
  if (!updated) return updated.error();
  if (Error err = eeprom.write(index, writablePart(*updated), 0)) return err;
  // Reads back and compares the parsed serial, so a write that reports success but did not take
  // effect still fails.
  auto check = eeprom.read(index);
  if (!check) return check.error();
  const std::string got = parseEEPROMStrings(*check).serial;
  if (got != serial) return errorf("serial verify failed: got {} want {}", quote(got), quote(serial));
  return {};
}

Error writeDongleSerial(const std::string& folder, int index, std::string_view serial) {
  LibraryEEPROM eeprom(folder);
  return writeDongleSerial(eeprom, index, serial);
}

Error dumpEEPROM(EEPROMAccess& eeprom) {
  // Always receiver 0, whatever receivers are present.
  auto image = eeprom.read(0);
  if (!image) return image.error();
  const fs::path backup = tempFolder() / kEEPROMDumpBackupName;
  const std::string_view bytes(reinterpret_cast<const char*>(image->data()), image->size());
  // A read-only diagnostic: the dump itself matters more than its backup.
  if (!writeStateFile(backup, bytes, kPrivateFileMode)) logf("EEPROM backed up to {}", backup.string());
  logf("EEPROM ({} bytes):", image->size());
  const std::span<const uint8_t> all(*image);
  // Sixteen bytes per row, the last one possibly shorter, each with its decimal offset, hex bytes
  // and printable characters.
  for (size_t at = 0; at < all.size(); at += 16) {
    const auto row = all.subspan(at, std::min<size_t>(16, all.size() - at));
    logf("  {:03d}: {}  |{}|", at, hexRow(row), asciiOnly(row));
  }
  const EEPROMStrings s = parseEEPROMStrings(*image);
  logf("parsed strings: manufacturer={} product={} serial={}", quote(s.manufacturer), quote(s.product),
       quote(s.serial));
  return {};
}

Error dumpEEPROM(const std::string& folder) {
  LibraryEEPROM eeprom(folder);
  return dumpEEPROM(eeprom);
}

Error eepromSelfTest(EEPROMAccess& eeprom, int index) {
  auto original = eeprom.read(index);
  if (!original) return original.error();
  const std::string before = parseEEPROMStrings(*original).serial;
  // The backup is named by index and current serial, made safe for a file name, and saved before
  // anything is written; its write result is ignored.
  const std::string backup = (tempFolder() / fmt::format("orvane-eeprom-{}-{}.bak", index, fileNamePart(before))).string();
  const std::string_view bytes(reinterpret_cast<const char*>(original->data()), original->size());
  (void)writeStateFile(backup, bytes, kPrivateFileMode);
  logf("selftest #{}: current serial={} (backup {})", index, quote(before), backup);

  // ORVANE plus the index, e.g. ORVANE2 for receiver 2, applied to the original image so only the
  // serial area and configuration byte differ.
  const std::string testSerial = fmt::format("ORVANE{}", index);
  auto testImage = setEEPROMSerial(*original, testSerial);
  if (!testImage) return testImage.error();

  // Puts the original image back; every error after the test write names the backup.
  auto restore = [&] { return eeprom.write(index, writablePart(*original), 0); };

  if (Error err = eeprom.write(index, writablePart(*testImage), 0)) {
    // A failed write may have changed part of the image: put the original back before giving up.
    if (Error rerr = restore())
      logf("selftest #{}: RESTORE FAILED: {} -- restore manually from {}", index, rerr, backup);
    return wrapf(err, "writing test serial: {}", err);
  }

  // A failed read after the write also restores, since the receiver may now hold the test serial.
  auto afterWrite = eeprom.read(index);
  if (!afterWrite) {
    Error err = afterWrite.error();
    if (Error rerr = restore())
      logf("selftest #{}: RESTORE FAILED: {} -- restore manually from {}", index, rerr, backup);
    return wrapf(err, "read-back after write: {} (restore from {})", err, backup);
  }
  const std::string written = parseEEPROMStrings(*afterWrite).serial;
  // The match is only recorded here; the restore runs either way and the verdict is returned at
  // the end.
  const bool ok = written == testSerial;
  logf("selftest #{}: after write serial={} (wanted {}) -> {}", index, quote(written), quote(testSerial), plain(ok));

  // If the restore itself fails nothing more is tried, and the error names the backup file.
  if (Error err = restore()) return wrapf(err, "RESTORE FAILED: {} -- restore manually from {}", err, backup);
  auto afterRestore = eeprom.read(index);
  if (!afterRestore) {
    Error err = afterRestore.error();
    return wrapf(err, "read-back after restore: {} (restore from {})", err, backup);
  }
  const std::string restored = parseEEPROMStrings(*afterRestore).serial;
  logf("selftest #{}: after restore serial={} (wanted {})", index, quote(restored), quote(before));

  // The write check is reported before the restore check, so when both failed only the write
  // failure is returned.
  if (!ok) return errorf("WRITE VERIFY FAILED: serial did not become {}", quote(testSerial));
  if (restored != before)
    return errorf("RESTORE VERIFY FAILED: serial={}, expected {} (backup {})", quote(restored), quote(before), backup);
  logf("selftest #{} PASS: wrote {}, verified, restored {} -- dongle unchanged", index, quote(testSerial),
       quote(before));
  return {};
}

Error eepromSelfTest(const std::string& folder, int index) {
  LibraryEEPROM eeprom(folder);
  return eepromSelfTest(eeprom, index);
}

std::string asciiOnly(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  // One output character per byte: 32..126 as themselves, everything else as '.'.
  for (uint8_t b : bytes) out.push_back(b >= 32 && b <= 126 ? static_cast<char>(b) : '.');
  return out;
}

}  // namespace orvane
