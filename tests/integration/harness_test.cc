// Self-tests of the test harness: the slapd fixture, the data generator,
// the harness's own BER encoder and the fake server. Other suites trust
// these pieces, so each is checked against an outside view (ldapsearch,
// slapcat) or against hand-written bytes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/ber_bytes.h"
#include "support/fake_server.h"
#include "support/fault_proxy.h"
#include "support/ldif_gen.h"
#include "support/slapd_fixture.h"

namespace almanac_test {
namespace {

// Two servers at once, one with generated people, the other referring to
// it; both checked through ldapsearch.
TEST(HarnessSlapd, TwoServersServeTheirOwnData) {
  SlapdServer b;
  b.options().people.count = 50;
  SlapdServer a;
  a.options().ldif = referral_ldif("ou=remote,dc=example,dc=com", b.url() + "/ou=people,dc=example,dc=com");
  ASSERT_NE(a.port(), b.port());
  ASSERT_TRUE(b.start()) << b.error();
  ASSERT_TRUE(a.start()) << a.error();

  std::string out;
  ASSERT_EQ(b.ldapsearch({"-b", b.base_dn(), "(uid=user000007)", "uid", "cn"}, &out), 0) << out;
  EXPECT_NE(out.find("dn: " + person_dn(b.people(), 7)), std::string::npos) << out;

  // userPassword is readable by the administrator only.
  ASSERT_EQ(b.ldapsearch({"-b", person_dn(b.people(), 7), "-s", "base", "userPassword"}, &out), 0);
  EXPECT_EQ(out.find("userPassword"), std::string::npos) << out;
  ASSERT_EQ(b.ldapsearch({"-b", person_dn(b.people(), 7), "-s", "base", "userPassword"}, &out, true), 0);
  std::vector<LdifEntry> got;
  ASSERT_TRUE(parse_ldif(out, &got));
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].attrs.size(), 1u);
  EXPECT_EQ(got[0].attrs[0].second, person_password(7));

  // A holds only its suffix and the referral; a base search on the referral
  // object answers with code 10 (ldapsearch exits with it).
  EXPECT_EQ(a.ldapsearch({"-b", "ou=remote,dc=example,dc=com", "-s", "base"}, &out), 10) << out;
  EXPECT_NE(out.find(b.url()), std::string::npos) << out;

  if (b.has_ipv6()) {
    EXPECT_EQ(run_program({"ldapsearch", "-x", "-LLL", "-H", b.url6(), "-b", b.base_dn(), "-s",
                           "base", "dn"},
                          "", b.dir() + "/v6.out"),
              0);
  }
}

// A test process that dies without its destructors (a crash, an abort
// under a sanitizer) must not leave its slapd running.
TEST(HarnessSlapd, LeavesNoServerBehindACrashedTest) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    auto* s = new SlapdServer();  // never destroyed: the process just ends
    long info[2] = {s->start() ? s->pid() : -1L, 0};
    std::string dir = s->dir();
    if (::write(fds[1], info, sizeof info) < 0) ::_exit(2);
    if (::write(fds[1], dir.c_str(), dir.size()) < 0) ::_exit(2);
    ::_exit(0);
  }
  ::close(fds[1]);
  long info[2] = {0, 0};
  ASSERT_EQ(::read(fds[0], info, sizeof info), static_cast<ssize_t>(sizeof info));
  char dir[512] = {};
  ASSERT_GT(::read(fds[0], dir, sizeof dir - 1), 0);
  ::close(fds[0]);
  int status;
  ::waitpid(child, &status, 0);
  long pid = info[0];
  ASSERT_GT(pid, 0);
  // Gone, or a zombie waiting for a reaper that this container may lack.
  auto alive = [pid] {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) return false;
    char buf[256] = {};
    bool running = std::fgets(buf, sizeof buf, f) && std::strstr(buf, ") Z") == nullptr;
    std::fclose(f);
    return running;
  };
  auto t0 = std::chrono::steady_clock::now();
  while (alive() && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10)) {
    ::usleep(50 * 1000);
  }
  EXPECT_FALSE(alive()) << "slapd " << pid << " outlived its test process";
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// A client socket the test holds when it starts a server must not be
// inherited by slapd: closing it has to end the connection.
TEST(HarnessSlapd, DoesNotInheritTestSockets) {
  std::atomic<bool> ended{false};
  FakeServer fake([&](FakeConnection& c) {
    c.drain_until_closed();
    ended = true;
  });
  ASSERT_TRUE(fake.start()) << fake.error();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);  // deliberately without close-on-exec
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(fake.port()));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  SlapdServer s;
  ASSERT_TRUE(s.start()) << s.error();
  std::string out;
  EXPECT_EQ(s.ldapsearch({"-b", "", "-s", "base"}, &out), 0) << out;
  ::close(fd);
  auto t0 = std::chrono::steady_clock::now();
  while (!ended && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5)) ::usleep(10 * 1000);
  EXPECT_TRUE(ended);
}

