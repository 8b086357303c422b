// The console control events on Windows stop the agent in order.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "emu/wait.h"
#include "platform/procstop.h"
#include "util/context.h"
#include "util/log.h"

namespace orvane {
namespace {

// Ctrl+C: wine (8.0) refuses to generate Ctrl+Break on a console of its own.
TEST(WindowsStop, CtrlCOnTheConsoleStopsInOrder) {
  // A console of the test's own, so that the event reaches this process and no other.
  ::FreeConsole();
  ASSERT_TRUE(::AllocConsole()) << ::GetLastError();
  LogCapture log;
  startStopSignalHandler();
  ASSERT_FALSE(rootContext().done());
  ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << ::GetLastError();
  // The handler runs on a thread of the system's; the process goes on, the stop is the agent's.
  EXPECT_TRUE(emu::eventually([] { return rootContext().done(); }));
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "service stop requested (Ctrl+C); stopping decoders"), lines.end());
}

}  // namespace
}  // namespace orvane
