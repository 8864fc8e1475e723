// Runs one of the command-line tools as a program, the way a person would:
// standard input from a string, standard output and error captured apart,
// the exit status read back. A watchdog kills a tool that hangs.
//
// The tools read the client configuration (ldap.conf, ldaprc, LDAP<KEY>
// variables). So that neither this machine's /etc/ldap/ldap.conf nor the
// caller's home or environment can change a test, every tool runs with the
// LDAP* variables removed, HOME set to the work directory and LDAPNOINIT
// set, unless the test gives a ToolEnvironment of its own.
#ifndef ALMANAC_TESTS_INTEGRATION_TOOL_RUNNER_H
#define ALMANAC_TESTS_INTEGRATION_TOOL_RUNNER_H

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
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

// The environment and directory a tool runs in (run_tool_with).
struct ToolEnvironment {
  std::vector<std::pair<std::string, std::string>> variables;  // set after the clean-up
  std::string cwd;           // the working directory, when not empty
  bool read_config = false;  // leave LDAPNOINIT unset
};

// The environment of a tool, made before the fork (the child only
// execs): this process's variables without LDAP* and HOME, then HOME set
// to home, LDAPNOINIT (unless env reads the configuration) and env's own
// variables, the later of two with one name winning.
class ToolEnvironmentBlock {
 public:
  ToolEnvironmentBlock(const std::string& home, const ToolEnvironment* env) {
    std::vector<std::pair<std::string, std::string>> set = {{"HOME", home}};
    if (env == nullptr || !env->read_config) set.emplace_back("LDAPNOINIT", "1");
    if (env != nullptr) set.insert(set.end(), env->variables.begin(), env->variables.end());
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      std::string name = entry.substr(0, entry.find('='));
      bool replaced = name.compare(0, 4, "LDAP") == 0;
      for (const auto& s : set) replaced = replaced || s.first == name;
      if (!replaced) entries_.push_back(entry);
    }
    for (size_t k = 0; k < set.size(); ++k) {
      bool later = false;
      for (size_t j = k + 1; j < set.size(); ++j) later = later || set[j].first == set[k].first;
      if (!later) entries_.push_back(set[k].first + "=" + set[k].second);
    }
    for (std::string& e : entries_) pointers_.push_back(e.data());
    pointers_.push_back(nullptr);
  }
  char** get() { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

inline std::string tool_path(const std::string& name) {
  const char* dir = std::getenv("ALMANAC_BINARY_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/tools/" + name;
}

// Runs a program (argv[0] a path) in the given environment; work_dir
// holds the captured streams.
inline ToolRun run_program_with(std::vector<std::string> argv, const std::string& work_dir,
                                const ToolEnvironment* env, const std::string& input = "",
                                double timeout_seconds = 300) {
  std::string in_path = work_dir + "/tool.in";
  std::string out_path = work_dir + "/tool.out";
  std::string err_path = work_dir + "/tool.err";
  std::ofstream(in_path, std::ios::binary) << input;
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  ToolEnvironmentBlock environment(work_dir, env);
  const char* cwd = env != nullptr && !env->cwd.empty() ? env->cwd.c_str() : nullptr;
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
    if (cwd != nullptr && chdir(cwd) != 0) _exit(125);
    execve(cargv[0], cargv.data(), environment.get());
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

// Runs tools/<name> with args in the given environment.
inline ToolRun run_tool_with(const std::string& name, const std::vector<std::string>& args,
                             const std::string& work_dir, const ToolEnvironment* env,
                             const std::string& input = "", double timeout_seconds = 300) {
  std::vector<std::string> argv = {tool_path(name)};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program_with(argv, work_dir, env, input, timeout_seconds);
}

// Runs tools/<name> with args and no client configuration.
inline ToolRun run_tool(const std::string& name, const std::vector<std::string>& args,
                        const std::string& work_dir, const std::string& input = "",
                        double timeout_seconds = 300) {
  return run_tool_with(name, args, work_dir, nullptr, input, timeout_seconds);
}


// How run_tool_in_session sets the tool up: a session of its own, with or
// without a controlling terminal (a pseudo-terminal the test reads and
// types into), and standard input fed chunk by chunk.
struct SessionOptions {
  bool terminal = true;             // give the tool a controlling terminal
  bool stderr_on_terminal = false;  // its standard error is that terminal
  // Each time the terminal shows the prompt (after the last one answered),
  // the reply and a newline are typed.
  std::vector<std::pair<std::string, std::string>> dialogue;
  std::vector<std::string> input;  // standard input, in chunks
  double input_pause = 0;          // seconds between chunks
  double timeout_seconds = 120;
};

struct SessionRun : ToolRun {
  std::string terminal;  // everything the tool wrote on the terminal
};

inline SessionRun run_tool_in_session(const std::string& name,
                                      const std::vector<std::string>& args,
                                      const std::string& work_dir, const SessionOptions& so) {
  SessionRun r;
  std::string out_path = work_dir + "/tool.out";
  std::string err_path = work_dir + "/tool.err";
  int master = -1;
  std::string slave_name;
  if (so.terminal) {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname(master) == nullptr) {
      if (master >= 0) close(master);
      r.err = "no pseudo-terminal";
      return r;
    }
    slave_name = ptsname(master);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  }
  // A socket pair rather than a pipe: a write after the tool has gone
  // fails with an error instead of a signal.
  int feed[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, feed) != 0) {
    if (master >= 0) close(master);
    r.err = "no socket pair";
    return r;
  }
  std::vector<std::string> argv = {tool_path(name)};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  ToolEnvironmentBlock environment(work_dir, nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0) _exit(126);
    if (so.terminal) {
      // The first terminal a session leader opens becomes its controlling
      // terminal.
      int tty = open(slave_name.c_str(), O_RDWR);
      if (tty < 0) _exit(126);
      if (so.stderr_on_terminal) dup2(tty, err);
      close(tty);
    }
    dup2(feed[1], 0);
    dup2(out, 1);
    dup2(err, 2);
    execve(cargv[0], cargv.data(), environment.get());
    _exit(127);
  }
  close(feed[1]);
  if (pid < 0) {
    close(feed[0]);
    if (master >= 0) close(master);
    return r;
  }
  auto now = [] { return std::chrono::steady_clock::now(); };
  auto deadline = now() + std::chrono::duration<double>(so.timeout_seconds);
  auto next_chunk = now();
  size_t chunk = 0;
  size_t answered = 0;
  size_t seen = 0;  // terminal text already matched by a prompt
  int status = 0;
  bool killed = false;
  auto drain = [&] {
    char buf[4096];
    ssize_t n;
    while (master >= 0 && (n = read(master, buf, sizeof buf)) > 0) r.terminal.append(buf, n);
  };
  for (;;) {
    drain();
    if (answered < so.dialogue.size()) {
      size_t at = r.terminal.find(so.dialogue[answered].first, seen);
      if (at != std::string::npos) {
        seen = at + so.dialogue[answered].first.size();
        std::string line = so.dialogue[answered].second + "\n";
        (void)!write(master, line.data(), line.size());
        ++answered;
      }
    }
    if (feed[0] >= 0 && now() >= next_chunk) {
      if (chunk < so.input.size()) {
        const std::string& c = so.input[chunk++];
        size_t done = 0;
        while (done < c.size()) {
          ssize_t n = send(feed[0], c.data() + done, c.size() - done, MSG_NOSIGNAL);
          if (n <= 0) break;
          done += static_cast<size_t>(n);
        }
        next_chunk = now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(so.input_pause));
      } else {
        close(feed[0]);
        feed[0] = -1;
      }
    }
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    if (now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      killed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  drain();
  if (feed[0] >= 0) close(feed[0]);
  if (master >= 0) close(master);
  if (!killed && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  r.out = read_whole(out_path);
  r.err = read_whole(err_path);
  if (killed) r.err += "the tool was killed after " + std::to_string(so.timeout_seconds) + " s\n";
  return r;
}

}  // namespace almanac_test

#endif  // ALMANAC_TESTS_INTEGRATION_TOOL_RUNNER_H
