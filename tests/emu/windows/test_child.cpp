// A child program for the Windows process tests (orvane-test-child.exe). Modes:
//   args A B ...      prints each argument, then a line break
//   print OUT ERR N   writes OUT to standard output, ERR to standard error, exits with N
//   cat               copies standard input to standard output
//   priority          prints the priority class it runs at
//   sleep             waits for ever
//   tree [FILE]       starts `sleep` as a child of its own (first asking to break away from its
//                     job), prints "breakaway refused" or "breakaway allowed" and the child's
//                     process ID (also into FILE when given), then waits for ever
//   agent             starts `tree` through the agent's process service, passes its output on,
//                     prints its own child's ID, then waits for ever
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "platform/windows/win_common.h"

namespace {

void out(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

std::wstring selfPath() {
  wchar_t buf[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return std::wstring(buf, n);
}

int tree(const char* pidFile) {
  std::wstring cmd = L"child sleep";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const std::wstring self = selfPath();
  bool brokeAway = ::CreateProcessW(self.c_str(), cmd.data(), nullptr, nullptr, FALSE,
                                    CREATE_BREAKAWAY_FROM_JOB | CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi) != 0;
  if (brokeAway) {
    out("breakaway allowed\n");
  } else {
    out("breakaway refused\n");
    if (!::CreateProcessW(self.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                          &pi)) {
      out("cannot start\n");
      return 2;
    }
  }
  out("grandchild " + std::to_string(pi.dwProcessId) + "\n");
  if (pidFile != nullptr) {
    // Written under another name and moved, so that a reader sees all of it or nothing.
    const std::string tmp = std::string(pidFile) + ".tmp";
    if (FILE* f = std::fopen(tmp.c_str(), "wb")) {
      std::fputs(std::to_string(pi.dwProcessId).c_str(), f);
      std::fclose(f);
      ::MoveFileExA(tmp.c_str(), pidFile, MOVEFILE_REPLACE_EXISTING);
    }
  }
  ::Sleep(INFINITE);
  return 0;
}

int agent() {
  orvane::ProcessSpec spec;
  char buf[MAX_PATH];
  const DWORD n = ::GetModuleFileNameA(nullptr, buf, MAX_PATH);
  spec.argv = {std::string(buf, n), "tree"};
  spec.output = [](std::string_view b) { out(b); };
  auto child = orvane::startProcess(spec);
  if (!child) {
    out("start failed: " + child.error().message() + "\n");
    return 2;
  }
  out("child " + std::to_string((*child)->pid()) + "\n");
  ::Sleep(INFINITE);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "args") {
    // From the wide command line, so that every character comes through as UTF-8.
    int n = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
    for (int i = 2; i < n; ++i) out("[" + orvane::win::narrow(wide[i]) + "]\n");
    ::LocalFree(wide);
    return 0;
  }
  if (mode == "print" && argc == 5) {
    out(argv[2]);
    std::fputs(argv[3], stderr);
    std::fflush(stderr);
    return std::atoi(argv[4]);
  }
  if (mode == "cat") {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) std::fwrite(buf, 1, n, stdout);
    std::fflush(stdout);
    return 0;
  }
  if (mode == "priority") {
    const DWORD c = ::GetPriorityClass(::GetCurrentProcess());
    out(c == BELOW_NORMAL_PRIORITY_CLASS ? "below normal" : c == NORMAL_PRIORITY_CLASS ? "normal" : std::to_string(c));
    return 0;
  }
  if (mode == "sleep") {
    ::Sleep(INFINITE);
    return 0;
  }
  if (mode == "tree") return tree(argc > 2 ? argv[2] : nullptr);
  if (mode == "agent") return agent();
  std::fputs("unknown mode\n", stderr);
  return 64;
}
