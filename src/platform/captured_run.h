#pragma once
// How runCaptured (platform/process.h) ends a program that ran past its limit or was cancelled:
// the program and everything it started, so that nothing keeps its output open. Each system's own.

#include "platform/process.h"

namespace orvane {

void killCapturedRun(Process& proc);

}  // namespace orvane
