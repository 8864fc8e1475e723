// The ed-style pattern engine: compiling a pattern into a byte program and
// matching that program by backtracking. The program and the group
// positions are process-wide, as filter configurations expect; a standard
// mutex (constant-initialised, so it needs no set-up and cannot fail)
// serialises every compile and match so that concurrent callers never see
// a half-written program or each other's group positions.

#include "utilities/pattern.h"

#include <cstddef>
#include <cstring>
#include <mutex>

namespace almanac {

const char* const kPatternTooLong = "Regular expression too long";

namespace {

// Operation codes of a compiled program.
enum : unsigned char {
  kEnd = 0,       // end of program
  kChar = 1,      // one given character; operand: the character
  kAny = 2,       // any character
  kSet = 3,       // a character of a set; operand: 16 bytes of bits
  kBol = 4,       // beginning of the string
  kEol = 5,       // end of the string
  kGroupOpen = 6,   // start of group n; operand: n
  kGroupClose = 7,  // end of group n; operand: n
  kWordStart = 8,   // beginning of a word
  kWordEnd = 9,     // end of a word
  kBackRef = 10,    // the text group n matched; operand: n
  kRepeat = 11,     // zero or more of the next operation, then kEnd
};

constexpr size_t kProgramSize = 1024;
constexpr size_t kSetBytes = 16;
constexpr int kMaxGroups = 9;

const char* const kNoPrevious = "No previous regular expression";
const char* const kMissingBracket = "Missing ]";
const char* const kEmptyClosure = "Empty closure";
const char* const kIllegalClosure = "Illegal closure";
const char* const kTooManyGroups = "Too many \\(\\) pairs";
const char* const kNullGroup = "Null pattern inside \\(\\)";
const char* const kUnmatchedClose = "Unmatched \\)";
const char* const kNullWord = "Null pattern inside \\<\\>";
const char* const kCyclicalReference = "Cyclical reference";
const char* const kUndeterminedReference = "Undetermined reference";
const char* const kUnmatchedOpen = "Unmatched \\(";

// The engine's process-wide state. REQUIRES: g_engine_mutex held for every
// access.
struct Engine {
  unsigned char program[kProgramSize] = {kEnd};
  bool valid = false;
  const char* subject_start = nullptr;
  const char* group_start[kMaxGroups + 1] = {};
  const char* group_end[kMaxGroups + 1] = {};
};

std::mutex g_engine_mutex;
Engine g_engine;

inline bool is_word_char(unsigned char c) {
  c &= 0x7F;
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

inline void set_member(unsigned char* set, int c) {
  if (c >= 0 && c < 128) set[c >> 3] = static_cast<unsigned char>(set[c >> 3] | (1u << (c & 7)));
}

inline bool in_set(const unsigned char* set, unsigned char c) {
  return c < 128 && (set[c >> 3] & (1u << (c & 7))) != 0;
}

// Writes a program into a local buffer, refusing to run past its end.
class ProgramWriter {
 public:
  explicit ProgramWriter(unsigned char* out) : out_(out) {}
  bool put(unsigned char byte) {
    if (pos_ >= kProgramSize) return false;
    out_[pos_++] = byte;
    return true;
  }
  bool room(size_t n) const { return kProgramSize - pos_ >= n; }
  size_t pos() const { return pos_; }
  unsigned char* at(size_t i) { return out_ + i; }
  void advance(size_t n) { pos_ += n; }

 private:
  unsigned char* out_;
  size_t pos_ = 0;
};

// Compiles into program (kProgramSize bytes). Returns null or an error text.
const char* compile(const char* pattern, unsigned char* program) {
  ProgramWriter w(program);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(pattern);
  const unsigned char* const first = p;
  int groups_opened = 0;
  int open_stack[kMaxGroups];
  int open_depth = 0;
  // Where the last operation starts, for repetitions and the checks that
  // look at what came just before; kProgramSize while there is none.
  size_t last = kProgramSize;

  for (; *p != '\0'; ++p) {
    size_t here = w.pos();
    switch (*p) {
      case '.':
        if (!w.put(kAny)) return kPatternTooLong;
        break;

      case '^':
        if (p == first) {
          if (!w.put(kBol)) return kPatternTooLong;
        } else if (!w.put(kChar) || !w.put('^')) {
          return kPatternTooLong;
        }
        break;

      case '$':
        if (p[1] == '\0') {
          if (!w.put(kEol)) return kPatternTooLong;
        } else if (!w.put(kChar) || !w.put('$')) {
          return kPatternTooLong;
        }
        break;

      case '[': {
        if (!w.put(kSet) || !w.room(kSetBytes)) return kPatternTooLong;
        unsigned char* set = w.at(w.pos());
        std::memset(set, 0, kSetBytes);
        w.advance(kSetBytes);
        ++p;
        bool invert = false;
        if (*p == '^') {
          invert = true;
          ++p;
        }
        if (*p == '-') set_member(set, *p++);
        if (*p == ']') set_member(set, *p++);
        while (*p != '\0' && *p != ']') {
          if (*p == '-' && p[1] != '\0' && p[1] != ']') {
            // A range adds from the one after the previous character (which
            // is already a member) up to the character after the '-'.
            int from = p[-1] + 1;
            int to = p[1];
            for (int c = from; c <= to && c < 128; ++c) set_member(set, c);
            p += 2;
          } else {
            set_member(set, *p++);
          }
        }
        if (*p == '\0') return kMissingBracket;
        if (invert) {
          for (size_t i = 0; i < kSetBytes; ++i) set[i] = static_cast<unsigned char>(~set[i]);
          // The string's terminating zero is never a member.
          set[0] &= 0xFE;
        }
        break;
      }

      case '*':
      case '+': {
        if (p == first || last == kProgramSize) return kEmptyClosure;
        unsigned char op = program[last];
        if (op == kRepeat) continue;  // a second repetition adds nothing
        if (op != kChar && op != kAny && op != kSet) return kIllegalClosure;
        size_t op_len = w.pos() - last;
        size_t start = last;
        if (*p == '+') {
          // One occurrence, then a repetition of a copy of it.
          if (!w.room(op_len)) return kPatternTooLong;
          std::memcpy(w.at(w.pos()), w.at(last), op_len);
          start = w.pos();
          w.advance(op_len);
        }
        if (!w.room(2)) return kPatternTooLong;
        std::memmove(w.at(start + 1), w.at(start), op_len);
        *w.at(start) = kRepeat;
        w.advance(1);
        if (!w.put(kEnd)) return kPatternTooLong;
        last = start;
        continue;
      }

      case '\\': {
        ++p;
        switch (*p) {
          case '\0':
            // A backslash at the very end stands for itself.
            --p;
            if (!w.put(kChar) || !w.put('\\')) return kPatternTooLong;
            break;
          case '(':
            if (groups_opened >= kMaxGroups) return kTooManyGroups;
            ++groups_opened;
            open_stack[open_depth++] = groups_opened;
            if (!w.put(kGroupOpen) || !w.put(static_cast<unsigned char>(groups_opened))) {
              return kPatternTooLong;
            }
            break;
          case ')':
            if (open_depth == 0) return kUnmatchedClose;
            if (last != kProgramSize && program[last] == kGroupOpen) return kNullGroup;
            if (!w.put(kGroupClose) || !w.put(static_cast<unsigned char>(open_stack[--open_depth]))) {
              return kPatternTooLong;
            }
            break;
          case '<':
            if (!w.put(kWordStart)) return kPatternTooLong;
            break;
          case '>':
            if (last != kProgramSize && program[last] == kWordStart) return kNullWord;
            if (!w.put(kWordEnd)) return kPatternTooLong;
            break;
          case '1': case '2': case '3': case '4': case '5':
          case '6': case '7': case '8': case '9': {
            int n = *p - '0';
            if (open_depth > 0 && open_stack[open_depth - 1] == n) return kCyclicalReference;
            if (n > groups_opened) return kUndeterminedReference;
            if (!w.put(kBackRef) || !w.put(static_cast<unsigned char>(n))) return kPatternTooLong;
            break;
          }
          default:
            if (!w.put(kChar) || !w.put(*p)) return kPatternTooLong;
            break;
        }
        break;
      }

      default:
        if (!w.put(kChar) || !w.put(*p)) return kPatternTooLong;
        break;
    }
    last = here;
  }
  if (open_depth > 0) return kUnmatchedOpen;
  if (!w.put(kEnd)) return kPatternTooLong;
  return nullptr;
}

// Runs the program from op at position s. Returns where the match ends, or
// null. REQUIRES: g_engine_mutex held.
const char* run(Engine& e, const char* s, const unsigned char* op) {
  for (;;) {
    unsigned char code = *op++;
    unsigned char c = static_cast<unsigned char>(*s);
    switch (code) {
      case kEnd:
        return s;
      case kChar:
        // The operand is never zero, so this also stops at the end.
        if (c != *op++) return nullptr;
        ++s;
        break;
      case kAny:
        if (c == 0) return nullptr;
        ++s;
        break;
      case kSet:
        if (c == 0 || !in_set(op, c)) return nullptr;
        op += kSetBytes;
        ++s;
        break;
      case kBol:
        if (s != e.subject_start) return nullptr;
        break;
      case kEol:
        if (c != 0) return nullptr;
        break;
      case kGroupOpen:
        e.group_start[*op++] = s;
        break;
      case kGroupClose:
        e.group_end[*op++] = s;
        break;
      case kWordStart:
        if (s != e.subject_start && is_word_char(static_cast<unsigned char>(s[-1]))) return nullptr;
        if (c == 0 || !is_word_char(c)) return nullptr;
        break;
      case kWordEnd:
        if (s == e.subject_start || !is_word_char(static_cast<unsigned char>(s[-1]))) return nullptr;
        if (c != 0 && is_word_char(c)) return nullptr;
        break;
      case kBackRef: {
        int n = *op++;
        const char* from = e.group_start[n];
        const char* to = e.group_end[n];
        // A group without a recorded text (not reached yet in this try)
        // refers to the empty text.
        if (from == nullptr || to == nullptr || to < from) break;
        for (; from < to; ++from, ++s) {
          if (*s != *from) return nullptr;
        }
        break;
      }
      case kRepeat: {
        // Take the longest run first, then give back one character at a
        // time until the rest of the program matches.
        const char* run_start = s;
        unsigned char inner = *op;
        size_t skip;
        if (inner == kAny) {
          while (*s != '\0') ++s;
          skip = 2;
        } else if (inner == kChar) {
          while (*s != '\0' && *s == static_cast<char>(op[1])) ++s;
          skip = 3;
        } else {
          while (*s != '\0' && in_set(op + 1, static_cast<unsigned char>(*s))) ++s;
          skip = 2 + kSetBytes;
        }
        op += skip;
        for (size_t taken = static_cast<size_t>(s - run_start) + 1; taken-- > 0;) {
          const char* end = run(e, run_start + taken, op);
          if (end != nullptr) return end;
        }
        return nullptr;
      }
      default:
        return nullptr;
    }
  }
}

// REQUIRES: g_engine_mutex held.
const char* compile_locked(const char* pattern) {
  if (pattern == nullptr || *pattern == '\0') return g_engine.valid ? nullptr : kNoPrevious;
  unsigned char program[kProgramSize];
  const char* error = compile(pattern, program);
  if (error != nullptr) {
    g_engine.valid = false;
    g_engine.program[0] = kEnd;
    return error;
  }
  std::memcpy(g_engine.program, program, kProgramSize);
  g_engine.valid = true;
  return nullptr;
}

// REQUIRES: g_engine_mutex held.
int match_locked(const char* subject) {
  Engine& e = g_engine;
  if (subject == nullptr) subject = "";
  e.subject_start = subject;
  for (int i = 0; i <= kMaxGroups; ++i) e.group_start[i] = e.group_end[i] = nullptr;

  const unsigned char* program = e.program;
  const char* s = subject;
  switch (program[0]) {
    case kEnd:
      return 0;
    case kBol:
      return run(e, s, program) != nullptr ? 1 : 0;
    case kChar:
      s = std::strchr(subject, program[1]);
      if (s == nullptr) return 0;
      break;
    default:
      break;
  }
  // Try at every position up to, not including, the terminating zero; the
  // first try always happens, even on an empty string.
  do {
    if (run(e, s, program) != nullptr) return 1;
  } while (*s++ != '\0' && *s != '\0');
  return 0;
}

}  // namespace

const char* pattern_compile(const char* pattern) noexcept {
  std::lock_guard<std::mutex> guard(g_engine_mutex);
  return compile_locked(pattern);
}

int pattern_match(const char* subject) noexcept {
  std::lock_guard<std::mutex> guard(g_engine_mutex);
  return match_locked(subject);
}

const char* pattern_compile_match(const char* pattern, const char* subject, int* matched) noexcept {
  std::lock_guard<std::mutex> guard(g_engine_mutex);
  if (matched != nullptr) *matched = 0;
  const char* error = compile_locked(pattern);
  if (error != nullptr) return error;
  int result = match_locked(subject);
  if (matched != nullptr) *matched = result;
  return nullptr;
}

}  // namespace almanac
