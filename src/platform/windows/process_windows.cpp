// Child processes on Windows (platform/process.h). Every child starts suspended, joins a job object
// of its own and only then runs: the job kills whatever is still in it when its last handle closes,
// which the agent's death does too, however it dies, and refuses breakaway, so nothing the child
// starts can leave it. The child inherits its standard handles and nothing else, runs without a
// console window in a process group of its own, and at below-normal priority when asked.

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/captured_run.h"
#include "platform/process.h"
#include "platform/windows/win_common.h"

namespace orvane {

namespace {

// What the agent's kill() gives as the child's exit code; reported as "signal: killed".
constexpr DWORD kKilledExitCode = 137;

std::atomic<int>& trackedCount() {
  static auto* n = new std::atomic<int>(0);
  return *n;
}

// One argument as the C runtime's command-line parser reads it back (CommandLineToArgvW rules):
// quoted when it has blanks or quotes or is empty, backslashes doubled only before a quote.
void appendQuoted(std::wstring& out, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    out += arg;
    return;
  }
  out += L'"';
  for (size_t i = 0;; ++i) {
    size_t slashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++slashes;
      ++i;
    }
    if (i == arg.size()) {
      out.append(slashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      out.append(slashes * 2 + 1, L'\\');
      out += L'"';
    } else {
      out.append(slashes, L'\\');
      out += arg[i];
    }
  }
  out += L'"';
}

std::wstring commandLine(const std::vector<std::string>& argv) {
  std::wstring out;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) out += L' ';
    appendQuoted(out, win::widen(argv[i]));
  }
  return out;
}

std::string startReason(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      return "no such file or directory";
    case ERROR_ACCESS_DENIED:
      return "permission denied";
    case ERROR_BAD_EXE_FORMAT:
      return "exec format error";
    default:
      return win::errorText(code);
  }
}

Error startFailure(const std::string& path, DWORD code) {
  auto detail = std::make_shared<ExecFailure>();
  detail->errnum = static_cast<int>(code);
  detail->path = path;
  const DWORD attrs = ::GetFileAttributesW(win::widen(path).c_str());
  detail->executable = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
  return Error::make(fmt::format("fork/exec {}: {}", path, startReason(code)), Error{}, std::move(detail));
}

// A pipe whose child end is inheritable and whose own end is not.
struct ChildPipe {
  win::Handle ours;
  win::Handle theirs;
};
bool makePipe(ChildPipe& p, bool childReads) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!::CreatePipe(&r, &w, &sa, 64 * 1024)) return false;
  p.ours.reset(childReads ? w : r);
  p.theirs.reset(childReads ? r : w);
  return ::SetHandleInformation(p.ours.get(), HANDLE_FLAG_INHERIT, 0) != 0;
}

// Reads a pipe to its end, handing each chunk to `sink`.
void pump(HANDLE h, const std::function<void(std::string_view)>& sink) {
  char buf[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr) || n == 0) return;
    if (sink) sink(std::string_view(buf, n));
  }
}

class WinProcess final : public Process {
 public:
  int pid() const override { return pid_; }
  std::string jobGroup() const override { return {}; }
  Signal done() const override { return done_; }

  Error exitError() const override {
    if (!done_.fired()) return {};
    if (killed_ && code_ == kKilledExitCode) return Error::make("signal: killed");
    if (code_ == 0) return {};
    return errorf("exit status {}", code_);
  }
  int exitCode() const override {
    if (!done_.fired() || (killed_ && code_ == kKilledExitCode)) return -1;
    return static_cast<int>(code_);
  }

  Error kill() override {
    std::lock_guard lk(mu_);
    if (exited_) return errProcessFinished();
    killed_ = true;
    if (!::TerminateProcess(process_.get(), kKilledExitCode)) {
      const DWORD err = ::GetLastError();
      if (::WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0) return errProcessFinished();
      return errorf("kill {}: {}", pid_, win::errorText(err));
    }
    return {};
  }

