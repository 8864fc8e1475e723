// Writing one attribute's values as text or HTML (ldap_vals2text,
// ldap_vals2html and every template item of an entry): the label line,
// then one line per value by syntax. In HTML every text taken from the
// entry or the caller is escaped, and a link is made from a "url" value
// only when its scheme cannot run code in the reader's browser.

#include "utilities/format_values.h"

#include <cstdio>
#include <cstring>

#include "core/ascii.h"
#include "core/error_state.h"
#include "core/memory.h"
#include "platform/local_time.h"

namespace almanac {
namespace {

// Shown in place of any value with a byte of 0x80 or above, whatever the syntax.
constexpr char kNonAscii[] = "(unable to display non-ASCII text value)";
constexpr char kBadTime[] = "badly formatted time";

bool is_ascii(const char* s) noexcept {
  for (; *s != '\0'; ++s) {
    if (static_cast<unsigned char>(*s) >= 0x80) return false;
  }
  return true;
}

// Steps by whole UTF-8 characters, so multi-byte blanks are skipped without splitting a character.
const char* skip_blanks(const char* p) noexcept {
  while (*p != '\0' && ldap_utf8isspace(p) != 0) p += ldap_utf8len(p);
  return p;
}

// Builds each output line in one reused piece and hands it to the write procedure. ok_ turns false
// once a line could not be composed in full, and write_values then stops before the next value.
// The write procedure's answers do not change ok_.
class ValueWriter {
 public:
  ValueWriter(const FormatOutput& out, const char* label, int width) noexcept
      : out_(out), piece_(out.buffer), label_(label != nullptr ? label : ""), width_(width) {}

  bool ok() const noexcept { return ok_; }

  // In text the label and its blanks fill width_ columns, so values indented by width_ start just
  // after: label "cn" with width 15 gives " cn:" (4 shown) and 11 blanks. A label of width_ - 2
  // characters or more gets no blanks.
  void label_line() noexcept {
    piece_.clear();
    if (out_.html()) {
      piece_.append("<DT><B>");
      piece_.append_html(label_);
      piece_.append("</B>");
    } else {
      piece_.append(" ");
      piece_.append(label_);
      piece_.append(":");
      // Padded in characters, not bytes, so that UTF-8 labels line up.
      long shown = static_cast<long>(ldap_utf8characters(label_)) + 2;
      piece_.append_blanks(width_ - shown);
      piece_.append(out_.eol);
    }
    flush();
  }

  // HTML lines are escaped and not indented; text lines are indented by width_ and written as they
  // are.
  void common_line(const char* text, size_t n) noexcept {
    piece_.clear();
    if (out_.html()) {
      piece_.append("<DD>");
      piece_.append_html(text, n);
      piece_.append("<BR>");
    } else {
      piece_.append_blanks(width_);
      piece_.append(text, n);
    }
    piece_.append(out_.eol);
    flush();
  }
  void common_line(const char* text) noexcept { common_line(text, std::strlen(text)); }

  // Each "$" ends a line; blanks after it are dropped.
  void multi_line(const char* value) noexcept {
    const char* p = value;
    // Each text before a "$" is its own line: "a $  b$c" gives "a ", "b" and "c". A trailing "$"
    // gives an empty last line.
    for (const char* dollar = std::strchr(p, '$'); dollar != nullptr;
         dollar = std::strchr(p, '$')) {
      common_line(p, static_cast<size_t>(dollar - p));
      p = skip_blanks(dollar + 1);
    }
    common_line(p);
  }

  void dn_line(const char* value) noexcept {
    piece_.clear();
    // A DN that cannot be split into RDNs writes nothing and does not mark the writer failed.
    if (compose_dn_line(out_, &piece_, value, width_, out_.eol)) flush();
  }

