// The LDIF reader: gathers one record's lines (unfolding continuations and
// dropping comments), then reads them as a content or change record.
#include "common/ldif_reader.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "ldap.h"

namespace almanac_tools {
// Only ASCII letters are folded, on both sides.
bool equals_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {

// ';' allows options such as "cn;binary", and '.' and digits allow numeric OIDs as types.
bool is_type_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == ';' || c == '.' || c == '_';
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the file a "file://" URL names, whole. Other schemes are refused:
// an LDIF file must not make the tool fetch anything from elsewhere.
bool read_url(std::string_view url, bool allowed, std::string* out, std::string* why) {
  constexpr std::string_view kScheme = "file://";
  if (url.size() < kScheme.size() || !equals_nocase(url.substr(0, kScheme.size()), kScheme)) {
    *why = "only file:// URLs can be read, not \"" + std::string(url) + "\"";
    return false;
  }
  std::string_view rest = url.substr(kScheme.size());
  if (rest.substr(0, 9) == "localhost") rest.remove_prefix(9);
  if (rest.empty() || rest[0] != '/') {
    *why = "a file URL needs an absolute path: \"" + std::string(url) + "\"";
    return false;
  }
  std::string path;
  for (size_t i = 0; i < rest.size(); ++i) {
    // Percent escapes are decoded, so "%20" becomes a space. A '%' without two hex digits after it
    // is kept as it is.
    if (rest[i] == '%' && i + 2 < rest.size() && hex_digit(rest[i + 1]) >= 0 &&
        hex_digit(rest[i + 2]) >= 0) {
      path.push_back(static_cast<char>(hex_digit(rest[i + 1]) * 16 + hex_digit(rest[i + 2])));
      i += 2;
    } else {
      path.push_back(rest[i]);
    }
  }
  // A decoded NUL would cut c_str() short and open a different path.
  if (path.find('\0') != std::string::npos) {
    *why = "a file URL may not hold a NUL";
    return false;
  }
  // The URL is checked for syntax before this, so a malformed URL is reported even when files are
  // turned off.
  if (!allowed) {
    *why = "values from files are turned off: \"" + std::string(url) + "\"";
    return false;
  }
  // Only regular files: a device or a pipe could block or never end.
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    *why = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(info.st_mode)) {
    *why = path + " is not a regular file";
    return false;
  }
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *why = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  // The file is read whole, up to end of file, with no size limit applied here.
  out->clear();
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) {
    *why = "cannot read " + path;
    return false;
  }
  return true;
}

// One logical line split as "type: value", "type:: base64" or
// "type:< url", with the value decoded.
struct Spec {
  // The attribute type as written, up to the first colon.
  std::string type;
  // The decoded bytes: the plain text, the base64 decoding, or the contents of the file.
  std::string value;
};

}  // namespace

bool base64_decode(std::string_view text, std::string* out) {
  out->clear();
  // Whole groups of four only: a stray character, or a last group cut
  // short without its padding, would otherwise lose bits unnoticed.
  if (text.size() % 4 != 0) return false;
  // At most two trailing '=' are allowed. For example, "TQ===" has five characters and already
  // fails the length test above.
  size_t padding = 0;
  while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  if (padding > 2) return false;
  out->reserve(text.size() / 4 * 3);
  unsigned acc = 0;
  int bits = 0;
  for (char c : text.substr(0, text.size() - padding)) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '+') {
      v = 62;
    } else if (c == '/') {
      v = 63;
    } else {
      return false;  // outside the alphabet, padding in the middle included
    }
    // Fewer than 8 bits are ever pending before the next 6 arrive, so 16 bits hold everything
    // needed. The mask keeps acc from overflowing. For example, "TWE=" decodes T, W to 'M' with 4
    // bits left, then E to 'a' with 2 zero bits left, giving "Ma".
    acc = ((acc << 6) | static_cast<unsigned>(v)) & 0xFFFFu;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // The bits left over by a padded group must be zero: "QR==" is not a
  // spelling of "A".
  return (acc & ((1u << bits) - 1)) == 0;
}