  Error writeStdin(std::string_view bytes) override {
    std::lock_guard lk(stdinMu_);
    if (!stdin_.valid()) return Error::make("write to the child's input: not a pipe, or closed");
    while (!bytes.empty()) {
      DWORD n = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 20));
      if (!::WriteFile(stdin_.get(), bytes.data(), chunk, &n, nullptr)) {
        return errorf("write to the child's input: {}", win::errorText(::GetLastError()));
      }
      bytes.remove_prefix(n);
    }
    return {};
  }
  void closeStdin() override {
    // A write blocked on a full pipe is ended first, so the lock can be taken.
    if (stdin_.valid()) ::CancelIoEx(stdin_.get(), nullptr);
    std::lock_guard lk(stdinMu_);
    stdin_.reset();
  }

  Result<size_t> readStdout(char* buf, size_t size) override {
    if (!stdoutOpen_.load()) return Error::make("read the child's output: not a pipe, or closed");
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 20));
    if (!::ReadFile(stdout_.get(), buf, chunk, &n, nullptr)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_BROKEN_PIPE && stdoutOpen_.load()) return size_t{0};
      return errorf("read the child's output: {}", win::errorText(err));
    }
    return static_cast<size_t>(n);
  }
  void closeStdout() override {
    if (!stdoutOpen_.exchange(false)) return;
    ::CancelIoEx(stdout_.get(), nullptr);
  }

  // Set up by the start, before the watcher runs.
  int pid_ = 0;
  win::Handle process_;
  win::Handle job_;
  win::Handle stdin_;
  win::Handle stdout_;  // with pipeStdout: read by the owner; closed when the handle goes
  std::atomic<bool> stdoutOpen_{false};
  win::Handle output_;
  win::Handle errors_;
  ProcessSpec spec_;

  // Waits for the exit and for the end of the output, then fires done.
  void watch() {
    std::thread errReader;
    if (errors_.valid()) errReader = std::thread([this] { pump(errors_.get(), spec_.errorOutput); });
    if (output_.valid()) pump(output_.get(), spec_.output);
    if (errReader.joinable()) errReader.join();
    ::WaitForSingleObject(process_.get(), INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(process_.get(), &code);
    {
      std::lock_guard lk(mu_);
      code_ = code;
      exited_ = true;
    }
    trackedCount().fetch_sub(1);
    done_.fire();
  }

 private:
  mutable std::mutex mu_;
  std::mutex stdinMu_;
  bool exited_ = false;
  std::atomic<bool> killed_{false};
  DWORD code_ = 0;
  Signal done_;
};

DWORD priorityFor(int nice) {
  if (nice >= 19) return IDLE_PRIORITY_CLASS;
  if (nice > 0) return BELOW_NORMAL_PRIORITY_CLASS;
  return NORMAL_PRIORITY_CLASS;
}

win::Handle killOnCloseJob() {
  win::Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return {};
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  // No JOB_OBJECT_LIMIT_BREAKAWAY_OK: a child asking for CREATE_BREAKAWAY_FROM_JOB is refused.
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) return {};
  return job;
}

Result<std::shared_ptr<Process>> startWindowsChild(const ProcessSpec& spec) {
  if (spec.argv.empty()) return Error::make("fork/exec: no program given");
  const std::string& path = spec.argv[0];
  auto proc = std::make_shared<WinProcess>();
  proc->spec_ = spec;

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  win::Handle nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                OPEN_EXISTING, 0, nullptr));
  if (!nul.valid()) return errorf("fork/exec {}: open NUL: {}", path, win::errorText(::GetLastError()));

  ChildPipe in, out, err;
  if (spec.pipeStdin && !makePipe(in, true)) return startFailure(path, ::GetLastError());
  const bool wantOutput = spec.pipeStdout || static_cast<bool>(spec.output);
  if (wantOutput && !makePipe(out, false)) return startFailure(path, ::GetLastError());
  if (spec.errorOutput && !makePipe(err, false)) return startFailure(path, ::GetLastError());

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = spec.pipeStdin ? in.theirs.get() : nul.get();
  si.StartupInfo.hStdOutput = wantOutput ? out.theirs.get() : nul.get();
  si.StartupInfo.hStdError = spec.errorOutput ? err.theirs.get() : si.StartupInfo.hStdOutput;

  // Exactly these handles are inherited, whatever else of the agent is inheritable.
  std::vector<HANDLE> handles{si.StartupInfo.hStdInput, si.StartupInfo.hStdOutput, si.StartupInfo.hStdError};
  std::sort(handles.begin(), handles.end());
  handles.erase(std::unique(handles.begin(), handles.end()), handles.end());
  SIZE_T attrSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<unsigned char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) return startFailure(path, ::GetLastError());
  struct AttrsDone {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrsDone() { ::DeleteProcThreadAttributeList(a); }
  } attrsDone{attrs};
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                   handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return startFailure(path, ::GetLastError());
  }
  si.lpAttributeList = attrs;

  win::Handle job = killOnCloseJob();
  if (!job.valid()) return errorf("fork/exec {}: job object: {}", path, win::errorText(::GetLastError()));

  const std::wstring app = win::widen(path);
  std::wstring cmd = commandLine(spec.argv);
  PROCESS_INFORMATION pi{};
  const DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT |
                      EXTENDED_STARTUPINFO_PRESENT | priorityFor(spec.nice);
  // The program as it stands: with an application name given, no search path is tried.
  if (!::CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &si.StartupInfo, &pi)) {
    return startFailure(path, ::GetLastError());
  }
  win::Handle thread(pi.hThread);
  proc->process_.reset(pi.hProcess);
  proc->pid_ = static_cast<int>(pi.dwProcessId);
  if (!::AssignProcessToJobObject(job.get(), pi.hProcess)) {
    const DWORD code = ::GetLastError();
    ::TerminateProcess(pi.hProcess, kKilledExitCode);
    return errorf("fork/exec {}: job object: {}", path, win::errorText(code));
  }
  proc->job_ = std::move(job);
  // Set again on the process itself: not every system keeps the class given at creation.
  ::SetPriorityClass(pi.hProcess, priorityFor(spec.nice));
  ::ResumeThread(thread.get());

  // The child's ends are the child's now; ours see end of file once it and its heirs are gone.
  in.theirs.reset();
  out.theirs.reset();
  err.theirs.reset();
  proc->stdin_ = std::move(in.ours);
  if (spec.pipeStdout) {
    proc->stdout_ = std::move(out.ours);
    proc->stdoutOpen_.store(true);
  } else {
    proc->output_ = std::move(out.ours);
  }
  proc->errors_ = std::move(err.ours);

  trackedCount().fetch_add(1);
  // The watcher holds the child's state until it is done, whoever holds the handle.
  std::thread([proc] { proc->watch(); }).detach();
  return std::shared_ptr<Process>(proc);
}

