// The built-in SCRAM client (Windows, on CNG) against the examples of RFC
// 5802 (SCRAM-SHA-1) and RFC 7677 (SCRAM-SHA-256): the messages and the
// proof must be the RFCs' byte for byte, the server's signature from the
// examples must be accepted and any other refused, and malformed
// challenges (a nonce that does not extend ours, a missing salt, a
// mandatory extension) must be refused before a proof is made.
#ifdef ALMANAC_HAVE_NATIVE_SASL

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sasl/native/scram.h"

namespace {

using almanac::native_sasl::HashKind;
using almanac::native_sasl::ScramClient;
using almanac::native_sasl::ScramResult;

struct Example {
  HashKind kind;
  const char* nonce;
  const char* first;
  const char* server_first;
  const char* client_final;
  const char* server_final;
};

const Example kExamples[] = {
    {HashKind::kSha1, "fyko+d2lbbFgONRv9qkxdawL", "n,,n=user,r=fyko+d2lbbFgONRv9qkxdawL",
     "r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096",
     "c=biws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,p=v0X8v3Bz2T0CJGbJQyF0X+HI4Ts=",
     "v=rmF9pqV8S7suAoZWja4dJRkFsKQ="},
    {HashKind::kSha256, "rOprNGfwEbeRWgbNEkqO", "n,,n=user,r=rOprNGfwEbeRWgbNEkqO",
     "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
     "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
     "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=",
     "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="},
};

std::string text(const char* p, size_t n) { return std::string(p, n); }

TEST(Scram, MessagesProofAndServerSignatureMatchTheRfcExamples) {
  for (const Example& e : kExamples) {
    for (bool right_signature : {true, false}) {
      ScramClient c(e.kind);
      const char* out = nullptr;
      size_t n = 0;
      ASSERT_EQ(c.start("user", nullptr, &out, &n, e.nonce), ScramResult::kOk);
      EXPECT_EQ(text(out, n), e.first);
      ASSERT_EQ(c.answer(e.server_first, std::strlen(e.server_first), "pencil", 6, &out, &n),
                ScramResult::kOk);
      EXPECT_EQ(text(out, n), e.client_final);
      std::string final_message = e.server_final;
      if (!right_signature) final_message[3] = final_message[3] == 'A' ? 'B' : 'A';
      EXPECT_EQ(c.finish(final_message.data(), final_message.size()),
                right_signature ? ScramResult::kOk : ScramResult::kBadServer);
    }
  }
}

TEST(Scram, MalformedChallengesAndServerErrorsAreRefused) {
  const char* bad[] = {
      "r=someoneelse,s=QSXCR+Q6sek8bf92,i=4096",       // not our nonce
      "r=abc,s=QSXCR+Q6sek8bf92,i=4096",               // our nonce only, not extended
      "r=abcdef,i=4096",                               // no salt
      "r=abcdef,s=QSXCR+Q6sek8bf92,i=0",               // no iterations
      "r=abcdef,s=not*base64,i=4096",                  // salt not Base64
      "m=ext,r=abcdef,s=QSXCR+Q6sek8bf92,i=4096",      // mandatory extension
  };
  for (const char* challenge : bad) {
    SCOPED_TRACE(challenge);
    ScramClient c(HashKind::kSha256);
    const char* out = nullptr;
    size_t n = 0;
    ASSERT_EQ(c.start("user", nullptr, &out, &n, "abc"), ScramResult::kOk);
    EXPECT_EQ(c.answer(challenge, std::strlen(challenge), "pencil", 6, &out, &n),
              ScramResult::kBadChallenge);
  }
  ScramClient c(HashKind::kSha256);
  const char* out = nullptr;
  size_t n = 0;
  ASSERT_EQ(c.start("us,er=", "admin", &out, &n, "abc"), ScramResult::kOk);
  EXPECT_EQ(text(out, n), "n,a=admin,n=us=2Cer=3D,r=abc");
  ASSERT_EQ(c.answer("r=abcdef,s=QSXCR+Q6sek8bf92,i=1", 31, "pencil", 6, &out, &n),
            ScramResult::kOk);
  EXPECT_EQ(c.finish("e=invalid-proof", 15), ScramResult::kServerError);
  EXPECT_STREQ(c.server_error(), "invalid-proof");
  EXPECT_EQ(c.finish("", 0), ScramResult::kBadServer);
}

}  // namespace

#endif  // ALMANAC_HAVE_NATIVE_SASL