bool LdifReader::physical_line(std::string* out) {
  out->clear();
  // Input comes either from the stream in_ or from the in-memory text_ read at pos_.
  if (in_ != nullptr) {
    char buf[4096];
    bool got = false;
    // A line longer than the buffer arrives in several fgets pieces, which are joined until the
    // newline. A last line without a newline is still returned.
    while (std::fgets(buf, sizeof buf, in_) != nullptr) {
      got = true;
      size_t n = std::strlen(buf);
      if (n > 0 && buf[n - 1] == '\n') {
        out->append(buf, n - 1);
        break;
      }
      out->append(buf, n);
    }
    // False only at end of file with nothing read, so an empty final line still counts.
    if (!got) return false;
  } else {
    if (pos_ >= text_.size()) return false;
    size_t end = text_.find('\n', pos_);
    if (end == std::string_view::npos) end = text_.size();
    out->assign(text_.data() + pos_, end - pos_);
    pos_ = end + 1;
  }
  if (!out->empty() && out->back() == '\r') out->pop_back();
  // Physical lines are counted here, so messages refer to lines of the input as written.
  ++line_number_;
  return true;
}

// Collects the logical lines of the next record. False at the end of input
// with no record.
bool LdifReader::gather_record(std::vector<Line>* lines) {
  lines->clear();
  std::string text;
  bool in_comment = false;
  for (;;) {
    // A line held in pending_ is taken before any new one is read.
    if (have_pending_) {
      text.swap(pending_);
      have_pending_ = false;
    } else if (!physical_line(&text)) {
      break;
    }
    // An empty line ends a comment and ends the record. Empty lines before a record are skipped.
    if (text.empty()) {
      in_comment = false;
      if (!lines->empty()) break;
      continue;
    }
    if (text[0] == ' ') {
      // A continuation: of a comment (dropped) or of the last line.
      if (in_comment) continue;
      if (lines->empty()) {
        // A continuation with nothing before it is kept as it is, so parse_record can report it
        // with its number.
        lines->push_back({line_number_, text});  // reported by the parser
        continue;
      }
      // Only the single leading space is dropped. For example, "description: ab" followed by " cd"
      // gives "description: abcd".
      lines->back().text.append(text, 1, std::string::npos);
      continue;
    }
    // Only '#' in the first column starts a comment, and its continuation lines are dropped with
    // it.
    if (text[0] == '#') {
      in_comment = true;
      continue;
    }
    in_comment = false;
    lines->push_back({line_number_, text});
  }
  return !lines->empty();
}

// Returns -1 so that callers can write "return fail(...)". The message keeps the line number.
int LdifReader::fail(long line, const std::string& what) {
  error_line_ = line;
  error_ = "line " + std::to_string(line) + ": " + what;
  return -1;
}

// Returns 1 with a record in *out, 0 at the end of input, or -1 with error_ set.
int LdifReader::next(LdifRecord* out) {
  std::vector<Line> lines;
  for (;;) {
    if (!gather_record(&lines)) return 0;
    if (!seen_record_) {
      seen_record_ = true;
      // "version: 1" may open the file, as its own record or the first
      // line of the first one.
      const std::string& first = lines.front().text;
      // The match is case-sensitive. Any version other than 1 stops reading.
      if (first.compare(0, 8, "version:") == 0) {
        std::string_view v(first);
        v.remove_prefix(8);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        if (v != "1")
          return fail(lines.front().number, "unsupported LDIF version \"" + std::string(v) + "\"");
        lines.erase(lines.begin());
        // "version: 1" alone in its own record is skipped, and the next record is read.
        if (lines.empty()) continue;
      }
    }
    *out = LdifRecord();
    return parse_record(lines, out);
  }
}

