#pragma once
// The links through which lower parts of the agent reach higher ones. Parts low in the stack take a
// callback or a small interface; this is where the agent installs them, once at start, before any
// of them can fire.

#include <memory>

#include "config/config.h"
#include "feed/stats.h"

namespace orvane {

// The decoder manager's and the supervisor's links to the 978 MHz chain, the VDL2 relay and the
// live counters, and their keys in the heartbeat and the status file.
void installBandLinks();
// How the decoder manager, the supervisors and the feed links reach the port guard, and its moves
// in the heartbeat.
void installPortGuardLinks();
// What the 978 MHz chain feeds with: the feeding mode's configuration and statistics.
void installUATEnv(DeviceConfig& cfg, std::shared_ptr<Stats> stats, bool offline);

// The liveness watchdog's links: role messages and decoder reports from supervision and output
// capture, and the manager's silence verdicts and restart allowance.
void installLivenessLinks();

// How the deleted-station state reaches the local status file.
void installStatusFileLinks();

// How decoder supervision reaches autogain (the gain to start dump1090 with, the launches) and the
// decoder reports (USB drops, the live outputs for log excerpts).
void installGainAndReportLinks();

// How the decoder outputs, the supervisors and the role decision reach the tuner-failure store.
void installTunerLinks();

// How the decoder manager switches the receivers' USB power saving off.
void installUSBPowerLinks();

// How the receiver enumeration asks the driver repair whether driver faults explain unreadable
// receivers.
void installDriverRepairLinks();

// Every link the agent runs with: the decoder stop wait of the exit path, the issue table, the
// status file links. Call first thing, before any thread starts.
void installAgentLinks();

}  // namespace orvane
