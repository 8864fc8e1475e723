// The error state: the message table, set and get through the built-in
// per-thread record and through the handle's own fields, record_error,
// ldap_perror's output, and concurrent use.

#include "core/error_state.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/handle.h"
#include "core/memory.h"
#include "unit/core/core_fixture.h"

namespace {

using almanac_test::AllocFault;
using almanac_test::clear_error;
using almanac_test::HandlePtr;
using almanac_test::make_handle;

// Every code maps to a message, but the text alone cannot tell a table entry from a miss: 80 reads
// "Unknown error" just as the unlisted 15, 98 and -1 do. The second loop therefore counts entries
// through is_known_error over -5..299 and expects exactly 61.
TEST(ErrorTable, Messages) {
  struct {
    int code;
    const char* message;
  } cases[] = {
      {0, "Success"},
      {7, "Authentication method not supported"},
      {9, "Partial results and referral received"},
      {49, "Invalid credentials"},
      {61, "Search results exceed the range specified by the offsets"},
      {80, "Unknown error"},
      {81, "Can't contact LDAP server"},
      {89, "Bad parameter to an ldap routine"},
      {97, "Referral hop limit exceeded"},
      {15, "Unknown error"},
      {98, "Unknown error"},
      {-1, "Unknown error"},
  };
  // Streaming the code names the failing case in the report.
  for (const auto& c : cases) EXPECT_STREQ(ldap_err2string(c.code), c.message) << c.code;
  int known = 0;
  for (int code = -5; code < 300; ++code) known += almanac::is_known_error(code) ? 1 : 0;
  EXPECT_EQ(known, 61);
}

TEST(ErrorState, NullHandleIsRefusedWithoutEffect) {
  // The non-null marker lets the check below prove that a refused get leaves the caller's pointer
  // untouched instead of writing nullptr into it.
  char* m = reinterpret_cast<char*>(0x1);
  EXPECT_EQ(ldap_set_lderrno(nullptr, LDAP_BUSY, nullptr, nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_get_lderrno(nullptr, &m, nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(m, reinterpret_cast<char*>(0x1));
  // Unlike set and get, record_error does not answer a null handle with LDAP_PARAM_ERROR; it hands
  // back the code it was given.
  EXPECT_EQ(almanac::record_error(nullptr, LDAP_NO_MEMORY, "x", "y"), LDAP_NO_MEMORY);
}

// The state keeps the very strings handed in and frees them on the next
// set; run once with the built-in per-thread record and once with the
// handle's own fields (a thread table without error functions).
class ErrorStateModes : public testing::TestWithParam<bool> {};

TEST_P(ErrorStateModes, SetKeepsPointersAndNextSetFreesThem) {
  HandlePtr ld = make_handle();
  ASSERT_NE(ld, nullptr);
  // A true parameter reads the handle's table back and reinstalls it with both error hooks
  // cleared. The state then lives in the handle's fields, which the error_code check further down
  // confirms is written only in that mode.
  if (GetParam()) {
    ThreadFunctions t{};
    ASSERT_EQ(ldap_get_option(ld.get(), LDAP_OPT_X_THREAD_FUNCTIONS, &t), 0);
    t.ltf_get_lderrno = nullptr;
    t.ltf_set_lderrno = nullptr;
    ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_X_THREAD_FUNCTIONS, &t), 0);
  }
  // The hooks go in and the state is cleared before the baseline is taken, so the count covers
  // only the two strings duplicated next. The final comparison shows that clearing released both,
  // which means the state had taken them over.
  almanac_test::use_counting_hooks();
  clear_error(ld.get());
  long live = AllocFault::live_blocks();
  char* m = almanac::duplicate_string("ou=people");
  char* t = almanac::duplicate_string("no such entry");
  EXPECT_EQ(ldap_set_lderrno(ld.get(), LDAP_NO_SUCH_OBJECT, m, t), LDAP_SUCCESS);
  char* got_m = nullptr;
  char* got_t = nullptr;
  EXPECT_EQ(ldap_get_lderrno(ld.get(), &got_m, &got_t), LDAP_NO_SUCH_OBJECT);
  // No copy is made: the very pointers come back, and from the set on the state owns them.
  EXPECT_EQ(got_m, m);
  EXPECT_EQ(got_t, t);
  // Null out-pointers are accepted, and the call then only returns the code.
  EXPECT_EQ(ldap_get_lderrno(ld.get(), nullptr, nullptr), LDAP_NO_SUCH_OBJECT);
  EXPECT_EQ(GetParam(), ld->error_code == LDAP_NO_SUCH_OBJECT);

  // Handing the stored pointers back in must not free them.
  EXPECT_EQ(ldap_set_lderrno(ld.get(), LDAP_BUSY, m, t), LDAP_SUCCESS);
  EXPECT_EQ(ldap_get_lderrno(ld.get(), &got_m, &got_t), LDAP_BUSY);
  EXPECT_STREQ(got_m, "ou=people");

  // Clearing frees the stored strings and reads back as success with null pointers.
  clear_error(ld.get());
  EXPECT_EQ(ldap_get_lderrno(ld.get(), &got_m, &got_t), LDAP_SUCCESS);
  EXPECT_EQ(got_m, nullptr);
  EXPECT_EQ(got_t, nullptr);
  EXPECT_EQ(AllocFault::live_blocks(), live);
}

INSTANTIATE_TEST_SUITE_P(BuiltinAndOwnFields, ErrorStateModes, testing::Values(false, true));

TEST(ErrorState, RecordErrorCopiesAndSurvivesAllocationFailure) {
  HandlePtr ld = make_handle();
  ASSERT_NE(ld, nullptr);
  almanac_test::use_counting_hooks();
  clear_error(ld.get());
  // matched is a local array, so the pointer comparison below can show that record_error stores
  // its own copy, unlike ldap_set_lderrno.
  char matched[] = "dc=example";
  EXPECT_EQ(almanac::record_error(ld.get(), LDAP_REFERRAL, matched, "see elsewhere"), LDAP_REFERRAL);
  char* m = nullptr;
  EXPECT_EQ(ldap_get_lderrno(ld.get(), &m, nullptr), LDAP_REFERRAL);
  EXPECT_NE(m, matched);
  EXPECT_STREQ(m, "dc=example");
  clear_error(ld.get());

  almanac_test::alloc_sweep([&](long) {
    almanac::record_error(ld.get(), LDAP_LOCAL_ERROR, "m", "t");
    // The code always arrives, whatever copy was lost.
    EXPECT_EQ(almanac::current_error(ld.get()), LDAP_LOCAL_ERROR);
    // Clearing inside the body keeps one pass from starting with the strings the previous pass
    // stored.
    clear_error(ld.get());
  });
}

TEST(ErrorState, PerThreadByDefaultAndSharedAcrossHandlesOfOneThread) {
  HandlePtr a = make_handle();
  HandlePtr b = make_handle();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // By default the record belongs to the calling thread, not the handle. An error set through a
  // therefore reads back through b, while a fresh thread sees success and a null text even on a.
  almanac::record_error(a.get(), LDAP_TIMEOUT, nullptr, "slow");
  char* text = nullptr;
  EXPECT_EQ(ldap_get_lderrno(b.get(), nullptr, &text), LDAP_TIMEOUT);
  EXPECT_STREQ(text, "slow");
  int other_code = -1;
  char* other_text = reinterpret_cast<char*>(0x1);
  std::thread([&] { other_code = ldap_get_lderrno(a.get(), nullptr, &other_text); }).join();
  EXPECT_EQ(other_code, LDAP_SUCCESS);
  EXPECT_EQ(other_text, nullptr);
  clear_error(a.get());
}

TEST(ErrorState, ThreadsSettingAndReadingOnSharedHandles) {
  HandlePtr shared[2] = {make_handle(), make_handle()};
  ASSERT_NE(shared[0], nullptr);
  ASSERT_NE(shared[1], nullptr);
  // Half the threads use a handle that keeps its own fields under
  // LOCK_ERROR, the other half the per-thread record.
  ThreadFunctions t{};
  ASSERT_EQ(ldap_get_option(shared[1].get(), LDAP_OPT_X_THREAD_FUNCTIONS, &t), 0);
  t.ltf_get_lderrno = nullptr;
  t.ltf_set_lderrno = nullptr;
  ASSERT_EQ(ldap_set_option(shared[1].get(), LDAP_OPT_X_THREAD_FUNCTIONS, &t), 0);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int n = 0; n < 6; ++n) {
    threads.emplace_back([&, n] {
      LDAP* ld = shared[n % 2].get();
      std::string text = "thread " + std::to_string(n);
      for (int i = 0; i < 500; ++i) {
        almanac::record_error(ld, 1 + n, "dn", text.c_str());
        int code = ldap_get_lderrno(ld, nullptr, nullptr);
        // Only even n, which use shared[0] and so the per-thread record, must always read back
        // their own code 1 + n. The odd threads share shared[1]'s fields and may see one another's
        // codes, so they only exercise concurrent set, get and string reads.
        if (n % 2 == 0 && code != 1 + n) mismatches.fetch_add(1);
        char* s = nullptr;
        ldap_get_option(ld, LDAP_OPT_ERROR_STRING, &s);
        // The string option hands out an allocation the caller releases.
        ldap_memfree(s);
      }
      // Each thread clears its own record before it ends.
      clear_error(ld);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0) << "per-thread state must not be shared";
}

// Captures what ldap_perror writes to the standard error stream.
std::string perror_output(LDAP* ld, const char* prefix, int error_number = 0) {
  testing::internal::CaptureStderr();
  // errno is set because the connect-error line ends with strerror of the current errno.
  errno = error_number;
  ldap_perror(ld, prefix);
  return testing::internal::GetCapturedStderr();
}

TEST(ErrorPerror, Formats) {
  HandlePtr ld = make_handle();
  ASSERT_NE(ld, nullptr);

  // An empty matched DN prints no matched line, and the text prints as "additional info".
  almanac::record_error(ld.get(), LDAP_INVALID_CREDENTIALS, "", "account locked");
  EXPECT_EQ(perror_output(ld.get(), "bind"), "bind: Invalid credentials\nbind: additional info: account locked\n");

  almanac::record_error(ld.get(), LDAP_NO_SUCH_OBJECT, "dc=example", nullptr);
  EXPECT_EQ(perror_output(ld.get(), nullptr), "No such object\nmatched: dc=example\n");

  // A code outside the table prints one line, and neither the matched DN nor the text appears.
  almanac::record_error(ld.get(), 200, "dc=x", "ignored");
  EXPECT_EQ(perror_output(ld.get(), nullptr), "Not an LDAP errno 200\n");

  almanac::record_error(ld.get(), LDAP_CONNECT_ERROR);
  EXPECT_EQ(perror_output(ld.get(), "p", ECONNREFUSED),
            std::string("p: Can't connect to the LDAP server - ") + std::strerror(ECONNREFUSED) + "\n");

  // With a null handle only the prefix and strerror are written, with no trailing newline.
  EXPECT_EQ(perror_output(nullptr, "x", ENOENT), std::string("x: ") + std::strerror(ENOENT));
  clear_error(ld.get());
}

TEST(ErrorPerror, LongLinesAreCutNotOverrun) {
  HandlePtr ld = make_handle();
  ASSERT_NE(ld, nullptr);
  std::string text(5000, 't');
  std::string prefix(3000, 'p');
  almanac::record_error(ld.get(), LDAP_OTHER, nullptr, text.c_str());
  // The 3000-character prefix alone fills the first line up to 1023, followed by its newline. The
  // second line starts again with the prefix, also cut at 1023, so out holds 2047 characters and
  // the compare checks that second copy.
  std::string out = perror_output(ld.get(), prefix.c_str());
  // Each piece is cut to the 1023 characters a 1024-byte buffer holds:
  // the message line (then its newline) and the additional-info line.
  ASSERT_EQ(out.size(), 1023u + 1u + 1023u);
  EXPECT_EQ(out.find('\n'), 1023u);
  EXPECT_EQ(out.compare(1024, 3000, prefix, 0, 1023), 0);
  clear_error(ld.get());
}

}  // namespace
