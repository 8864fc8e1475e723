// ldap_get_option and ldap_set_option on handles and on the defaults.

#include <gtest/gtest.h>

#include <cstring>

#include "core/error_state.h"
#include "core/handle.h"
#include "core/memory.h"
#include "engine/request.h"
#include "unit/core/core_fixture.h"

namespace {

using almanac_test::AllocFault;
using almanac_test::clear_error;
using almanac_test::HandlePtr;
using almanac_test::make_handle;

class OptionsTest : public testing::Test {
 protected:
  void SetUp() override {
    ld_ = make_handle("127.0.0.1", 0);
    ASSERT_NE(ld_, nullptr);
    clear_error(ld_.get());
  }
  void TearDown() override { clear_error(ld_.get()); }
  // Passing null for the matched DN and the text reads only the code, so nothing is handed out
  // that would need freeing.
  int last_error() { return ldap_get_lderrno(ld_.get(), nullptr, nullptr); }
  HandlePtr ld_;
};

// Each case names an option, the int32_t member of ldap that stores it, and the value that both a
// fresh handle and the defaults start with. The option is checked through get, then set, then the
// member itself, then the defaults reached through a null handle.
TEST_F(OptionsTest, NumericOptionsRoundTripOnHandleAndDefaults) {
  struct {
    int option;
    // A pointer-to-member lets one loop read any of the listed fields with ->*, whatever the
    // option.
    int32_t ldap::*field;
    int initial;
  } cases[] = {
      {LDAP_OPT_DEREF, &ldap::deref, 0},
      {LDAP_OPT_SIZELIMIT, &ldap::size_limit, 0},
      {LDAP_OPT_TIMELIMIT, &ldap::time_limit, 0},
      {LDAP_OPT_X_CACHE_STRATEGY, &ldap::cache_strategy, 0},
      {LDAP_OPT_X_CACHE_ENABLE, &ldap::cache_enabled, 0},
      {LDAP_OPT_X_REFERRAL_HOP_LIMIT, &ldap::hop_limit, 5},
      {LDAP_OPT_PROTOCOL_VERSION, &ldap::protocol_version, 3},
      {LDAP_OPT_X_CONNECT_TIMEOUT, &ldap::connect_timeout, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    // The value starts at -7, which no case uses as its initial value, so a get that wrote nothing
    // fails the check.
    int value = -7;
    ASSERT_EQ(ldap_get_option(ld_.get(), c.option, &value), 0);
    EXPECT_EQ(value, c.initial);
    // 1234 differs from every initial in the table, so a set that stores nothing is caught.
    int wanted = 1234;
    ASSERT_EQ(ldap_set_option(ld_.get(), c.option, &wanted), 0);
    // Reading the member directly, and not through get, shows that set wrote the field this case
    // names and not some other storage.
    EXPECT_EQ(ld_.get()->*c.field, 1234);
    ASSERT_EQ(ldap_get_option(ld_.get(), c.option, &value), 0);
    EXPECT_EQ(value, 1234);

    // A null handle addresses the defaults. They must still show the initial value after the
    // handle was set to 1234, so the handle and the defaults share no storage.
    ASSERT_EQ(ldap_get_option(nullptr, c.option, &value), 0);
    EXPECT_EQ(value, c.initial) << "the defaults are separate from the handle";
    ASSERT_EQ(ldap_set_option(nullptr, c.option, &wanted), 0);
    EXPECT_EQ(almanac::handle_defaults()->*c.field, 1234);
    // The default is put back to its initial value because the defaults outlive the fixture's
    // handle, and later cases and tests read them.
    ASSERT_EQ(ldap_set_option(nullptr, c.option, &c.initial), 0);

    // A null value is refused rather than read.
    EXPECT_EQ(ldap_set_option(ld_.get(), c.option, nullptr), -1);
    // A refused set returns -1, and the code is recorded on the handle, where last_error reads it.
    EXPECT_EQ(last_error(), LDAP_PARAM_ERROR);
  }
}

// Each on/off option is kept as one bit of option_flags. The set call reads the pointer, not what
// it points at: LDAP_OPT_OFF clears the bit and any non-null pointer sets it.
TEST_F(OptionsTest, OnOffOptionsUseTheirBitAndAnyNonNullPointer) {
  struct {
    int option;
    uint32_t bit;
  } cases[] = {
      {LDAP_OPT_REFERRALS, 0x80000000u}, {LDAP_OPT_RESTART, 0x10000000u}, {LDAP_OPT_X_SECURE, 0x40000000u},
      {LDAP_OPT_X_RECONNECT, 0x08000000u}, {LDAP_OPT_X_SPARE_FLAG, 0x02000000u},
  };
  // anything holds 0, yet passing its address still turns the option on, which shows the pointee
  // is never read.
  int anything = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    ASSERT_EQ(ldap_set_option(ld_.get(), c.option, LDAP_OPT_OFF), 0);
    EXPECT_EQ(ld_->option_flags & c.bit, 0u);
    int got = -1;
    // Get reports 0 or 1 in an int, not the raw bit value.
    ASSERT_EQ(ldap_get_option(ld_.get(), c.option, &got), 0);
    EXPECT_EQ(got, 0);
    // others keeps every other flag. For example, if the flags are 0x80000000 and c.bit is
    // 0x10000000, setting must give exactly 0x90000000, so no other bit may change.
    uint32_t others = ld_->option_flags;
    ASSERT_EQ(ldap_set_option(ld_.get(), c.option, &anything), 0);
    EXPECT_EQ(ld_->option_flags, others | c.bit);
    ASSERT_EQ(ldap_get_option(ld_.get(), c.option, &got), 0);
    EXPECT_EQ(got, 1);
  }
}

// String options take the char* itself as the value, and both directions copy: set keeps its own
// string and each get hands out a fresh one.
TEST_F(OptionsTest, StringOptionsAreCopiedBothWays) {
  for (int option : {LDAP_OPT_HOST_NAME, LDAP_OPT_X_PREFERRED_LANGUAGE}) {
    SCOPED_TRACE(option);
    char value[] = "127.0.0.1:3389";
    ASSERT_EQ(ldap_set_option(ld_.get(), option, value), 0);
    // Changing the caller's buffer after set leaves the stored value alone, which proves set
    // copied the string.
    value[0] = 'X';
    char* got = nullptr;
    ASSERT_EQ(ldap_get_option(ld_.get(), option, &got), 0);
    EXPECT_STREQ(got, "127.0.0.1:3389");
    char* again = nullptr;
    ASSERT_EQ(ldap_get_option(ld_.get(), option, &again), 0);
    // Two gets return different pointers, so each get allocates a copy that the caller must free
    // with ldap_memfree.
    EXPECT_NE(got, again);
    ldap_memfree(got);
    ldap_memfree(again);
    // A null value clears the option, and a later get succeeds and reports null.
    ASSERT_EQ(ldap_set_option(ld_.get(), option, nullptr), 0);
    ASSERT_EQ(ldap_get_option(ld_.get(), option, &got), 0);
    EXPECT_EQ(got, nullptr);
  }
}

// LDAP_BUSY is recorded first. A null out-pointer makes get return LDAP_PARAM_ERROR itself, not
// -1, on both a handle and the defaults, and the recorded LDAP_BUSY survives both calls.
TEST_F(OptionsTest, NullOutValueReturnsParamErrorAndRecordsNothing) {
  almanac::record_error(ld_.get(), LDAP_BUSY);
  EXPECT_EQ(ldap_get_option(ld_.get(), LDAP_OPT_DEREF, nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_get_option(nullptr, LDAP_OPT_DEREF, nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(last_error(), LDAP_BUSY);
}

TEST_F(OptionsTest, UnknownAndRefusedNumbers) {
  int value = 0;
  // LDAP_OPT_X_IGNORED is accepted by get and by set with 0, and records no error.
  EXPECT_EQ(ldap_get_option(ld_.get(), LDAP_OPT_X_IGNORED, &value), 0);
  EXPECT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_X_IGNORED, &value), 0);
  EXPECT_EQ(last_error(), LDAP_SUCCESS);
  struct {
    bool set;
    int option;
  } refused[] = {{false, 0x0c}, {true, 0x0c}, {true, LDAP_OPT_API_INFO}, {true, LDAP_OPT_API_FEATURE_INFO},
                 {true, LDAP_OPT_X_DESCRIPTOR}, {true, LDAP_OPT_X_SOCKBUF}, {false, 0x7fff}, {true, -1}};
  for (const auto& r : refused) {
    SCOPED_TRACE(r.option);
    // Clearing before each call makes sure the check sees the code that this call recorded, not
    // one left from the previous case.
    clear_error(ld_.get());
    int rc = r.set ? ldap_set_option(ld_.get(), r.option, &value) : ldap_get_option(ld_.get(), r.option, &value);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(last_error(), LDAP_PARAM_ERROR);
  }
}

// An info_version of 0 is refused, but the call still writes back info_version 1 and api_version
// 2005. A caller can therefore learn the expected version from the failure.
TEST_F(OptionsTest, ApiInfo) {
  LDAPAPIInfo info;
  std::memset(&info, 0, sizeof info);
  info.ldapai_info_version = 0;
  EXPECT_EQ(ldap_get_option(ld_.get(), LDAP_OPT_API_INFO, &info), -1);
  EXPECT_EQ(last_error(), LDAP_PARAM_ERROR);
  EXPECT_EQ(info.ldapai_info_version, 1);
  EXPECT_EQ(info.ldapai_api_version, 2005);

  // No reset is needed: the refused call already set info_version to 1, so this call on the
  // defaults succeeds.
  ASSERT_EQ(ldap_get_option(nullptr, LDAP_OPT_API_INFO, &info), 0);
  EXPECT_EQ(info.ldapai_protocol_version, 3);
  EXPECT_EQ(info.ldapai_vendor_version, 607);
  EXPECT_STREQ(info.ldapai_vendor_name, "Almanac");
  int n = 0;
  while (info.ldapai_extensions[n] != nullptr) ++n;
  // The extensions array ends with a null entry; counting up to it gives 16 names.
  EXPECT_EQ(n, 16);
  EXPECT_STREQ(info.ldapai_extensions[5], "X_MEMCACHE");
  // The caller owns the extensions array and the vendor name and releases each with its own free
  // call.
  ldap_charray_free(info.ldapai_extensions);
  ldap_memfree(info.ldapai_vendor_name);

  // With the counting hooks in place, the sweep body must handle both results: a complete answer
  // that it frees, or a failure.
  almanac_test::use_counting_hooks();
  almanac_test::alloc_sweep([&](long) {
    LDAPAPIInfo i;
    std::memset(&i, 0, sizeof i);
    i.ldapai_info_version = 1;
    int rc = ldap_get_option(ld_.get(), LDAP_OPT_API_INFO, &i);
    if (rc == 0) {
      ldap_charray_free(i.ldapai_extensions);
      ldap_memfree(i.ldapai_vendor_name);
    } else {
      // On an allocation failure the code LDAP_NO_MEMORY is recorded and both out-pointers stay
      // null, so no partial answer is handed out.
      EXPECT_EQ(last_error(), LDAP_NO_MEMORY);
      EXPECT_EQ(i.ldapai_extensions, nullptr);
      EXPECT_EQ(i.ldapai_vendor_name, nullptr);
    }
    // Clearing the error lets the next run start with no recorded code.
    clear_error(ld_.get());
  });
}

// Feature names must match exactly: lowercase, one letter short and null all fail, and
// info_version 2 is refused even for a known name.
TEST_F(OptionsTest, FeatureInfo) {
  struct {
    int info_version;
    const char* name;
    int rc;
  } cases[] = {{1, "X_MEMCACHE", 0},  {1, "SERVER_SIDE_SORT", 0}, {1, "X_FILTER_FUNCTIONS", 0},
               {1, "x_memcache", -1}, {1, "X_MEMCACH", -1},       {1, nullptr, -1},
               {2, "X_MEMCACHE", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
    LDAPAPIFeatureInfo fi = {c.info_version, const_cast<char*>(c.name), 0};
    EXPECT_EQ(ldap_get_option(ld_.get(), LDAP_OPT_API_FEATURE_INFO, &fi), c.rc);
    // ldapaif_version becomes 1 only on success; on failure it keeps the 0 it was given.
    EXPECT_EQ(fi.ldapaif_version, c.rc == 0 ? 1 : 0);
    // ldapaif_info_version reads 1 in every case, so the version-2 case gets it overwritten with
    // 1.
    EXPECT_EQ(fi.ldapaif_info_version, 1);
  }
}

// Each error option replaces one of the three recorded parts (code, matched DN, text) and keeps
// the other two.
TEST_F(OptionsTest, ErrorOptionsReplaceOnePartAndKeepTheOthers) {
  almanac::record_error(ld_.get(), LDAP_NO_SUCH_OBJECT, "dc=example", "missing");
  // Like other string options, the string is passed as the value itself, while the error number is
  // passed as a pointer to an int.
  ASSERT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_ERROR_STRING, "replaced"), 0);
  char* m = nullptr;
  char* t = nullptr;
  EXPECT_EQ(ldap_get_lderrno(ld_.get(), &m, &t), LDAP_NO_SUCH_OBJECT);
  EXPECT_STREQ(m, "dc=example");
  EXPECT_STREQ(t, "replaced");

  int code = LDAP_BUSY;
  ASSERT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_ERROR_NUMBER, &code), 0);
  ASSERT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_MATCHED_DN, "dc=other"), 0);
  EXPECT_EQ(ldap_get_lderrno(ld_.get(), &m, &t), LDAP_BUSY);
  EXPECT_STREQ(m, "dc=other");
  EXPECT_STREQ(t, "replaced");

  int got_code = 0;
  char* got_text = nullptr;
  char* got_matched = nullptr;
  ASSERT_EQ(ldap_get_option(ld_.get(), LDAP_OPT_ERROR_NUMBER, &got_code), 0);
  ASSERT_EQ(ldap_get_option(ld_.get(), LDAP_OPT_ERROR_STRING, &got_text), 0);
  ASSERT_EQ(ldap_get_option(ld_.get(), LDAP_OPT_MATCHED_DN, &got_matched), 0);
  EXPECT_EQ(got_code, LDAP_BUSY);
  EXPECT_STREQ(got_text, "replaced");
  // got_text and t hold the same text at different addresses, so the strings from get_option are
  // the caller's own and are freed below.
  EXPECT_NE(got_text, t) << "getting hands out a copy";
  EXPECT_STREQ(got_matched, "dc=other");
  ldap_memfree(got_text);
  ldap_memfree(got_matched);
}