namespace {

// Splits a logical line into its type and decoded value.
bool split_spec(const std::string& text, bool files, Spec* spec, std::string* why) {
  // The type ends at the first colon. A ':' or '<' right after it marks base64 or a URL.
  size_t colon = text.find(':');
  if (colon == std::string::npos) {
    *why = "expected \"type: value\", found \"" + text.substr(0, 40) + "\"";
    return false;
  }
  spec->type.assign(text, 0, colon);
  if (spec->type.empty()) {
    *why = "a line starts with a colon; expected an attribute type";
    return false;
  }
  for (char c : spec->type) {
    if (!is_type_char(c)) {
      *why = "\"" + spec->type.substr(0, 40) + "\" is not an attribute type";
      return false;
    }
  }
  size_t i = colon + 1;
  char kind = ' ';  // plain; ':' for base64, '<' for a URL
  if (i < text.size() && (text[i] == ':' || text[i] == '<')) kind = text[i++];
  while (i < text.size() && text[i] == ' ') ++i;
  std::string_view rest(text.data() + i, text.size() - i);
  if (kind == ' ') {
    spec->value.assign(rest);
    return true;
  }
  if (kind == '<') {
    // The value becomes the whole contents of the named file. allow_files_ decides whether that is
    // permitted.
    return read_url(rest, files, &spec->value, why);
  }
  if (!base64_decode(rest, &spec->value)) {
    *why = "the value of \"" + spec->type + "\" is not valid base64";
    return false;
  }
  return true;
}

// Reads the value of a "control:" line: OID, optional criticality, optional
// value (": text", ":: base64" or ":< URL").
bool parse_control(const std::string& text, bool files, LdifControl* c, std::string* why) {
  size_t i = 0;
  while (i < text.size() && (text[i] == '.' || (text[i] >= '0' && text[i] <= '9'))) ++i;
  c->oid.assign(text, 0, i);
  // The OID may hold only digits and dots, and it may not start or end with a dot.
  if (c->oid.empty() || c->oid.front() == '.' || c->oid.back() == '.') {
    *why = "expected a control OID, found \"" + text.substr(0, 40) + "\"";
    return false;
  }
  while (i < text.size() && text[i] == ' ') ++i;
  // Criticality is optional. Without it, critical keeps its default.
  if (text.compare(i, 4, "true") == 0) {
    c->critical = true;
    i += 4;
  } else if (text.compare(i, 5, "false") == 0) {
    i += 5;
  }
  while (i < text.size() && text[i] == ' ') ++i;
  // With no value after the OID, has_value stays false.
  if (i == text.size()) return true;
  if (text[i] != ':') {
    *why = "expected \"true\", \"false\" or a value after the control OID";
    return false;
  }
  Spec spec;
  // Putting "control" in front lets split_spec read the ": text", ":: base64" and ":< URL" forms
  // exactly as for a line. For example, "1.2.3 true:: TWE=" gives OID 1.2.3, critical, with value
  // "Ma".
  if (!split_spec("control" + text.substr(i), files, &spec, why)) return false;
  c->has_value = true;
  c->value = std::move(spec.value);
  return true;
}

}  // namespace

