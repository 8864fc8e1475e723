// Writing search results as JSON Lines (one JSON object per line) for
// almanac-search -o format=json. Every string is written as a JSON string
// when its bytes are valid UTF-8, and otherwise as {"base64":"..."}; the
// values of binary attributes are always written that way, so that a
// reader never has to guess. Header-only; it uses nothing of the library.
#ifndef ALMANAC_TOOLS_JSON_WRITER_H
#define ALMANAC_TOOLS_JSON_WRITER_H

#include <cstddef>
#include <cstring>
#include <string>

#include "ldif_writer.h"

namespace almanac_tools {

// True when the bytes are well-formed UTF-8: shortest forms only, no
// surrogates, nothing above U+10FFFF.
inline bool utf8_valid(const char* bytes, size_t len) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes);
  size_t i = 0;
  while (i < len) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t extra;
    unsigned long cp;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (len - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

// Appends a JSON string of valid UTF-8 bytes: quotes, backslashes and
// control characters escaped, everything else as it is.
inline void json_append_string(std::string* out, const char* bytes, size_t len) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  for (size_t i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out->append("\\u00");
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 15]);
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
  }
  out->push_back('"');
}

// Appends bytes as a JSON string, or as {"base64":"..."} when they are not
// valid UTF-8 or binary is set.
inline void json_append_text(std::string* out, const char* bytes, size_t len, bool binary = false) {
  if (!binary && utf8_valid(bytes, len)) {
    json_append_string(out, bytes, len);
    return;
  }
  out->append("{\"base64\":\"");
  out->append(base64_encode(bytes, len));
  out->append("\"}");
}

inline void json_append_text(std::string* out, const char* text) {
  json_append_text(out, text != nullptr ? text : "", text != nullptr ? std::strlen(text) : 0);
}

// n bytes of a and b alike, ASCII letters compared without case.
inline bool same_nocase(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// True for an attribute whose values are binary by their syntax (photos,
// sounds, certificates and the like) or that carries the ";binary"
// option. Compared without regard to case.
inline bool json_binary_attribute(const char* attr) {
  static const char* const kBinary[] = {
      "jpegPhoto",
      "photo",
      "audio",
      "userCertificate",
      "cACertificate",
      "authorityRevocationList",
      "certificateRevocationList",
      "crossCertificatePair",
      "deltaRevocationList",
      "userSMIMECertificate",
      "userPKCS12",
      "supportedAlgorithms",
      "thumbnailPhoto",
      "thumbnailLogo",
      "objectGUID",
      "objectSid",
  };
  const char* semicolon = std::strchr(attr, ';');
  size_t base = semicolon != nullptr ? static_cast<size_t>(semicolon - attr) : std::strlen(attr);
  for (const char* option = semicolon; option != nullptr; option = std::strchr(option + 1, ';')) {
    const char* end = std::strchr(option + 1, ';');
    size_t n = end != nullptr ? static_cast<size_t>(end - option - 1) : std::strlen(option + 1);
    if (n == 6 && same_nocase(option + 1, "binary", 6)) return true;
  }
  for (const char* name : kBinary) {
    if (std::strlen(name) == base && same_nocase(attr, name, base)) return true;
  }
  return false;
}

}  // namespace almanac_tools

#endif  // ALMANAC_TOOLS_JSON_WRITER_H