// The address of g_marker_fn_target serves only as a distinct session argument to compare against;
// the fake functions are compared by address.
void* g_marker_fn_target;
int fake_read(int, void*, int, void*) { return 0; }
int fake_write(int, const void*, int, void*) { return 0; }
int fake_writev(int, void*, int, void*) { return 0; }

// When a short (REV0) record is set, the stored table takes the full size, and fields past the
// short record are stored as null.
TEST_F(OptionsTest, ExtendedIoTableInBothSizes) {
  struct ldap_x_ext_io_fns in;
  std::memset(&in, 0, sizeof in);
  in.lextiof_size = LDAP_X_EXTIO_FNS_SIZE_REV0;
  in.lextiof_read = fake_read;
  in.lextiof_write = fake_write;
  in.lextiof_session_arg = &g_marker_fn_target;
  in.lextiof_writev = fake_writev;  // beyond the short record: ignored
  ASSERT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_X_EXTIO_FUNCTIONS, &in), 0);
  EXPECT_EQ(ld_->ext_io.size, LDAP_X_EXTIO_FNS_SIZE);
  EXPECT_EQ(ld_->ext_io.gather_write, nullptr);

  // Read back as the short record: the caller's size word and whatever
  // follows the short record stay untouched.
  struct ldap_x_ext_io_fns out;
  std::memset(&out, 0, sizeof out);
  out.lextiof_size = LDAP_X_EXTIO_FNS_SIZE_REV0;
  out.lextiof_writev = fake_writev;
  // A get with the REV0 size fills only the short record's fields.
  ASSERT_EQ(ldap_get_option(ld_.get(), LDAP_OPT_X_EXTIO_FUNCTIONS, &out), 0);
  EXPECT_EQ(out.lextiof_size, LDAP_X_EXTIO_FNS_SIZE_REV0);
  EXPECT_EQ(out.lextiof_read, fake_read);
  EXPECT_EQ(out.lextiof_session_arg, &g_marker_fn_target);
  EXPECT_EQ(out.lextiof_writev, fake_writev);

  in.lextiof_size = LDAP_X_EXTIO_FNS_SIZE;
  ASSERT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_X_EXTIO_FUNCTIONS, &in), 0);
  std::memset(&out, 0, sizeof out);
  out.lextiof_size = LDAP_X_EXTIO_FNS_SIZE;
  ASSERT_EQ(ldap_get_option(ld_.get(), LDAP_OPT_X_EXTIO_FUNCTIONS, &out), 0);
  // With the full size, set and get round-trip the whole record byte for byte.
  EXPECT_EQ(std::memcmp(&out, &in, sizeof out), 0);

  // A size word of 12 is refused with -1 and LDAP_PARAM_ERROR.
  out.lextiof_size = 12;
  EXPECT_EQ(ldap_get_option(ld_.get(), LDAP_OPT_X_EXTIO_FUNCTIONS, &out), -1);
  EXPECT_EQ(last_error(), LDAP_PARAM_ERROR);

  // An all-null full-size table is installed before the handle is torn down.
  std::memset(&in, 0, sizeof in);
  in.lextiof_size = LDAP_X_EXTIO_FNS_SIZE;
  ASSERT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_X_EXTIO_FUNCTIONS, &in), 0);
}