int LdifReader::parse_record(std::vector<Line>& lines, LdifRecord* out) {
  std::string why;
  Spec spec;
  size_t k = 0;
  out->line = lines[0].number;
  // This catches the continuation line that gather_record kept at the start of a record.
  if (lines[0].text[0] == ' ')
    return fail(lines[0].number, "a continuation line with nothing before it");
  if (!split_spec(lines[0].text, allow_files_, &spec, &why)) return fail(lines[0].number, why);
  if (!equals_nocase(spec.type, "dn"))
    return fail(lines[0].number, "expected \"dn:\", found \"" + spec.type + ":\"");
  out->dn = std::move(spec.value);
  ++k;

  // Controls, then the change type.
  bool has_changetype = false;
  // Any number of control lines may follow the dn, then at most one changetype line. The first
  // other line ends this loop.
  for (; k < lines.size(); ++k) {
    if (!split_spec(lines[k].text, allow_files_, &spec, &why)) return fail(lines[k].number, why);
    if (equals_nocase(spec.type, "control")) {
      LdifControl c;
      if (!parse_control(spec.value, allow_files_, &c, &why)) return fail(lines[k].number, why);
      out->controls.push_back(std::move(c));
      continue;
    }
    if (equals_nocase(spec.type, "changetype")) {
      has_changetype = true;
      const std::string& t = spec.value;
      // The change type names are matched case-sensitively.
      if (t == "add") {
        out->change = LdifChange::kAdd;
      } else if (t == "delete") {
        out->change = LdifChange::kDelete;
      } else if (t == "modify") {
        out->change = LdifChange::kModify;
      } else if (t == "modrdn" || t == "moddn") {
        out->change = LdifChange::kModRdn;
      } else {
        return fail(lines[k].number,
                    "expected add, delete, modify, modrdn or moddn as the change type, found \"" +
                        t + "\"");
      }
      ++k;
    }
    break;
  }
  // The error points at the line after the controls, or at the last line when the record ends
  // there.
  if (!out->controls.empty() && !has_changetype) {
    return fail(k < lines.size() ? lines[k].number : lines.back().number,
                "expected \"changetype:\" after the controls");
  }

  switch (out->change) {
    case LdifChange::kNone:
    // A record without changetype is an entry to add. Its lines are all attributes, and each line
    // becomes its own pair, so repeated types stay repeated.
    case LdifChange::kAdd:
      for (; k < lines.size(); ++k) {
        if (!split_spec(lines[k].text, allow_files_, &spec, &why))
          return fail(lines[k].number, why);
        out->attrs.emplace_back(std::move(spec.type), std::move(spec.value));
      }
      if (out->attrs.empty())
        return fail(out->line, "the entry \"" + out->dn + "\" has no attributes");
      return 1;
    case LdifChange::kDelete:
      // A delete record takes no lines after its changetype.
      if (k < lines.size()) return fail(lines[k].number, "expected the end of a delete record");
      return 1;
    case LdifChange::kModRdn: {
      // The order is fixed: newrdn, then deleteoldrdn, then an optional newsuperior.
      if (k >= lines.size()) return fail(lines.back().number, "expected \"newrdn:\"");
      if (!split_spec(lines[k].text, allow_files_, &spec, &why)) return fail(lines[k].number, why);
      if (!equals_nocase(spec.type, "newrdn")) return fail(lines[k].number, "expected \"newrdn:\"");
      out->new_rdn = std::move(spec.value);
      ++k;
      if (k >= lines.size()) return fail(lines.back().number, "expected \"deleteoldrdn:\"");
      if (!split_spec(lines[k].text, allow_files_, &spec, &why)) return fail(lines[k].number, why);
      // Only the exact values "0" and "1" are accepted.
      if (!equals_nocase(spec.type, "deleteoldrdn") || (spec.value != "0" && spec.value != "1")) {
        return fail(lines[k].number, "expected \"deleteoldrdn: 0\" or \"deleteoldrdn: 1\"");
      }
      out->delete_old_rdn = spec.value == "1";
      ++k;
      if (k < lines.size()) {
        if (!split_spec(lines[k].text, allow_files_, &spec, &why))
          return fail(lines[k].number, why);
        if (!equals_nocase(spec.type, "newsuperior"))
          return fail(lines[k].number, "expected \"newsuperior:\"");
        out->has_new_superior = true;
        out->new_superior = std::move(spec.value);
        ++k;
      }
      if (k < lines.size()) return fail(lines[k].number, "expected the end of a modrdn record");
      return 1;
    }
    case LdifChange::kModify:
      while (k < lines.size()) {
        if (!split_spec(lines[k].text, allow_files_, &spec, &why))
          return fail(lines[k].number, why);
        LdifMod mod;
        // The operation names are case-sensitive. The value after "add:", "delete:" or "replace:"
        // is the attribute type being changed.
        if (spec.type == "add") {
          mod.op = LDAP_MOD_ADD;
        } else if (spec.type == "delete") {
          mod.op = LDAP_MOD_DELETE;
        } else if (spec.type == "replace") {
          mod.op = LDAP_MOD_REPLACE;
        } else {
          return fail(lines[k].number, "expected \"add:\", \"delete:\" or \"replace:\", found \"" +
                                           spec.type + ":\"");
        }
        mod.type = std::move(spec.value);
        if (mod.type.empty())
          return fail(lines[k].number, "expected an attribute type after \"" + spec.type + ":\"");
        ++k;
        // The last change may end with the record instead of "-".
        for (; k < lines.size(); ++k) {
          const std::string& t = lines[k].text;
          // A separator line is "-" followed by nothing but spaces.
          if (t[0] == '-' && t.find_first_not_of(' ', 1) == std::string::npos) {
            ++k;
            break;
          }
          if (!split_spec(t, allow_files_, &spec, &why)) return fail(lines[k].number, why);
          // Each value line must name the same type as its operation, compared without regard to
          // case, options included.
          if (!equals_nocase(spec.type, mod.type)) {
            return fail(lines[k].number, "expected a value of \"" + mod.type +
                                             "\" or \"-\", found \"" + spec.type + ":\"");
          }
          // A delete or replace with no value lines produces a modification with an empty value
          // list.
          mod.values.push_back(std::move(spec.value));
        }
        out->mods.push_back(std::move(mod));
      }
      return 1;
  }
  return 1;
}

}  // namespace almanac_tools
