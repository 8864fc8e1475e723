// Writing entries as LDIF (RFC 2849) for the command-line tools: values
// that are not safe as plain text are written in base64, and lines longer
// than 76 columns are folded. Header-only; it uses nothing of the library.
#ifndef ALMANAC_TOOLS_LDIF_WRITER_H
#define ALMANAC_TOOLS_LDIF_WRITER_H

#include <cstddef>
#include <cstdio>
#include <string>

namespace almanac_tools {

// Lines are folded after this many columns; continuation lines begin with
// one space and carry one column less of content.
inline constexpr size_t kLdifLineWidth = 76;

// True when a value must be written in base64: it starts with a space, a
// colon or a less-than sign, ends with a space, or holds a NUL, a carriage
// return, a line feed or any byte above 127.
inline bool ldif_needs_base64(const char* bytes, size_t len) {
  if (len == 0) return false;
  unsigned char first = static_cast<unsigned char>(bytes[0]);
  if (first == ' ' || first == ':' || first == '<') return true;
  if (bytes[len - 1] == ' ') return true;
  for (size_t i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == 0 || c == '\r' || c == '\n' || c > 127) return true;
  }
  return false;
}

inline std::string base64_encode(const char* bytes, size_t len) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((len + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < len; i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (i < len) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < len) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < len ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Appends one logical line to out, folded at line_width columns (0: not
// folded).
inline void ldif_append_folded(std::string* out, const std::string& line,
                               size_t line_width = kLdifLineWidth) {
  size_t pos = 0;
  size_t width = line_width;
  while (line_width > 1 && line.size() - pos > width) {
    out->append(line, pos, width);
    out->append("\n ");
    pos += width;
    width = line_width - 1;
  }
  out->append(line, pos, std::string::npos);
  out->push_back('\n');
}

// The line "name: value", or "name:: base64" when the value needs it.
inline void ldif_append_value(std::string* out, const char* name, const char* bytes, size_t len,
                              size_t line_width = kLdifLineWidth) {
  std::string line(name);
  if (len == 0) {
    line += ":";
  } else if (ldif_needs_base64(bytes, len)) {
    line += ":: ";
    line += base64_encode(bytes, len);
  } else {
    line += ": ";
    line.append(bytes, len);
  }
  ldif_append_folded(out, line, line_width);
}

}  // namespace almanac_tools

#endif  // ALMANAC_TOOLS_LDIF_WRITER_H
