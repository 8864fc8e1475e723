// The main function of every test program: GoogleTest with a watchdog.
//
// A fault in the library can turn a wait into a wait without end (a
// response that never comes, a poll that never wakes). Rather than let the
// whole run sit until CTest gives up on the program, the watchdog ends the
// process when a single test has run longer than its limit, naming the
// test, so a hang fails in minutes and says where it is.
//
// The limit is ALMANAC_TEST_TIMEOUT seconds (default 300) per test; slow
// runners such as valgrind raise it through the environment.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

// What the watchdog thread reads. It lives for the whole process (GoogleTest
// destroys its listeners at exit, while the thread may still look).
struct WatchState {
  std::mutex mutex;
  std::string name;
  std::chrono::steady_clock::time_point started;
  bool running = false;
  double limit = 0;
};
WatchState* const g_watch = new WatchState;

void watch() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::lock_guard<std::mutex> lock(g_watch->mutex);
    if (!g_watch->running) continue;
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - g_watch->started).count();
    if (elapsed > g_watch->limit) {
      std::fprintf(stderr,
                   "\nwatchdog: %s still running after %.0f s (limit %.0f s); ending the run\n",
                   g_watch->name.c_str(), elapsed, g_watch->limit);
      std::fflush(stderr);
      std::_Exit(3);
    }
  }
}

class Watchdog : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo& info) override {
    std::lock_guard<std::mutex> lock(g_watch->mutex);
    g_watch->name = std::string(info.test_suite_name()) + "." + info.name();
    g_watch->started = std::chrono::steady_clock::now();
    g_watch->running = true;
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::lock_guard<std::mutex> lock(g_watch->mutex);
    g_watch->running = false;
  }
};

double limit_from_environment() {
  const char* s = std::getenv("ALMANAC_TEST_TIMEOUT");
  if (s != nullptr) {
    char* end = nullptr;
    double v = std::strtod(s, &end);
    if (end != s && v > 0) return v;
  }
  return 300.0;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  g_watch->limit = limit_from_environment();
  // The listener belongs to GoogleTest's list from here on; the thread
  // outlives every test and ends with the process.
  ::testing::UnitTest::GetInstance()->listeners().Append(new Watchdog);
  std::thread(watch).detach();
  return RUN_ALL_TESTS();
}
