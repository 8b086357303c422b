#include "util/log.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "util/time.h"

namespace orvane {
namespace {

// Puts a pipe over standard error and drains it on a thread (so that writers never block on a
// full pipe) until finish() restores the real standard error and returns what was written.
#ifdef _WIN32
class StderrCapture {
 public:
  StderrCapture() {
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, nullptr, 0)) throw std::runtime_error("CreatePipe");
    saved_ = GetStdHandle(STD_ERROR_HANDLE);
    SetStdHandle(STD_ERROR_HANDLE, writeEnd);
    writeEnd_ = writeEnd;
    readEnd_ = readEnd;
    reader_ = std::thread([this] {
      char buf[4096];
      DWORD n = 0;
      while (ReadFile(readEnd_, buf, sizeof buf, &n, nullptr) && n > 0) text_.append(buf, n);
    });
  }
  ~StderrCapture() { finish(); }

  std::string finish() {
    if (writeEnd_ != nullptr) {
      SetStdHandle(STD_ERROR_HANDLE, saved_);
      CloseHandle(writeEnd_);  // the last write end of the pipe: the reader sees its end
      writeEnd_ = nullptr;
      reader_.join();
      CloseHandle(readEnd_);
    }
    return text_;
  }

 private:
  HANDLE saved_ = nullptr;
  HANDLE writeEnd_ = nullptr;
  HANDLE readEnd_ = nullptr;
  std::string text_;
  std::thread reader_;
};
#else
class StderrCapture {
 public:
  StderrCapture() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    saved_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    readFd_ = fds[0];
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        const ssize_t n = read(readFd_, buf, sizeof buf);
        if (n > 0) {
          text_.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          break;
        }
      }
    });
  }
  ~StderrCapture() { finish(); }

  std::string finish() {
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);  // drops the last write end of the pipe: the reader sees EOF
      close(saved_);
      saved_ = -1;
      reader_.join();
      close(readFd_);
    }
    return text_;
  }

 private:
  int saved_ = -1;
  int readFd_ = -1;
  std::string text_;
  std::thread reader_;
};
#endif

std::string nowStamp() {
  return formatLogTimestamp(std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()));
}

const char* const kStamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})";

TEST(Log, LineFormat) {
  StderrCapture err;
  const std::string before = nowStamp();
  logLine("telemetry: sent 3 beats");
  logLine("feed transport: trailing newline is not doubled\n");
  logLine("decoder output: first\nsecond");  // one event, one line
  logLine("only one newline is dropped\n\n");
  logLine("");
  logf("registration: {} after {}", "refused", "1m30s");
  const std::string after = nowStamp();
  const std::string out = err.finish();

  const std::string ts = std::string("(") + kStamp + ")";
  const std::regex want("^" + ts + " telemetry: sent 3 beats\n" +                    //
                        ts + " feed transport: trailing newline is not doubled\n" +  //
                        ts + R"( decoder output: first\\nsecond)" "\n" +              //
                        ts + R"( only one newline is dropped\\n)" "\n" +              //
                        ts + " \n" +                                                 //
                        ts + " registration: refused after 1m30s\n$");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out, m, want)) << out;
  for (size_t i = 1; i < m.size(); ++i) {
    // Same format, so text order is time order (barring a zone change during the test).
    EXPECT_GE(m[i].str(), before);
    EXPECT_LE(m[i].str(), after);
  }
}

