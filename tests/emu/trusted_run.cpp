/*
 * Runs programs through the with-trust script, handing it a CA file written into a scratch folder.
 * The constructor writes the PEM once; prefix() supplies the script, the CA path and "--"; start()
 * appends the program and its arguments. startAgent and runAgent use the built agent, and runAgent
 * waits for exit within a limit before collecting output.
 */
#include "emu/trusted_run.h"

#include <unistd.h>

#include <utility>

namespace orvane::emu {

// dir_ is declared before caFile_, so it is constructed first and the path can be built from it.
TrustedRun::TrustedRun(const std::string& caPem) : caFile_(dir_ / "ca.pem") { writeText(caFile_, caPem); }

std::filesystem::path TrustedRun::script() {
  // In the source tree, so that every test program finds it whatever its working folder.
  return std::filesystem::path(ORVANE_EMU_SOURCE_DIR) / "with-trust";
}

bool TrustedRun::available() { return geteuid() == 0; }

std::vector<std::string> TrustedRun::prefix() const { return {script().string(), caFile_.string(), "--"}; }

std::unique_ptr<ChildProcess> TrustedRun::start(const std::string& program, const std::vector<std::string>& args,
                                                std::vector<std::string> env) const {
  std::vector<std::string> words = prefix();
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  // The script becomes the executable, and the CA path, "--", the program and its arguments become
  // its arguments.
  std::string wrapper = words.front();
  words.erase(words.begin());
  return std::make_unique<ChildProcess>(std::move(wrapper), std::move(words), std::move(env));
}

std::unique_ptr<ChildProcess> TrustedRun::startAgent(const std::vector<std::string>& args,
                                                     std::vector<std::string> env) const {
  return start(ORVANE_AGENT_BIN, args, std::move(env));
}

AgentRun TrustedRun::runAgent(const std::vector<std::string>& args, std::chrono::milliseconds limit,
                              std::vector<std::string> env) const {
  auto p = startAgent(args, std::move(env));
  AgentRun run;
  // Output and lines are read only after the wait returns.
  run.exitCode = p->waitExit(limit);
  run.err = p->output();
  run.lines = p->lines();
  return run;
}

}  // namespace orvane::emu