// The DNS and cache tables are stored by value: set copies the caller's bytes in and get copies
// them out.
TEST_F(OptionsTest, TablesAreCopiedByValue) {
  struct ldap_dns_fns dns;
  // Filling with 0x11 makes every byte nonzero, so a get that copied nothing would not match the
  // zeroed dns_out.
  std::memset(&dns, 0x11, sizeof dns);
  ASSERT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_X_DNS_FUNCTIONS, &dns), 0);
  struct ldap_dns_fns dns_out;
  std::memset(&dns_out, 0, sizeof dns_out);
  ASSERT_EQ(ldap_get_option(ld_.get(), LDAP_OPT_X_DNS_FUNCTIONS, &dns_out), 0);
  EXPECT_EQ(std::memcmp(&dns, &dns_out, sizeof dns), 0);
  std::memset(&dns, 0, sizeof dns);
  ASSERT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_X_DNS_FUNCTIONS, &dns), 0);

  // The cache table is 11 pointers, each pointing at its own slot. Every entry is distinct, so
  // memcmp catches any slot that was dropped or moved.
  void* cache[11];
  for (int i = 0; i < 11; ++i) cache[i] = &cache[i];
  ASSERT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_X_CACHE_FUNCTIONS, cache), 0);
  void* cache_out[11] = {};
  ASSERT_EQ(ldap_get_option(ld_.get(), LDAP_OPT_X_CACHE_FUNCTIONS, cache_out), 0);
  EXPECT_EQ(std::memcmp(cache, cache_out, sizeof cache), 0);
  std::memset(cache, 0, sizeof cache);
  ASSERT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_X_CACHE_FUNCTIONS, cache), 0);

  // No classic table installed: eight nulls.
  struct ldap_io_fns classic;
  // The 0x22 fill shows that get really overwrote the fields with null.
  std::memset(&classic, 0x22, sizeof classic);
  ASSERT_EQ(ldap_get_option(ld_.get(), LDAP_OPT_X_IO_FUNCTIONS, &classic), 0);
  EXPECT_EQ(classic.liof_read, nullptr);
  EXPECT_EQ(classic.liof_ssl_enable, nullptr);
}

