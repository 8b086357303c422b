#pragma once
// Each system's part of how the agent ends (platform/procstop.h).

namespace orvane {

// Ends the process at once with `code`, with what the children left behind (Linux: their cgroups;
// Windows: their jobs, which go with the agent's handles).
[[noreturn]] void endAgentProcess(int code);

}  // namespace orvane