TEST(Log, ConcurrentLinesNeverInterleave) {
  // Lines longer than the pipe's atomic write size, so the kernel may split each write.
  constexpr int kThreads = 4;
  constexpr int kLines = 100;
  constexpr size_t kPayload = 9000;
  StderrCapture err;
  LogCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string payload(kPayload, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) logf("worker {} line {}: {}", t, i, payload);
    });
  }
  for (auto& th : threads) th.join();
  const std::string out = err.finish();

  const std::regex head(std::string("^") + kStamp + " worker (\\d) line (\\d+)$");
  std::map<std::pair<int, int>, int> seen;
  size_t start = 0;
  while (start < out.size()) {
    const size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "unterminated line";
    const std::string text = out.substr(start, end - start);
    start = end + 1;
    const size_t colon = text.find(": ");  // the first one: the timestamp has no space after its colons
    ASSERT_NE(colon, std::string::npos) << text.substr(0, 80) << "...";
    const std::string prefix = text.substr(0, colon);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(prefix, m, head)) << text.substr(0, 80) << "...";
    const int t = std::stoi(m[1].str());
    EXPECT_TRUE(
        text.compare(colon + 2, std::string::npos, std::string(kPayload, static_cast<char>('a' + t))) == 0)
        << "line of worker " << t << " is mixed with another";
    ++seen[{t, std::stoi(m[2].str())}];
  }
  EXPECT_EQ(seen.size(), size_t{kThreads * kLines});
  for (const auto& [key, n] : seen) EXPECT_EQ(n, 1) << key.first << "/" << key.second;
  EXPECT_EQ(capture.count("worker "), size_t{kThreads * kLines});
}

// Text from outside (a reply body, a server's error, a decoder's line) reaches log messages as it
// came; a newline and a terminal escape in it once forged a line of its own on the console.
TEST(Log, ControlCharactersOfOutsideTextAreEscaped) {
  const struct {
    std::string message, logged;
  } cases[] = {
      {"telemetry: 500: oops\n\x1b[31mINJECTED registration: ok", R"(telemetry: 500: oops\n\x1b[31mINJECTED registration: ok)"},
      {std::string("decoder: a\rb\tc\0d", 16), R"(decoder: a\rb\tc\x00d)"},
      {"bell \a and delete \x7f", R"(bell \a and delete \x7f)"},
      {"not UTF-8 \xff, C1 CSI \xc2\x9b, line separator \xe2\x80\xa8",
       R"(not UTF-8 \xff, C1 CSI \u009b, line separator \u2028)"},
      // Printable text stays as it is, quotes and backslashes of quoted values included.
      {R"(feed: "a\b" Zürich ✈)", R"(feed: "a\b" Zürich ✈)"},
  };
  StderrCapture err;
  LogCapture cap;
  for (const auto& c : cases) logLine(c.message);
  const std::string out = err.finish();

  std::vector<std::string> want;
  for (const auto& c : cases) want.push_back(c.logged);
  EXPECT_EQ(cap.lines(), want);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), static_cast<long>(std::size(cases))) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

TEST(LogCapture, CollectsMessagesWhileAlive) {
  StderrCapture err;  // keeps the test's output clean
  logLine("before: not captured");
  LogCapture outer;
  logLine("telemetry: one\n");
  {
    LogCapture inner;
    logf("telemetry: {}", "two");
    logLine("autogain: three");
    EXPECT_EQ(inner.lines(), (std::vector<std::string>{"telemetry: two", "autogain: three"}));
    EXPECT_EQ(inner.count("telemetry:"), 1u);
  }
  logLine("telemetry: four");
  EXPECT_EQ(outer.lines(), (std::vector<std::string>{"telemetry: one", "telemetry: two", "autogain: three",
                                                     "telemetry: four"}));
  EXPECT_EQ(outer.count("telemetry:"), 3u);
  EXPECT_TRUE(outer.contains("autogain: three"));
  EXPECT_FALSE(outer.contains("before"));
  outer.clear();
  EXPECT_TRUE(outer.lines().empty());
  logLine("after clear");
  EXPECT_EQ(outer.lines(), std::vector<std::string>{"after clear"});
}

// A capture that is not unregistered, or is unregistered without the lock, shows up here as a
// use after free under AddressSanitizer or a race under ThreadSanitizer.
TEST(LogCapture, CapturesComeAndGoWhileOthersLog) {
  StderrCapture err;
  std::atomic<bool> stop{false};
  std::thread logger([&] {
    while (!stop.load()) logLine("watchdog: tick");
  });
  for (int i = 0; i < 200; ++i) {
    LogCapture c;
    (void)c.count("tick");
  }
  stop = true;
  logger.join();
}

}  // namespace
}  // namespace orvane
