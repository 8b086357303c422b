#pragma once
// Recognising a receiver again across replugs, reboots and restarts, although its library index
// changes and its serial is often shared by every stick of a model:
//   - the receiver id that the control plane and the companion app see;
//   - the role memory: which role each port, and each well-serialled device, had last;
//   - the companion app's role overrides, which pin roles locally;
//   - the guesses of a role from model names and serial numbers.
// The role memory and the overrides are used by the decoder manager's task only.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "receivers/dongles.h"

namespace orvane {

// The receiver id: the first 8 bytes of SHA-256 over device id, "|" and receiver key, and their
// text form, lower-case hex split 8-4-4 with hyphens ("1f3a9c0b-77d2-e401").
struct ReceiverID {
  std::array<std::uint8_t, 8> bytes{};
  std::string text;
};
ReceiverID receiverIdentity(std::string_view deviceID, std::string_view key);

// The remembered state of one port.
struct RememberedRole {
  std::string Identity;    // "Identity": the receiver that was in the port
  std::string Role;        // "Role": the role it was given
  std::string Configured;  // "Configured": the configured role at that time (may be empty)
  bool operator==(const RememberedRole&) const = default;
};

// The role memory, kept in the configuration file's path + ".receiver-roles.json".
struct RoleMemory {
  std::map<std::string, RememberedRole> Ports;  // "Ports": receiver key -> state
  std::map<std::string, std::string> Devices;   // "Devices": identity -> role, portable serials only
  std::map<std::string, bool> Ambiguous;        // "Ambiguous": identities seen on several receivers at once

  // Marks every identity that more than one present receiver carries as ambiguous (for good) and
  // forgets its per-device role.
  void observe(const std::vector<Dongle>& present);
  // The role for a receiver: its port's memory, then its device's, then hints and the configured
  // and local roles. "" when nothing is known.
  std::string resolve(const Dongle& d, const std::string& configured, const std::string& local) const;
  void remember(const Dongle& d, const std::string& role, const std::string& configured);
  // Writes the memory (compact, 0600) unless the path is empty, the memory is past its limits, or
  // the file already holds exactly this content. Write errors are ignored.
  void save(const std::filesystem::path& path) const;

  std::string toJson() const;
  bool operator==(const RoleMemory&) const = default;
};

std::filesystem::path roleMemoryPath(const std::filesystem::path& configPath);
// Never fails: a missing, oversized or broken file gives an empty memory.
RoleMemory loadRoleMemory(const std::filesystem::path& path);

// Whether a serial tells receivers of a model apart (the factory defaults do not).
bool portableSerial(std::string_view serial);
// "uat" for the product "UAT_978", "adsb" for "ADSB_1090", else "".
std::string knownModelRole(const Dongle& d);
// The band a text names: "uat" (UAT, 978), "vdl2" (VDL, 136), "adsb" (1090), else "".
std::string bandHint(std::string_view text);
// knownModelRole, else the band of the serial, else the band of the product.
std::string roleHint(const Dongle& d);

// One entry of the companion app's "receiver-role-overrides.json".
struct ReceiverRoleOverride {
  std::string Serial;   // "serial"
  std::string Product;  // "product"
  std::string Port;     // "port", omitted when empty: any port
  std::string Role;     // "role": "adsb", "vdl2", "uat" or "off"
  bool operator==(const ReceiverRoleOverride&) const = default;
};

// The overrides file beside the configuration file; empty on any problem.
std::vector<ReceiverRoleOverride> readReceiverRoleOverrides(const std::filesystem::path& configPath);
// The role the overrides pin for `d` among the receivers present; "" when none applies or two
// applying entries disagree.
std::string explicitReceiverRole(const Dongle& d, const std::vector<Dongle>& present,
                                 const std::vector<ReceiverRoleOverride>& overrides);

}  // namespace orvane
