#pragma once
// What the emulated libraries ask of the world runner (orvane-emu-world) over its socket,
// <state>/world.sock, one line per request and one line per answer ("ok" or "error <reason>"):
//
//   claim NAME    a program claims interface 0 of the device: the world binds the interface to the
//                 "usbfs" driver in sysfs, as the kernel does, until the claim is released or the
//                 connection closes (the claiming process exits, however it exits);
//   release NAME  the claim ends: the binding goes;
//   reset NAME    a USB reset of the device, which the world carries out as a replug: the device
//                 leaves the bus and comes back with a new device number and the USB strings of
//                 its EEPROM image.
//
// Without a world (the libraries' own unit tests) there is nobody to ask: claims go through
// without a binding and a reset fails.

#include <string>

namespace orvane_emu {

// The socket's path.
std::string worldSocketPath();

// A claim of interface 0 of one device, held for as long as the object lives (or until release()).
class InterfaceClaim {
 public:
  InterfaceClaim() = default;
  ~InterfaceClaim() { release(); }
  InterfaceClaim(const InterfaceClaim&) = delete;
  InterfaceClaim& operator=(const InterfaceClaim&) = delete;

  enum class Result { Claimed, NoWorld, Busy, NoDevice, Failed };
  // Claims interface 0 of the device named `device` ("1-3"); a claim already held is released
  // first.
  Result claim(const std::string& device);
  // Ends the claim; the world has removed the binding when this returns.
  void release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::string device_;
};

// Asks the world to reset (replug) the device; true once it has come back. `error` says why not.
bool resetDevice(const std::string& device, std::string& error);

}  // namespace orvane_emu
