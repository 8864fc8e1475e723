// The mechanisms a bind may still try when it chooses from several (the
// server's list, or a list the caller gave), and what became of those it
// tried. A mechanism that cannot start on our side (no Kerberos ticket, an
// answer the application cannot give) is dropped and Cyrus chooses again
// from the rest; the reasons are kept so that a bind where every
// mechanism failed can say what each one did.
#ifndef ALMANAC_SASL_MECHANISM_LIST_H
#define ALMANAC_SASL_MECHANISM_LIST_H

#include <cstddef>

namespace almanac {

class MechanismList {
 public:
  MechanismList() noexcept = default;
  MechanismList(const MechanismList&) = delete;
  MechanismList& operator=(const MechanismList&) = delete;
  ~MechanismList();

  // Takes a copy of a list of names separated by spaces (or commas). False
  // when memory runs out.
  [[nodiscard]] bool assign(const char* list) noexcept;

  // The names not dropped yet, separated by single spaces; "" when none is
  // left. Valid until the next call that changes the list.
  const char* remaining() const noexcept { return remaining_ != nullptr ? remaining_ : ""; }
  // Whether the list first given named more than one mechanism.
  bool several() const noexcept { return names_ > 1; }
  // How many mechanisms were dropped so far.
  int tried() const noexcept { return tried_; }

  // Removes mechanism (compared without regard to letter case) from the
  // remaining names and adds "MECHANISM: why" to the failures. False when
  // memory runs out or the name is not in the list (nothing changes then,
  // so a caller that goes on cannot loop).
  [[nodiscard]] bool drop(const char* mechanism, const char* why) noexcept;

  // "GSSAPI: reason; SCRAM-SHA-256: reason", one item per dropped
  // mechanism in the order they were tried; "" before any.
  const char* failures() const noexcept { return failures_ != nullptr ? failures_ : ""; }

 private:
  char* remaining_ = nullptr;
  char* failures_ = nullptr;
  size_t failures_len_ = 0;
  int names_ = 0;
  int tried_ = 0;
};

}  // namespace almanac

#endif  // ALMANAC_SASL_MECHANISM_LIST_H