  void labeled_url(const char* value, bool ascii) noexcept {
    const char* url = value;
    size_t url_len = std::strlen(value);
    const char* text = "URL";
    size_t text_len = 3;
    const char* dollar = ascii ? std::strchr(value, '$') : nullptr;
    const char* space = ascii ? std::strchr(value, ' ') : nullptr;
    if (dollar != nullptr) {
      text = value;
      text_len = static_cast<size_t>(dollar - value);
      url = skip_blanks(dollar + 1);
      url_len = std::strlen(url);
    } else if (space != nullptr) {
      url_len = static_cast<size_t>(space - value);
      text = skip_blanks(space + 1);
      text_len = std::strlen(text);
    }
    piece_.clear();
    if (out_.html()) {
      // The URL is copied to check its scheme on its own.
      char* link = duplicate_bytes(url, url_len);
      if (link == nullptr) {
        // Without the copy the line is dropped, and write_values ends with LDAP_NO_MEMORY.
        ok_ = false;
        return;
      }
      if (is_safe_link(link)) {
        piece_.append("<DD><A HREF=\"");
        piece_.append_html(url, url_len);
        piece_.append("\">");
        piece_.append_html(text, text_len);
        piece_.append("</A><BR>");
      } else {
        // Not a link: both parts are shown as text.
        piece_.append("<DD>");
        piece_.append_html(text, text_len);
        piece_.append(" (");
        piece_.append_html(url, url_len);
        piece_.append(")<BR>");
      }
      mem_free(link);
      piece_.append(out_.eol);
    } else {
      // In text the link text is one line at the value indent and the URL is on the next, two
      // columns further in.
      piece_.append_blanks(width_);
      piece_.append(text, text_len);
      piece_.append(out_.eol);
      piece_.append_blanks(width_ + 2);
      piece_.append(url, url_len);
      piece_.append(out_.eol);
    }
    flush();
  }

  void mail(const char* value) noexcept {
    if (!out_.html()) {
      common_line(value);
      return;
    }
    piece_.clear();
    // The address in the link is percent-escaped, so "@" and "." stay but a blank becomes %20; the
    // shown address is HTML-escaped.
    piece_.append("<DD><A HREF=\"mailto:");
    piece_.append_url_escaped(value);
    piece_.append("\">");
    piece_.append_html(value);
    piece_.append("</A><BR>");
    piece_.append(out_.eol);
    flush();
  }

  void unknown(uint32_t syntax) noexcept {
    char text[48];
    std::snprintf(text, sizeof text, " Can't display item type %ld",
                  static_cast<long>(static_cast<int32_t>(syntax)));
    piece_.clear();
    piece_.append(text);
    piece_.append(out_.eol);
    flush();
  }

 private:
  // A piece that lost bytes when it failed to grow is never written, so no partial line reaches
  // the output.
  void flush() noexcept {
    if (!piece_.ok()) {
      ok_ = false;
      return;
    }
    (void)piece_.write(out_.proc, out_.parm);  // its answer is not examined here
  }