int classic_read(long, void*, int) { return 0; }
int classic_close(long) { return 0; }

// This test uses its own handles from ldap_init, not the fixture, because it also changes the
// defaults that ldap_init copies from.
TEST(OptionsClassicIo, InstalledOnAHandleAndCopiedFromTheDefaults) {
  struct ldap_io_fns classic;
  std::memset(&classic, 0, sizeof classic);
  classic.liof_read = classic_read;
  classic.liof_close = classic_close;

  LDAP* ld = ldap_init("127.0.0.1", 0);
  ASSERT_NE(ld, nullptr);
  ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_X_IO_FUNCTIONS, &classic), 0);
  struct ldap_io_fns out;
  std::memset(&out, 0, sizeof out);
  ASSERT_EQ(ldap_get_option(ld, LDAP_OPT_X_IO_FUNCTIONS, &out), 0);
  EXPECT_EQ(std::memcmp(&out, &classic, sizeof out), 0);
  EXPECT_NE(ld->ext_io.connect, nullptr) << "the engine connects through the classic table";
  ldap_unbind(ld);

  // In the defaults the table is only kept; each new handle gets it
  // installed with a copy and an adapter context of its own.
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_IO_FUNCTIONS, &classic), 0);
  LDAP* defaults = almanac::handle_defaults();
  ASSERT_NE(defaults->classic_io, nullptr);
  // In the defaults the table is only kept; the ext_io adapter is set up only on real handles.
  EXPECT_EQ(defaults->ext_io.connect, nullptr);
  LDAP* a = ldap_init(nullptr, 0);
  LDAP* b = ldap_init(nullptr, 0);
  // The defaults' table is freed and cleared before any ASSERT below can end the test early, so
  // the defaults never keep it.
  almanac::mem_free(defaults->classic_io);  // no option removes it again
  defaults->classic_io = nullptr;
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(a->classic_io, nullptr);
  // Each handle has its own copy of the table and its own adapter context.
  EXPECT_NE(a->classic_io, b->classic_io);
  EXPECT_EQ(std::memcmp(a->classic_io, &classic, sizeof classic), 0);
  EXPECT_NE(a->ext_io.context, nullptr);
  EXPECT_NE(a->ext_io.context, b->ext_io.context);
  ldap_unbind(a);
  ldap_unbind(b);
}