// The server's view through ldapsearch equals the generated LDIF, binary
// photos and UTF-8 names included, and slapcat agrees.
class HarnessData : public SlapdTest<HarnessData> {
 public:
  static SlapdOptions slapd_options() {
    SlapdOptions o;
    o.people.count = 300;
    o.people.seed = 7;
    return o;
  }
};

TEST_F(HarnessData, ServerHoldsExactlyTheGeneratedEntries) {
  PeopleSet set = server().people();
  set.with_suffix_entry = false;
  std::vector<LdifEntry> generated;
  std::string why;
  ASSERT_TRUE(parse_ldif(people_ldif(set), &generated, &why)) << why;
  ASSERT_EQ(static_cast<long>(generated.size()), total_entries(set));
  NormalEntries expected = normalise(generated);

  NormalEntries seen;
  ASSERT_TRUE(server().read_all(&seen, &why)) << why;
  seen.erase(server().base_dn());
  EXPECT_EQ(seen.size(), expected.size());
  EXPECT_TRUE(seen == expected);

  std::string cat;
  ASSERT_EQ(server().slapcat(&cat), 0) << cat;
  std::vector<LdifEntry> dumped;
  ASSERT_TRUE(parse_ldif(cat, &dumped, &why)) << why;
  NormalEntries from_cat = normalise(dumped);
  from_cat.erase(server().base_dn());
  EXPECT_TRUE(from_cat == expected);

  // The generator really produced photos and UTF-8 values.
  long photos = 0, utf8 = 0;
  for (const auto& [dn, attrs] : expected) {
    if (attrs.count("jpegphoto")) {
      ++photos;
      EXPECT_EQ(attrs.at("jpegphoto")[0].size(), 2048u);
    }
    auto sn = attrs.find("sn");
    if (sn != attrs.end() && sn->second[0].find('\xc3') != std::string::npos) ++utf8;
  }
  EXPECT_GT(photos, 10);
  EXPECT_LT(photos, 60);
  EXPECT_GT(utf8, 0);
}

TEST_F(HarnessData, StopKillAndStartKeepPortAndData) {
  int port = server().port();
  std::string out;
  for (bool hard : {false, true}) {
    long pid = server().pid();
    if (hard) {
      server().kill_hard();
    } else {
      server().stop();
    }
    EXPECT_FALSE(server().running());
    EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);  // gone and reaped
    EXPECT_NE(server().ldapsearch({"-b", "", "-s", "base"}, &out), 0);
    ASSERT_TRUE(server().start()) << server().error();
    EXPECT_EQ(server().port(), port);
    EXPECT_EQ(server().ldapsearch({"-b", person_dn(server().people(), 3), "-s", "base", "dn"}, &out), 0)
        << out;
  }
}

