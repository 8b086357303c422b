#pragma once
// The VDL2 relay: dumpvdl2 sends each decoded message as one JSON datagram to a local UDP port;
// the relay sends every datagram unchanged to the network's VDL2 feed, counts the valid ones,
// keeps them in a local history file and shows the rate in a live file.

#include <filesystem>
#include <memory>
#include <cstdint>
#include <string>
#include <string_view>

#include "feed/stats.h"
#include "util/context.h"
#include "util/error.h"
#include "util/time.h"

namespace orvane {

inline constexpr const char* kVDL2History = "vdl2-history.jsonl";
inline constexpr const char* kVDL2HistoryPrevious = "vdl2-history.jsonl.previous";
inline constexpr std::uintmax_t kVDL2HistoryRotateAt = 16 * 1024 * 1024;

// Runs until ctx ends (then returns its error) or an error ends it. `stats` and `rid` may be empty.
// Files go to `dataDir` (empty: none); the overload without it uses liveDataDir().
Error runVDL2ForwardFor(const Context& ctx, const std::string& localAddr, const std::string& feedAddr,
                        std::shared_ptr<Stats> stats, const std::string& rid, const std::filesystem::path& dataDir);
Error runVDL2ForwardFor(const Context& ctx, const std::string& localAddr, const std::string& feedAddr,
                        std::shared_ptr<Stats> stats, const std::string& rid);

// One history line's JSON (without the line feed): "receivedAt" and `payload`, a valid JSON text,
// compacted, with <, > and & inside strings written as \u003c, \u003e and \u0026.
std::string vdl2HistoryRecord(SysTime receivedAt, std::string_view payload);

}  // namespace orvane
