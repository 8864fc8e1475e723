// The candidate mechanisms of a bind and the reasons of those that failed.
// Both strings live in blocks from the allocation hooks; the lists are a
// few dozen names at most, so a linear walk per drop is plenty.
#include "sasl/mechanism_list.h"

#include <cstring>

#include "core/ascii.h"
#include "core/memory.h"

namespace almanac {
namespace {

bool is_separator(char c) { return c == ' ' || c == ',' || c == '\t'; }


}  // namespace

MechanismList::~MechanismList() {
  mem_free(remaining_);
  mem_free(failures_);
}

bool MechanismList::assign(const char* list) noexcept {
  size_t len = list != nullptr ? std::strlen(list) : 0;
  char* copy = static_cast<char*>(mem_alloc(len + 1));
  if (copy == nullptr) return false;
  // Normalised to names separated by single spaces.
  char* out = copy;
  int names = 0;
  for (size_t i = 0; i < len;) {
    while (i < len && is_separator(list[i])) ++i;
    if (i == len) break;
    if (out != copy) *out++ = ' ';
    while (i < len && !is_separator(list[i])) *out++ = list[i++];
    ++names;
  }
  *out = '\0';
  mem_free(remaining_);
  mem_free(failures_);
  remaining_ = copy;
  failures_ = nullptr;
  failures_len_ = 0;
  names_ = names;
  tried_ = 0;
  return true;
}

bool MechanismList::drop(const char* mechanism, const char* why) noexcept {
  if (remaining_ == nullptr || mechanism == nullptr) return false;
  // Find the name first, so that nothing changes when it is absent.
  char* start = nullptr;
  char* end = nullptr;
  for (char* p = remaining_; *p != '\0';) {
    char* q = p;
    while (*q != '\0' && *q != ' ') ++q;
    if (equal_ignoring_ascii_case(p, static_cast<size_t>(q - p), mechanism)) {
      start = p;
      end = q;
      break;
    }
    p = *q == ' ' ? q + 1 : q;
  }
  if (start == nullptr) return false;

  if (why == nullptr || *why == '\0') why = "failed";
  size_t add = std::strlen(mechanism) + 2 + std::strlen(why) + (failures_len_ > 0 ? 2 : 0);
  char* grown = static_cast<char*>(mem_realloc(failures_, failures_len_ + add + 1));
  if (grown == nullptr) return false;
  failures_ = grown;
  char* w = failures_ + failures_len_;
  if (failures_len_ > 0) {
    std::memcpy(w, "; ", 2);
    w += 2;
  }
  size_t n = std::strlen(mechanism);
  std::memcpy(w, mechanism, n);
  w += n;
  std::memcpy(w, ": ", 2);
  w += 2;
  n = std::strlen(why);
  std::memcpy(w, why, n);
  w += n;
  *w = '\0';
  failures_len_ += add;

  // Remove the name with one of the spaces around it.
  if (*end == ' ') {
    ++end;
  } else if (start != remaining_) {
    --start;
  }
  std::memmove(start, end, std::strlen(end) + 1);
  ++tried_;
  return true;
}

}  // namespace almanac