// The overlay presets really load: a critical sort control is honoured,
// and the password policy locks an account after three bad binds.
TEST(HarnessSlapd, SortAndPasswordPolicyPresets) {
  SlapdServer s;
  s.options().people.count = 30;
  s.options().enable_sort_and_vlv();
  s.options().enable_password_policy(3);
  ASSERT_TRUE(s.start()) << s.error();

  std::string out;
  ASSERT_EQ(s.ldapsearch({"-E", "!sss=sn:2.5.13.3", "-b", people_dn(s.people()), "-s", "one",
                          "(objectClass=person)", "sn"},
                         &out),
            0)
      << out;
  std::vector<LdifEntry> got;
  ASSERT_TRUE(parse_ldif(out, &got));
  ASSERT_EQ(got.size(), 30u);
  std::string last;
  for (const LdifEntry& e : got) {
    const std::string& sn = e.attrs.at(0).second;
    if (static_cast<unsigned char>(sn[0]) >= 0x80) continue;  // compare plain ASCII names only
    EXPECT_LE(last, sn);
    last = sn;
  }

  std::string dn = person_dn(s.people(), 4);
  std::string wrong = s.dir() + "/wrong.pw", right = s.dir() + "/right.pw";
  {
    std::FILE* f = std::fopen(wrong.c_str(), "w");
    std::fputs("not-the-password", f);
    std::fclose(f);
    f = std::fopen(right.c_str(), "w");
    std::fputs(person_password(4).c_str(), f);
    std::fclose(f);
  }
  auto whoami = [&](const std::string& pw_file) {
    return run_program({"ldapwhoami", "-x", "-H", s.url(), "-D", dn, "-y", pw_file}, "",
                       s.dir() + "/whoami.out");
  };
  EXPECT_EQ(whoami(right), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(whoami(wrong), 49);
  EXPECT_EQ(whoami(right), 49);  // locked now

  // Without the overlay the same critical control is refused.
  SlapdServer plain;
  plain.options().people.count = 2;
  ASSERT_TRUE(plain.start()) << plain.error();
  EXPECT_NE(plain.ldapsearch({"-E", "!sss=sn:2.5.13.3", "-b", plain.base_dn(), "(uid=*)"}, &out), 0);
}

TEST(HarnessLdif, GeneratorIsDeterministicAndReadable) {
  PeopleSet set;
  set.count = 40;
  set.with_suffix_entry = true;
  std::string one = people_ldif(set);
  EXPECT_EQ(one, people_ldif(set));
  set.seed = 2;
  EXPECT_NE(one, people_ldif(set));

  std::vector<LdifEntry> entries;
  std::string why;
  ASSERT_TRUE(parse_ldif(one, &entries, &why)) << why;
  EXPECT_EQ(static_cast<long>(entries.size()), total_entries(set));
  for (const std::string& line : {std::string(" leading"), std::string("trailing "),
                                  std::string(":colon"), std::string("<angle"),
                                  std::string("nul\0inside", 10), std::string("\xff\xfe"),
                                  std::string("line\nbreak"), std::string(200, 'x')}) {
    std::vector<LdifEntry> back;
    ASSERT_TRUE(parse_ldif("dn: cn=x\n" + ldif_line("description", line), &back, &why)) << why;
    ASSERT_EQ(back.size(), 1u);
    ASSERT_EQ(back[0].attrs.size(), 1u);
    EXPECT_EQ(back[0].attrs[0].second, line);
  }
}

// The encoder against bytes written out by hand from X.690.
TEST(HarnessBer, EncodesKnownBytes) {
  struct Case {
    Bytes got;
    std::string want;
  } cases[] = {
      {ber::integer(0), "02 01 00"},
      {ber::integer(127), "02 01 7f"},
      {ber::integer(128), "02 02 00 80"},
      {ber::integer(256), "02 02 01 00"},
      {ber::integer(-1), "02 01 ff"},
      {ber::integer(-128), "02 01 80"},
      {ber::integer(-129), "02 02 ff 7f"},
      {ber::integer(2147483647), "02 04 7f ff ff ff"},
      {ber::length(127), "7f"},
      {ber::length(128), "81 80"},
      {ber::length(65536), "83 01 00 00"},
      {ldap::bind_response(1, 0), "30 0c 02 01 01 61 07 0a 01 00 04 00 04 00"},
      {ldap::search_done(2, 32, "dc=x", "", {"ldap://h/"}),
       "30 1d 02 01 02 65 18 0a 01 20 04 04 64 63 3d 78 04 00 a3 0b 04 09 6c 64 61 70 3a 2f 2f 68 2f"},
      {ldap::message(3, ber::null(ldap::kUnbindRequest), {ldap::control("1.2", true, "v")}),
       "30 14 02 01 03 42 00 a0 0d 30 0b 04 03 31 2e 32 01 01 ff 04 01 76"},
  };
  for (const Case& c : cases) EXPECT_EQ(ber::hex(c.got), c.want);

  Bytes notice = ldap::notice_of_disconnection(52, "bye");
  ldap::MessageView m = ldap::parse_message(notice);
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.msgid, 0);
  EXPECT_EQ(m.op_tag, ldap::kExtendedResponse);
  EXPECT_NE(ber::str(m.op).find(ldap::kNoticeOfDisconnectionOid), std::string::npos);
  EXPECT_EQ(m.op[0], 0x0a);  // resultCode first
  EXPECT_EQ(m.op[2], 52);

  // The reader refuses what it cannot trust.
  EXPECT_EQ(ber::frame_size(notice.data(), notice.size() - 1), 0);
  EXPECT_EQ(ber::frame_size(notice.data(), notice.size()), static_cast<long>(notice.size()));
  const std::uint8_t indefinite[] = {0x30, 0x80, 0x00, 0x00};
  const std::uint8_t five_octets[] = {0x30, 0x85, 1, 0, 0, 0, 0};
  EXPECT_EQ(ber::frame_size(indefinite, sizeof indefinite), -1);
  EXPECT_EQ(ber::frame_size(five_octets, sizeof five_octets), -1);
  EXPECT_FALSE(ldap::parse_message(Bytes{0x30, 0x03, 0x02, 0x05, 0x01}).ok);
}