int fake_rebind(LDAP*, char**, char**, int*, int, void*) { return 0; }

// ldap_set_rebind_proc sets the function and the argument together. Two separate options read them
// back, and setting each to null clears it.
TEST_F(OptionsTest, RebindCallbackAndArgument) {
  int arg = 0;
  ldap_set_rebind_proc(ld_.get(), fake_rebind, &arg);
  LDAP_REBINDPROC_CALLBACK* fn = nullptr;
  void* got_arg = nullptr;
  ASSERT_EQ(ldap_get_option(ld_.get(), LDAP_OPT_X_REBIND_FUNCTION, &fn), 0);
  ASSERT_EQ(ldap_get_option(ld_.get(), LDAP_OPT_X_REBIND_ARGUMENT, &got_arg), 0);
  EXPECT_EQ(fn, fake_rebind);
  EXPECT_EQ(got_arg, &arg);
  ASSERT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_X_REBIND_FUNCTION, nullptr), 0);
  ASSERT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_X_REBIND_ARGUMENT, nullptr), 0);
  EXPECT_EQ(ld_->rebind_fn, nullptr);
  EXPECT_EQ(ld_->rebind_arg, nullptr);

  // A null handle targets the defaults, and they are reset to null so later tests do not inherit
  // fake_rebind.
  ldap_set_rebind_proc(nullptr, fake_rebind, &arg);
  EXPECT_EQ(almanac::handle_defaults()->rebind_fn, fake_rebind);
  ldap_set_rebind_proc(nullptr, nullptr, nullptr);
}

