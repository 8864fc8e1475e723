// The built-in mechanisms and the choice among them (see mechanisms.h).
#include "sasl/native/mechanisms.h"

#include <cstdio>
#include <cstring>

#include "core/ascii.h"

namespace almanac::native_sasl {
namespace {

struct Entry {
  Mechanism mechanism;
  const char* name;
  // The security flags the mechanism honours (kSec*): a flag asked for
  // and not honoured rules it out.
  unsigned honours;
};

// Strongest first: the order of preference.
constexpr Entry kEntries[] = {
    {Mechanism::kExternal, "EXTERNAL",
     kSecNoPlain | kSecNoActive | kSecNoDictionary | kSecNoAnonymous},
    {Mechanism::kScramSha256, "SCRAM-SHA-256", kSecNoPlain | kSecNoActive | kSecNoAnonymous},
    {Mechanism::kScramSha1, "SCRAM-SHA-1", kSecNoPlain | kSecNoActive | kSecNoAnonymous},
    {Mechanism::kPlain, "PLAIN", kSecNoAnonymous | kSecPassCredentials},
};

const char* kNames[] = {"EXTERNAL", "SCRAM-SHA-256", "SCRAM-SHA-1", "PLAIN", nullptr};

// Calls f(name, length) for each name of the list.
template <typename F>
void each_name(const char* list, F f) {
  const char* p = list != nullptr ? list : "";
  while (*p != '\0') {
    while (*p == ' ' || *p == ',') ++p;
    const char* start = p;
    while (*p != '\0' && *p != ' ' && *p != ',') ++p;
    if (p > start) f(start, static_cast<size_t>(p - start));
  }
}

void append(char* out, size_t size, const char* text, size_t n) {
  size_t used = std::strlen(out);
  if (used + n + 1 > size) return;
  std::memcpy(out + used, text, n);
  out[used + n] = '\0';
}

}  // namespace

const char* mechanism_name(Mechanism m) noexcept {
  for (const Entry& e : kEntries) {
    if (e.mechanism == m) return e.name;
  }
  return "";
}

const char** built_in_mechanisms() noexcept { return kNames; }

bool names_built_in(const char* list) noexcept {
  bool any = false;
  each_name(list, [&](const char* name, size_t n) {
    for (const Entry& e : kEntries) any = any || equal_ignoring_ascii_case(name, n, e.name);
  });
  return any;
}

Mechanism choose_mechanism(const char* list, const ChoiceContext& c, char* why,
                           size_t why_size) noexcept {
  bool listed[sizeof kEntries / sizeof kEntries[0]] = {};
  char missing[160] = "";
  each_name(list, [&](const char* name, size_t n) {
    bool known = false;
    for (size_t i = 0; i < sizeof kEntries / sizeof kEntries[0]; ++i) {
      if (equal_ignoring_ascii_case(name, n, kEntries[i].name)) {
        listed[i] = true;
        known = true;
      }
    }
    if (!known) {
      if (missing[0] != '\0') append(missing, sizeof missing, " ", 1);
      append(missing, sizeof missing, name, n);
    }
  });
  // What protects the connection already lifts the rules against sending
  // a password in the clear and against active attacks, as Cyrus does.
  unsigned flags = c.props.flags;
  if (c.external_ssf > 1) flags &= ~(kSecNoPlain | kSecNoActive | kSecNoDictionary);
  const char* refused = nullptr;
  const char* rule = nullptr;
  for (size_t i = 0; i < sizeof kEntries / sizeof kEntries[0]; ++i) {
    if (!listed[i]) continue;
    const Entry& e = kEntries[i];
    // None of these puts a layer of its own: the connection's strength
    // must reach the minimum alone.
    if (c.props.min_ssf > c.external_ssf) {
      refused = e.name;
      rule = "the connection is weaker than the minimum strength (minssf)";
      continue;
    }
    if ((flags & ~e.honours & ~kSecPassCredentials) != 0) {
      refused = e.name;
      rule = (flags & kSecNoPlain) != 0 && (e.honours & kSecNoPlain) == 0
                 ? "it would send the password in the clear (noplain; use TLS)"
                 : "the security properties rule it out";
      continue;
    }
    if ((flags & kSecPassCredentials) != 0 && (e.honours & kSecPassCredentials) == 0) {
      refused = e.name;
      rule = "it cannot pass credentials (passcred)";
      continue;
    }
    if (e.mechanism == Mechanism::kExternal && !c.have_external_identity) {
      refused = e.name;
      rule = "no TLS client certificate was presented";
      continue;
    }
    return e.mechanism;
  }
  if (refused != nullptr) {
    std::snprintf(why, why_size, "no SASL mechanism available: %s refused: %s", refused, rule);
  } else if (missing[0] != '\0') {
    std::snprintf(why, why_size,
                  "no SASL mechanism available: %s is not available in this build "
                  "(built in: EXTERNAL SCRAM-SHA-256 SCRAM-SHA-1 PLAIN)",
                  missing);
  } else {
    std::snprintf(why, why_size, "%s", "no SASL mechanism available: none was named");
  }
  return Mechanism::kNone;
}

}  // namespace almanac::native_sasl