// A minimal raw client, so the fake server is checked without the library.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { close(); }
  bool connected() const { return connected_; }
  bool send(const Bytes& b) {
    return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
  }
  // One whole message, or an empty vector on end of stream / time-out.
  // *err receives errno of a failed read.
  Bytes read_message(int timeout_ms = 5000, int* err = nullptr, int* reads = nullptr) {
    for (;;) {
      long n = ber::frame_size(buf_.data(), buf_.size());
      if (n > 0) {
        Bytes one(buf_.begin(), buf_.begin() + n);
        buf_.erase(buf_.begin(), buf_.begin() + n);
        return one;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) return {};
      std::uint8_t chunk[4096];
      ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) {
        if (err) *err = got < 0 ? errno : 0;
        return {};
      }
      if (reads) ++*reads;
      buf_.insert(buf_.end(), chunk, chunk + got);
    }
  }
  // Bytes received that do not yet form a whole message.
  const Bytes& buffered() const { return buf_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  Bytes buf_;
};

TEST(HarnessFakeServer, RecordsExactRequestsAndAnswers) {
  FakeServer fake;
  ASSERT_TRUE(fake.start()) << fake.error();
  RawClient client(fake.port());
  ASSERT_TRUE(client.connected());

  Bytes bind = ldap::simple_bind_request(1, "cn=admin", "secret");
  Bytes search = ldap::base_search_request(2, "dc=example,dc=com");
  // The bind arrives in three pieces and the search in the same write as
  // the bind's tail: the server must frame both.
  ASSERT_TRUE(client.send(Bytes(bind.begin(), bind.begin() + 1)));
  ASSERT_TRUE(client.send(Bytes(bind.begin() + 1, bind.begin() + 5)));
  ASSERT_TRUE(client.send(ber::cat({Bytes(bind.begin() + 5, bind.end()), search})));

  EXPECT_EQ(ber::hex(client.read_message()), ber::hex(ldap::bind_response(1, 0)));
  EXPECT_EQ(ber::hex(client.read_message()), ber::hex(ldap::search_done(2, 0)));
  ASSERT_TRUE(fake.wait_for_requests(2));
  auto got = fake.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].raw, bind);
  EXPECT_EQ(got[1].raw, search);
  ldap::BindView b;
  ASSERT_TRUE(ldap::parse_bind(got[0].view, &b));
  EXPECT_EQ(b.version, 3);
  EXPECT_EQ(b.name, "cn=admin");
  EXPECT_EQ(b.password, "secret");
  ldap::SearchView s;
  ASSERT_TRUE(ldap::parse_search(got[1].view, &s));
  EXPECT_EQ(s.base, "dc=example,dc=com");
  EXPECT_EQ(s.scope, 0);
  EXPECT_EQ(s.attrs, std::vector<std::string>{"1.1"});
}

