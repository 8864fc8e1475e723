// Runs one of the command-line tools as a program, the way a person would:
// standard input from a string, standard output and error captured apart,
// the exit status read back. A watchdog kills a tool that hangs.
#ifndef ALMANAC_TESTS_INTEGRATION_TOOL_RUNNER_H
#define ALMANAC_TESTS_INTEGRATION_TOOL_RUNNER_H

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace almanac_test {

struct ToolRun {
  int status = -1;  // exit code, -1 when killed or not started
  std::string out;
  std::string err;
};

inline std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string tool_path(const std::string& name) {
  const char* dir = std::getenv("ALMANAC_BINARY_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/tools/" + name;
}

// Runs tools/<name> with args; work_dir holds the captured streams.
inline ToolRun run_tool(const std::string& name, const std::vector<std::string>& args,
                        const std::string& work_dir, const std::string& input = "",
                        double timeout_seconds = 300) {
  std::string in_path = work_dir + "/tool.in";
  std::string out_path = work_dir + "/tool.out";
  std::string err_path = work_dir + "/tool.err";
  std::ofstream(in_path, std::ios::binary) << input;
  std::vector<std::string> argv = {tool_path(name)};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  ToolRun r;
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(in_path.c_str(), O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  if (pid < 0) return r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      r.err = "the tool was killed after " + std::to_string(timeout_seconds) + " s\n";
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  r.out = read_whole(out_path);
  r.err = read_whole(err_path);
  return r;
}

}  // namespace almanac_test

#endif  // ALMANAC_TESTS_INTEGRATION_TOOL_RUNNER_H