TEST_F(OptionsTest, SockbufOptions) {
  Sockbuf* sb = nullptr;
  ASSERT_EQ(ldap_get_option(ld_.get(), LDAP_OPT_X_SOCKBUF, &sb), 0);
  // The Sockbuf option hands back the handle's own Sockbuf pointer, not a copy.
  EXPECT_EQ(sb, ld_->sockbuf);
  int descriptor = 99;
  ASSERT_EQ(ldap_get_option(ld_.get(), LDAP_OPT_X_DESCRIPTOR, &descriptor), 0);

  int marker = 0;
  ASSERT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_X_SOCKET_ARGUMENT, &marker), 0);
  void* arg = nullptr;
  ASSERT_EQ(ldap_get_option(ld_.get(), LDAP_OPT_X_SOCKET_ARGUMENT, &arg), 0);
  EXPECT_EQ(arg, &marker);

  // The defaults have no Sockbuf.
  clear_error(ld_.get());
  // Both calls on the defaults return -1. last_error reads through ld_, yet it reports
  // LDAP_LOCAL_ERROR, the code these null-handle calls recorded.
  EXPECT_EQ(ldap_get_option(nullptr, LDAP_OPT_X_DESCRIPTOR, &descriptor), -1);
  EXPECT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_SOCKET_ARGUMENT, &marker), -1);
  EXPECT_EQ(last_error(), LDAP_LOCAL_ERROR);
}

