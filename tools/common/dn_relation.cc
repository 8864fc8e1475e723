// Loose DN forms for ordering dependent requests.
#include "common/dn_relation.h"

namespace almanac_tools {

std::string loose_dn(std::string_view dn) {
  std::string out;
  out.reserve(dn.size());
  for (size_t i = 0; i < dn.size(); ++i) {
    char c = dn[i];
    if (c == '\\' && i + 1 < dn.size()) {
      out.push_back(c);
      c = dn[++i];
    } else if (c == ' ') {
      // Spaces next to a separator carry no meaning.
      bool after = !out.empty() && (out.back() == ',' || out.back() == '=' || out.back() == '+');
      size_t j = i;
      while (j < dn.size() && dn[j] == ' ') ++j;
      bool before = j == dn.size() || dn[j] == ',' || dn[j] == '=' || dn[j] == '+';
      if (after || before || out.empty()) {
        i = j - 1;
        continue;
      }
    }
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.push_back(c);
  }
  return out;
}

namespace {

// True when inner ends with "," + outer (or outer is the empty root).
bool lies_under(std::string_view inner, std::string_view outer) {
  if (outer.empty()) return true;
  if (inner.size() <= outer.size()) return false;
  if (inner.substr(inner.size() - outer.size()) != outer) return false;
  size_t comma = inner.size() - outer.size() - 1;
  if (inner[comma] != ',') return false;
  // An escaped comma is part of a value, not a separator.
  size_t backslashes = 0;
  while (comma > backslashes && inner[comma - 1 - backslashes] == '\\') ++backslashes;
  return backslashes % 2 == 0;
}

}  // namespace

bool dns_related(std::string_view a, std::string_view b) {
  return a == b || lies_under(a, b) || lies_under(b, a);
}

}  // namespace almanac_tools
