// Reading LDIF (RFC 2849) for the command-line tools: content records
// (entries) and change records (add, delete, modify, modrdn / moddn), with
// the version line, comments, folded lines, base64 values ("::"), values
// read from files ("< file://..."; no other URL scheme) and "control:"
// lines. Records are read one at a time from a stream, so a file of any
// size needs only the memory of its largest record.
//
// A malformed record gives an error that names its line and what was
// expected; the reader then skips to the next record, so a caller that
// wants to continue past bad records simply reads on.
#ifndef ALMANAC_TOOLS_COMMON_LDIF_READER_H
#define ALMANAC_TOOLS_COMMON_LDIF_READER_H

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace almanac_tools {

enum class LdifChange { kNone, kAdd, kDelete, kModify, kModRdn };

struct LdifControl {
  std::string oid;
  bool critical = false;
  bool has_value = false;
  std::string value;
};

// One modification of a modify record: op is LDAP_MOD_ADD, LDAP_MOD_DELETE
// or LDAP_MOD_REPLACE.
struct LdifMod {
  int op = 0;
  std::string type;
  std::vector<std::string> values;
};

struct LdifRecord {
  long line = 0;  // line of the record's "dn:"
  std::string dn;
  // kNone for a content record (an entry without "changetype:").
  LdifChange change = LdifChange::kNone;
  std::vector<LdifControl> controls;
  // The entry of a content record or an add, in file order.
  std::vector<std::pair<std::string, std::string>> attrs;
  std::vector<LdifMod> mods;
  // modrdn / moddn.
  std::string new_rdn;
  bool delete_old_rdn = false;
  bool has_new_superior = false;
  std::string new_superior;
};

class LdifReader {
 public:
  // Reads from an open stream (not closed by the reader), or from text in
  // memory that must outlive the reader.
  explicit LdifReader(std::FILE* in) : in_(in) {}
  explicit LdifReader(std::string_view text) : text_(text) {}

  // Reads the next record: 1 when one was read, 0 at the end of the input,
  // -1 for a malformed record (error() says "line N: ..."; the next call
  // reads the record after it).
  int next(LdifRecord* out);
  const std::string& error() const { return error_; }
  // With false, values given as URLs are refused instead of read (for
  // fuzzing, where an input must not make the reader open files).
  void allow_files(bool allow) { allow_files_ = allow; }
  long error_line() const { return error_line_; }

 private:
  struct Line {
    long number;
    std::string text;
  };
  bool physical_line(std::string* out);
  bool gather_record(std::vector<Line>* lines);
  int fail(long line, const std::string& what);
  int parse_record(std::vector<Line>& lines, LdifRecord* out);

  std::FILE* in_ = nullptr;
  std::string_view text_;
  size_t pos_ = 0;
  long line_number_ = 0;
  bool seen_record_ = false;
  bool allow_files_ = true;
  bool have_pending_ = false;
  std::string pending_;
  std::string error_;
  long error_line_ = 0;
};

// Decodes base64 text: whole groups of four characters of the standard
// alphabet, the last one padded with "=" as needed; no blanks. False for
// anything else.
bool base64_decode(std::string_view text, std::string* out);

// ASCII comparison that ignores case, as attribute types and keywords are
// compared.
bool equals_nocase(std::string_view a, std::string_view b);

}  // namespace almanac_tools

#endif  // ALMANAC_TOOLS_COMMON_LDIF_READER_H
