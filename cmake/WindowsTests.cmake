# What the Windows test build needs: GoogleTest built from Debian's source
# package with the cross toolchain, and the list of test sources that stay
# Linux-only because they drive POSIX sockets, pipes or processes directly
# (socket pairs, pipes, an application's own select-based I/O functions,
# the fault proxy and the slapd fixture, which forks servers). The scripted
# fake server runs on both (its sockets are in support/posix and
# support/windows). The Windows integration run gets its
# servers from a Linux-side launcher instead (tests/windows/).

set(ALMANAC_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for the cross build")
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${ALMANAC_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
if(NOT TARGET GTest::gmock)
  add_library(GTest::gmock ALIAS gmock)
endif()

set(t ${PROJECT_SOURCE_DIR}/tests)
set(ALMANAC_WINDOWS_SKIPPED_SOURCES
  ${t}/support/fault_proxy.cc
  ${t}/support/launcher.cc
  ${t}/support/slapd_fixture.cc
  ${t}/support/slapd_tls.cc
  ${t}/support/krb5_realm.cc
  ${t}/support/tls_relay.cc
  ${t}/unit/ber/frame_test.cc
  ${t}/unit/ber/sockbuf_test.cc
  ${t}/unit/engine/classic_io_test.cc
  ${t}/unit/engine/referral_test.cc
  # Compilers and installed-tree checks that run host programs.
  ${t}/scripts/headers.sh
  ${t}/scripts/install.sh)
unset(t)

# The Windows-only suites: the socket layer (a unit suite on the static
# library), and the integration program, whose servers are started on the
# Linux side by tests/windows/servers.cc, which passes their addresses in
# the environment; it is run by scripts/windows-test.sh, not by CTest.
function(almanac_windows_suites)
  set(w ${PROJECT_SOURCE_DIR}/tests/windows)
  almanac_test_exe(unit_platform_windows almanac_internal ${w}/socket_library_test.cc)
  target_compile_definitions(unit_platform_windows PRIVATE _WIN32_WINNT=0x0600 WIN32_LEAN_AND_MEAN)
  target_include_directories(unit_platform_windows PRIVATE ${PROJECT_SOURCE_DIR}/src)
  add_executable(integration ${w}/integration_test.cc ${w}/secure_test.cc
    ${PROJECT_SOURCE_DIR}/tests/support/test_main.cc)
  # <sasl/sasl.h>: the library's own interaction record.
  target_include_directories(integration PRIVATE ${PROJECT_SOURCE_DIR}/include/windows)
  target_link_libraries(integration PRIVATE almanac almanac_test_support_dll GTest::gtest Threads::Threads)
  target_compile_options(integration PRIVATE ${ALMANAC_WARNINGS})
endfunction()
