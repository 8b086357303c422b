#pragma once
// What the kernel says of another process, for the benches that measure the agent from outside.

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "emu/emu_dirs.h"

namespace orvane::bench {

// User plus system CPU time of one process (all its threads, not its children), in seconds.
inline std::optional<double> processCpuSeconds(pid_t pid) {
  const std::string stat = emu::readText("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // After the name: state (field 3) ... utime (14), stime (15).
  const char* p = stat.c_str() + close + 1;
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(p, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
    return std::nullopt;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A line of /proc/<pid>/status as a number ("VmHWM:   8123 kB" -> 8123, "Threads:  22" -> 22).
inline std::optional<long> statusNumber(pid_t pid, std::string_view key) {
  const std::string status = emu::readText("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find(std::string(key) + ":");
  if (at == std::string::npos) return std::nullopt;
  return std::strtol(status.c_str() + at + key.size() + 1, nullptr, 10);
}

}  // namespace orvane::bench
