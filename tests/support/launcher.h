// Helpers for the small programs that start test servers and then run an
// external command against them (tests/windows/servers.cc,
// tests/examples/servers.cc): a listener that never answers, and running
// the command to its end, and the checks they all make first.
#ifndef ALMANAC_TESTS_SUPPORT_LAUNCHER_H
#define ALMANAC_TESTS_SUPPORT_LAUNCHER_H

namespace almanac_test {

// A listening socket on 127.0.0.1 that is never accepted from: connections
// complete (the kernel queues them) but no answer ever comes. Returns the
// descriptor and stores the port, or returns -1 (errno set).
int silent_listener(int* port);

// Runs argv[0] (looked up on PATH) with the given arguments, the
// environment as it is now and the standard streams inherited, and waits
// for it. Returns its exit status, 128 + the signal when it was killed, or
// 127 when it could not be started (reported on standard error).
int run_command(char** argv);

// What a launcher checks before it starts anything: a command given
// (argc >= 2), ALMANAC_SOURCE_DIR set, slapd installed. Returns the source
// directory, or null after saying why on standard error (as program), with
// the exit status for main in *status: 2 for a wrong call, 1 for a missing
// slapd.
const char* launcher_source_dir(const char* program, int argc, char** argv, int* status);

}  // namespace almanac_test

#endif  // ALMANAC_TESTS_SUPPORT_LAUNCHER_H