TEST(HarnessFakeServer, ScriptedFaultsReachTheClient) {
  const Bytes entry = ldap::search_entry(5, "cn=a", {{"cn", {"a", "b"}}, {"jpegPhoto", {std::string("\0\xff", 2)}}});
  FakeServer fake([&](FakeConnection& c) {
    ldap::MessageView m;
    if (!c.read(&m)) return;
    switch (c.index()) {
      case 0:  // every byte on its own, 2 ms apart, then an unsolicited notice
        c.send_split(entry, 1, 2);
        c.send(ldap::notice_of_disconnection());
        c.close();
        break;
      case 1:  // a message cut short, then end of stream
        c.send_prefix(entry, entry.size() / 2);
        c.close();
        break;
      case 2:  // reset
        c.reset();
        break;
      default:  // never answers; waits for the client to leave
        c.drain_until_closed();
        break;
    }
  });
  ASSERT_TRUE(fake.start()) << fake.error();
  Bytes req = ldap::base_search_request(5, "");

  {
    RawClient c(fake.port());
    ASSERT_TRUE(c.send(req));
    int reads = 0;
    EXPECT_EQ(c.read_message(5000, nullptr, &reads), entry);
    EXPECT_GT(reads, 1);  // it really came in pieces
    Bytes notice = c.read_message();
    EXPECT_EQ(ldap::parse_message(notice).msgid, 0);
    int err = -1;
    EXPECT_TRUE(c.read_message(5000, &err).empty());
    EXPECT_EQ(err, 0);  // orderly end of stream
  }
  {
    RawClient c(fake.port());
    ASSERT_TRUE(c.send(req));
    int err = -1;
    EXPECT_TRUE(c.read_message(5000, &err).empty());
    EXPECT_EQ(err, 0);
    EXPECT_EQ(c.buffered(), Bytes(entry.begin(), entry.begin() + static_cast<long>(entry.size() / 2)));
  }
  {
    RawClient c(fake.port());
    ASSERT_TRUE(c.send(req));
    int err = -1;
    EXPECT_TRUE(c.read_message(5000, &err).empty());
    EXPECT_EQ(err, ECONNRESET);
  }
  {
    RawClient c(fake.port());
    ASSERT_TRUE(c.send(req));
    EXPECT_TRUE(c.read_message(200).empty());  // silence
  }
  // Stopping ends the silent script promptly even though the client is
  // gone only now.
  auto t0 = std::chrono::steady_clock::now();
  fake.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(fake.connections(), 4);
}

TEST(HarnessFakeServer, Version2ServerRefusesVersion3Binds) {
  FakeServer fake(FakeServer::per_request(FakeServer::version2_only));
  ASSERT_TRUE(fake.start()) << fake.error();
  RawClient c(fake.port());
  ASSERT_TRUE(c.send(ldap::anonymous_bind_request(1, 3)));
  ldap::MessageView m = ldap::parse_message(c.read_message());
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.op_tag, ldap::kBindResponse);
  EXPECT_EQ(ber::hex(Bytes(m.op.begin(), m.op.begin() + 3)), "0a 01 02");
  ASSERT_TRUE(c.send(ldap::anonymous_bind_request(2, 2)));
  EXPECT_EQ(c.read_message(), ldap::bind_response(2, 0));
}

TEST(HarnessFakeServer, RejectsUnframeableBytes) {
  FakeServer fake;
  ASSERT_TRUE(fake.start()) << fake.error();
  RawClient c(fake.port());
  ASSERT_TRUE(c.send(Bytes{0x31, 0x00}));
  int err = -1;
  EXPECT_TRUE(c.read_message(5000, &err).empty());
  EXPECT_EQ(fake.framing_errors(), 1);
  EXPECT_TRUE(fake.requests().empty());
}