  const FormatOutput& out_;
  Piece piece_;
  const char* label_;
  int width_;
  bool ok_ = true;
};

// Reads n decimal digits.
int digits(const char* p, int n) noexcept {
  // No digit check here; time_text checks every digit before calling it.
  int v = 0;
  for (int i = 0; i < n; ++i) v = v * 10 + (p[i] - '0');
  return v;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, int m, int d) noexcept {
  // Counts years from March so the leap day falls last, with eras of 400 years holding 146097
  // days. For 1970-01-01: y 1969, era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 -
  // 719468 = 0.
  y -= m <= 2 ? 1 : 0;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

bool is_safe_link(const char* url) noexcept {
  static const char* const kSchemes[] = {"http", "https", "ftp", "mailto", "ldap", "ldaps"};
  const char* colon = std::strchr(url, ':');
  if (colon == nullptr) return false;
  size_t n = static_cast<size_t>(colon - url);
  for (const char* scheme : kSchemes) {
    if (std::strlen(scheme) != n) continue;
    bool same = true;
    for (size_t i = 0; i < n && same; ++i) {
      same = ascii_lower(url[i]) == scheme[i];
    }
    if (same) return true;
  }
  return false;
}

void time_text(const char* value, bool date_only, char* out, size_t size) noexcept {
  // Written first, so every return before the end leaves this text.
  std::snprintf(out, size, "%s", kBadTime);
  size_t len = std::strlen(value);
  // A 13-byte value is 12 digits with a two-digit year, then a mark. One of 15 bytes or more is
  // cut to 14 digits and a mark. A 14-byte value is read as 13.
  if (len < 13) return;
  if (len >= 16) len = 15;
  if (len == 14) len = 13;
  size_t ndigits = len - 1;
  for (size_t i = 0; i < ndigits; ++i) {
    if (value[i] < '0' || value[i] > '9') return;
  }
  const char* p = value;
  int year;
  if (ndigits == 14) {
    year = digits(p, 4);
    p += 4;
  } else {
    year = digits(p, 2);
    // "05" gives 2005, "99" gives 1999.
    year += year < 70 ? 2000 : 1900;
    p += 2;
  }
  int month = digits(p, 2), day = digits(p + 2, 2), hour = digits(p + 4, 2);
  int minute = digits(p + 6, 2), second = digits(p + 8, 2);
  // The byte after the digits: "Z" adds nothing; any other byte is appended after the time text.
  char mark = value[ndigits];
  if (second > 59 || minute > 59 || hour > 24 || day < 1 || day > 31 || month < 1 || month > 12)
    return;
  // Seconds since 1970-01-01 00:00 with the fields read as UTC: 19991231235959Z gives 946684799.
  int64_t seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  char text[32];
  if (!platform::local_time_text(seconds, text, sizeof text)) return;
  size_t n = std::strlen(text);
  // A trailing newline from the time text is dropped so the line ends only with eol.
  if (n > 0 && text[n - 1] == '\n') text[--n] = '\0';
  // "Www Mmm dd hh:mm:ss yyyy": the date form drops "hh:mm:ss ".
  if (date_only && n > 20) std::memmove(text + 11, text + 20, n - 20 + 1);
  if (mark == 'Z') {
    std::snprintf(out, size, "%s", text);
  } else {
    std::snprintf(out, size, "%s%c", text, mark);
  }
}

// rdn_count 0 shows every RDN, otherwise only that many from the left: with 2, "cn=A,o=B,c=C"
// shows "A, B", the attribute types dropped.
bool compose_dn_line(const FormatOutput& out, Piece* piece, const char* dn, long indent,
                     const char* eol) noexcept {
  char** rdns = ldap_explode_dn(dn, 1);
  if (rdns == nullptr) return false;
  if (out.html()) {
    piece->append("<DD><A HREF=\"");
    piece->append_html(out.url_prefix);
    // The link always carries the whole DN, even when the shown text is cut to rdn_count RDNs.
    piece->append_url_escaped(dn);
    piece->append("\">");
  } else {
    piece->append_blanks(indent);
  }
  for (int i = 0; rdns[i] != nullptr && (out.rdn_count == 0 || i < out.rdn_count); ++i) {
    if (i > 0) piece->append(", ");
    if (out.html()) {
      piece->append_html(rdns[i]);
    } else {
      piece->append(rdns[i]);
    }
  }
  ldap_value_free(rdns);
  if (out.html()) piece->append("</A><BR>");
  piece->append(eol);
  return true;
}

int write_values(const FormatOutput& out, char** vals, const char* label, int label_width,
                 uint32_t syntax) noexcept {
  // A null array, or a syntax outside the text and boolean classes, writes nothing and succeeds.
  if (vals == nullptr) return LDAP_SUCCESS;
  uint32_t cls = syntax & kSyntaxClassMask;
  if (cls != kSyntaxClassText && cls != kSyntaxClassBoolean) return LDAP_SUCCESS;
  if (label_width <= 0) label_width = kDefaultLabelWidth;
  ValueWriter w(out, label, label_width);
  w.label_line();
  for (int i = 0; vals[i] != nullptr && w.ok(); ++i) {
    // Each value is checked alone; a non-ASCII value is replaced by the notice, not skipped.
    bool ascii = is_ascii(vals[i]);
    const char* value = ascii ? vals[i] : kNonAscii;
    // Matches the whole syntax id; an id of an accepted class that is not listed writes the "Can't
    // display" line for each value.
    switch (syntax) {
      case kSyntaxCis:
        w.common_line(value);
        break;
      case kSyntaxMls:
        // In text each further multi-line value gets its own label line; HTML shows the label
        // once.
        if (i > 0 && !out.html()) w.label_line();
        w.multi_line(value);
        break;
      case kSyntaxDn:
        w.dn_line(value);
        break;
      case kSyntaxTime:
      case kSyntaxDate: {
        char text[64];
        time_text(value, syntax == kSyntaxDate, text, sizeof text);
        w.common_line(text);
        break;
      }
      case kSyntaxUrl:
        w.labeled_url(value, ascii);
        break;
      case kSyntaxMail:
        w.mail(value);
        break;
      case kSyntaxBool:
        // Any value not starting with T or t shows as FALSE, an empty one included.
        w.common_line(value[0] == 'T' || value[0] == 't' ? "TRUE" : "FALSE");
        break;
      default:
        w.unknown(syntax);
        break;
    }
  }
  return w.ok() ? LDAP_SUCCESS : record_error(out.ld, LDAP_NO_MEMORY);
}

}  // namespace almanac

using namespace almanac;

namespace {

int vals2any(LDAP* ld, char* buf, char** vals, const char* label, int labelwidth,
             unsigned long syntaxid, LDAP_WRITE_CALLBACK* writeproc, void* writeparm,
             const char* eol, int rdncount, const char* urlprefix) noexcept {
  // The argument checks come first; null values or a class that writes nothing return before any
  // buffer is allocated.
  if (ld == nullptr || writeproc == nullptr) return LDAP_PARAM_ERROR;
  uint32_t syntax = static_cast<uint32_t>(syntaxid);
  uint32_t cls = syntax & kSyntaxClassMask;
  if (vals == nullptr || (cls != kSyntaxClassText && cls != kSyntaxClassBoolean))
    return LDAP_SUCCESS;
  WorkBuffer work(buf);
  if (work.get() == nullptr) return record_error(ld, LDAP_NO_MEMORY);
  // A null eol becomes an empty string, so lines are written without a terminator.
  FormatOutput out{ld,       work.get(), writeproc, writeparm, eol != nullptr ? eol : "",
                   rdncount, urlprefix};
  return write_values(out, vals, label, labelwidth, syntax);
}

}  // namespace

extern "C" int LDAP_CALL ldap_vals2text(LDAP* ld, char* buf, char** vals, char* label,
                                        int labelwidth, unsigned long syntaxid,
                                        LDAP_WRITE_CALLBACK* writeproc, void* writeparm, char* eol,
                                        int rdncount) {
  return vals2any(ld, buf, vals, label, labelwidth, syntaxid, writeproc, writeparm, eol, rdncount,
                  nullptr);
}

extern "C" int LDAP_CALL ldap_vals2html(LDAP* ld, char* buf, char** vals, char* label,
                                        int labelwidth, unsigned long syntaxid,
                                        LDAP_WRITE_CALLBACK* writeproc, void* writeparm, char* eol,
                                        int rdncount, char* urlprefix) {
  return vals2any(ld, buf, vals, label, labelwidth, syntaxid, writeproc, writeparm, eol, rdncount,
                  urlprefix != nullptr ? urlprefix : "ldap:///");
}