bool ownedByUs(int pid) {
  const DWORD self = ::GetCurrentProcessId();
  std::vector<ProcessEntry> table = processSnapshot();
  int cur = pid;
  for (int depth = 0; depth < 4096; ++depth) {
    auto it = std::find_if(table.begin(), table.end(), [cur](const ProcessEntry& e) { return e.pid == cur; });
    if (it == table.end() || it->ppid <= 0 || it->ppid == cur) return false;
    if (static_cast<DWORD>(it->ppid) == self) return true;
    cur = it->ppid;
  }
  return false;
}

}  // namespace

Error errProcessFinished() {
  return Error::make("os: process already finished", Error{}, std::make_shared<ProcessFinished>());
}
bool isProcessFinished(const Error& err) { return err.find<ProcessFinished>() != nullptr; }
bool isRunTimedOut(const Error& err) { return err.find<RunTimedOut>() != nullptr; }

Result<std::shared_ptr<Process>> startProcess(const ProcessSpec& spec) { return startWindowsChild(spec); }

int trackedChildren() { return trackedCount().load(); }

void useChildCgroups(bool) {}

int selfPID() { return static_cast<int>(::GetCurrentProcessId()); }

std::vector<ProcessEntry> processSnapshot() {
  std::vector<ProcessEntry> out;
  win::Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid()) return out;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = ::Process32FirstW(snap.get(), &e); more; more = ::Process32NextW(snap.get(), &e)) {
    ProcessEntry p;
    p.pid = static_cast<int>(e.th32ProcessID);
    p.ppid = static_cast<int>(e.th32ParentProcessID);
    p.pgid = p.pid;
    p.state = 'R';
    out.push_back(p);
  }
  std::sort(out.begin(), out.end(), [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return out;
}

Error killOwnDescendant(int pid) {
  if (pid <= 0) return errorf("process {} is not ours", pid);
  // The handle pins the process: the ID cannot be reused while it is open.
  win::Handle h(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                              static_cast<DWORD>(pid)));
  if (!h.valid()) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_INVALID_PARAMETER) return errProcessFinished();
    return errorf("open process {}: {}", pid, win::errorText(err));
  }
  if (::WaitForSingleObject(h.get(), 0) == WAIT_OBJECT_0) return errProcessFinished();
  if (!ownedByUs(pid)) return errorf("process {} is not ours", pid);
  if (!::TerminateProcess(h.get(), kKilledExitCode)) return errorf("kill {}: {}", pid, win::errorText(::GetLastError()));
  return {};
}

void killCapturedRun(Process& proc) {
  (void)proc.kill();
  // The job holds all it started.
  if (auto* child = dynamic_cast<WinProcess*>(&proc)) ::TerminateJobObject(child->job_.get(), kKilledExitCode);
}

}  // namespace orvane