// Setting the protocol version also updates the handle's default connection, if there is one.
TEST_F(OptionsTest, ProtocolVersionAlsoChangesTheDefaultConnection) {
  almanac::ServerConnection conn{};
  conn.protocol_version = 3;
  ld_->default_connection = &conn;
  int two = 2;
  ASSERT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_PROTOCOL_VERSION, &two), 0);
  // conn lives on the stack, so the pointer is cleared before the test returns and the handle
  // never keeps it.
  ld_->default_connection = nullptr;
  EXPECT_EQ(conn.protocol_version, 2);
  EXPECT_EQ(ld_->protocol_version, 2);
}

// A control list is deep-copied both ways: the stored entry is not &ctrl, and the array returned
// by get is not the stored array.
TEST_F(OptionsTest, DefaultControlsAreDeepCopies) {
  char oid[] = "1.2.840.113556.1.4.319";
  char value[] = "\x30\x00";
  LDAPControl ctrl = {oid, {2, value}, 1};
  LDAPControl* list[] = {&ctrl, nullptr};
  ASSERT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_SERVER_CONTROLS, list), 0);
  ASSERT_NE(ld_->server_controls, nullptr);
  EXPECT_NE(ld_->server_controls[0], &ctrl);
  LDAPControl** got = reinterpret_cast<LDAPControl**>(0x1);  // not read: overwritten
  ASSERT_EQ(ldap_get_option(ld_.get(), LDAP_OPT_SERVER_CONTROLS, &got), 0);
  ASSERT_NE(got, nullptr);
  EXPECT_NE(got, ld_->server_controls);
  EXPECT_STREQ(got[0]->ldctl_oid, oid);
  EXPECT_EQ(got[0]->ldctl_iscritical, 1);
  EXPECT_EQ(got[1], nullptr);
  // The caller owns the copied list and frees it with ldap_controls_free.
  ldap_controls_free(got);

  // A list holding only the terminator is stored as null, not as an empty array.
  LDAPControl* empty[] = {nullptr};
  ASSERT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_SERVER_CONTROLS, empty), 0);
  EXPECT_EQ(ld_->server_controls, nullptr);
  // Client controls were never set, so get reports null.
  ASSERT_EQ(ldap_get_option(ld_.get(), LDAP_OPT_CLIENT_CONTROLS, &got), 0);
  EXPECT_EQ(got, nullptr);
}

// On each run, set must either take "new" fully or keep "old" and record LDAP_NO_MEMORY. When the
// host-name set succeeds, the error-string set follows: success leaves code LDAP_BUSY, because
// only the text changes, and failure records LDAP_NO_MEMORY.
TEST_F(OptionsTest, StringAndErrorOptionsSurviveAllocationFailure) {
  almanac_test::use_counting_hooks();
  almanac::record_error(ld_.get(), LDAP_BUSY, "m", "t");
  ASSERT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_HOST_NAME, "old"), 0);
  // A hand-made sweep: the state is put back with injection off after each
  // run, and the live count compared only then.
  for (long n = 1; n < 100; ++n) {
    // before is counted with "old" stored and LDAP_BUSY, "m", "t" recorded, the same state that is
    // restored after each run.
    long before = AllocFault::live_blocks();
    AllocFault::fail_at(n);
    int rc = ldap_set_option(ld_.get(), LDAP_OPT_HOST_NAME, "new");
    EXPECT_STREQ(ld_->default_host, rc == 0 ? "new" : "old");
    int code = ldap_get_lderrno(ld_.get(), nullptr, nullptr);
    if (rc == 0) {
      rc = ldap_set_option(ld_.get(), LDAP_OPT_ERROR_STRING, "other");
      code = ldap_get_lderrno(ld_.get(), nullptr, nullptr);
      EXPECT_EQ(code, rc == 0 ? LDAP_BUSY : LDAP_NO_MEMORY);
    } else {
      EXPECT_EQ(code, LDAP_NO_MEMORY);
    }
    bool fired = AllocFault::fired();
    AllocFault::disable();
    // The same host name and error are restored with injection off, so any difference in
    // live_blocks can only be a leaked or lost block.
    ASSERT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_HOST_NAME, "old"), 0);
    almanac::record_error(ld_.get(), LDAP_BUSY, "m", "t");
    EXPECT_EQ(AllocFault::live_blocks(), before) << "allocation " << n;
    // When nothing fired, the n-th allocation was never reached, so every allocation these calls
    // make has been failed once.
    if (!fired) break;
  }
}

}  // namespace