// Each fault of the proxy, between a raw client and a fake server that
// answers a search with one entry and the final result.
TEST(HarnessFaultProxy, AppliesEachFault) {
  const Bytes entry = ldap::search_entry(1, "cn=a,dc=example,dc=com", {{"cn", {"a"}}, {"sn", {"b"}}});
  const Bytes done = ldap::search_done(1, 0);
  FakeServer fake(FakeServer::per_request([&](FakeConnection& c, const ldap::MessageView&) {
    c.send(ber::cat({entry, done}));
  }));
  ASSERT_TRUE(fake.start()) << fake.error();
  const Bytes req = ldap::base_search_request(1, "dc=example,dc=com");
  const Bytes both = ber::cat({entry, done});

  struct Case {
    const char* name;
    FaultPlan plan;
    Bytes want;           // everything the client receives before the end
    int end_errno;        // 0: orderly end, ECONNRESET, or -1: still open
    long server_bytes;    // request bytes the server sees (-1: all)
  };
  auto plan = [](auto edit) {
    FaultPlan p;
    edit(p);
    return p;
  };
  const Case cases[] = {
      {"passthrough", FaultPlan(), both, -1, -1},
      {"cut to client", plan([](FaultPlan& p) { p.cut_to_client_after = 10; }),
       Bytes(both.begin(), both.begin() + 10), 0, -1},
      {"cut to client with reset", plan([](FaultPlan& p) { p.cut_to_client_after = 10; p.reset = true; }),
       Bytes(both.begin(), both.begin() + 10), ECONNRESET, -1},
      {"cut to server", plan([](FaultPlan& p) { p.cut_to_server_after = 5; }), Bytes(), 0, 5},
      {"pieces", plan([](FaultPlan& p) { p.piece = 1; p.piece_delay_ms = 2; }), both, -1, -1},
      {"duplicate", plan([](FaultPlan& p) { p.duplicate_responses = true; }),
       ber::cat({entry, entry, done, done}), -1, -1},
      {"truncate second", plan([](FaultPlan& p) { p.truncate_response = 2; }),
       ber::cat({entry, Bytes(done.begin(), done.begin() + static_cast<long>(done.size() / 2))}), 0, -1},
      {"stall", plan([](FaultPlan& p) { p.stall = true; }), Bytes(), -1, 0},
      {"stall mid-response", plan([](FaultPlan& p) { p.stall_to_client_after = 7; }),
       Bytes(both.begin(), both.begin() + 7), -1, -1},
      {"stall mid-response in pieces", plan([](FaultPlan& p) { p.stall_to_client_after = 7; p.piece = 2; }),
       Bytes(both.begin(), both.begin() + 7), -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultProxy proxy(fake.port(), c.plan);
    ASSERT_TRUE(proxy.start()) << proxy.error();
    std::size_t before = fake.requests().size();
    RawClient client(proxy.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(req));
    Bytes got;
    int err = -1, reads = 0;
    for (;;) {
      int e = -1;
      Bytes m = client.read_message(300, &e, &reads);
      if (m.empty()) {
        err = e;
        break;
      }
      got.insert(got.end(), m.begin(), m.end());
    }
    // A partial message stays in the client's buffer; it counts too.
    got.insert(got.end(), client.buffered().begin(), client.buffered().end());
    EXPECT_EQ(ber::hex(got), ber::hex(c.want));
    EXPECT_EQ(err, c.end_errno);
    if (c.plan.piece == 1) {
      EXPECT_GT(reads, 10);
    }
    client.close();
    proxy.stop();
    if (c.server_bytes < 0) {
      ASSERT_TRUE(fake.wait_for_requests(before + 1));
      EXPECT_EQ(fake.requests()[before].raw, req);
    } else {
      EXPECT_EQ(proxy.bytes_to_server(), c.server_bytes);
    }
  }
}

TEST(HarnessFaultProxy, BlackholeNeverCompletesAConnect) {
  BlackholeListener hole;
  ASSERT_TRUE(hole.start()) << hole.error();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(hole.port()));
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ASSERT_TRUE(rc != 0 && errno == EINPROGRESS);
  pollfd p{fd, POLLOUT, 0};
  EXPECT_EQ(::poll(&p, 1, 300), 0);  // still connecting
  ::close(fd);
}

}  // namespace
}  // namespace almanac_test
