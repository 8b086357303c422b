// The stop requests on Windows: the console control events (Ctrl+C, Ctrl+Break, the console
// closing, log-off and shutdown), which the system delivers on a thread of its own.
#include <windows.h>

#include <cstdlib>

#include "platform/procstop.h"
#include "platform/stop_system.h"

namespace orvane {
namespace {

const char* controlEventName(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
      return "Ctrl+C";
    case CTRL_BREAK_EVENT:
      return "Ctrl+Break";
    case CTRL_CLOSE_EVENT:
      return "console closed";
    case CTRL_LOGOFF_EVENT:
      return "log-off";
    case CTRL_SHUTDOWN_EVENT:
      return "shutdown";
    default:
      return nullptr;
  }
}

BOOL WINAPI onControlEvent(DWORD event) {
  const char* name = controlEventName(event);
  if (name == nullptr) return FALSE;
  handleStopRequest(name);
  // Taken: the system does not end the process itself; the agent stops in order.
  return TRUE;
}

}  // namespace

void prepareProcessSignals() {
  // No error boxes from the system: an unattended service has nobody to click them away.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
}

void startStopSignalHandler() { ::SetConsoleCtrlHandler(onControlEvent, TRUE); }

void endAgentProcess(int code) {
  // The children's jobs close with the process's handles and take what is left in them along.
  std::_Exit(code);
}

}  // namespace orvane
