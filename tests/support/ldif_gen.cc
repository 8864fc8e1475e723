// Deterministic generated directory data and a small LDIF reader.
//
// Each person is drawn from its own pseudo-random stream (seeded from the
// set's seed and the person's index), so entries can be recomputed one by
// one and a change to one attribute does not shift every later entry.

#include "support/ldif_gen.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace almanac_test {

namespace {

// SplitMix64: small, fast and the same on every platform, unlike the
// standard library's distributions.
class Rng {
 public:
  // The state is a plain counter advanced by a fixed step on each next(), so equal seeds give
  // equal sequences on any platform.
  explicit Rng(std::uint64_t seed) : s_(seed) {}
  std::uint64_t next() {
    // The sum is then mixed by the shifts and multiplies, so neighbouring counter values yield
    // unrelated outputs.
    std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // n must be non-zero: the modulo by zero is undefined.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  // Taking the array by reference makes N its length at compile time, and each pick consumes
  // exactly one next().
  template <std::size_t N>
  const char* pick(const char* const (&list)[N]) { return list[below(N)]; }

 private:
  std::uint64_t s_;
};

// A pick depends on the list's length through below(N), so adding or removing a name changes which
// names the generated people get.
const char* const kGiven[] = {"Ada", "Alan", "Barbara", "Brian", "Claude", "Dennis", "Donald",
                              "Edsger", "Frances", "Grace", "Hedy", "John", "Ken", "Leslie",
                              "Margaret", "Niklaus", "Radia", "Robin", "Sophie", "Tim",
                              "José", "Zoë", "Åsa", "Björn", "Chloé"};
const char* const kSurname[] = {"Lovelace", "Turing", "Liskov", "Kernighan", "Shannon",
                                "Ritchie", "Knuth", "Dijkstra", "Allen", "Hopper", "Lamarr",
                                "McCarthy", "Thompson", "Lamport", "Hamilton", "Wirth",
                                "Perlman", "Milner", "Wilson", "Berners-Lee", "Müller",
                                "O'Brien", "Nuñez", "Søndergaard"};
const char* const kTitle[] = {"Engineer", "Senior Engineer", "Architect", "Manager",
                              "Director", "Analyst", "Technician", "Administrator"};
const char* const kDept[] = {"Research", "Operations", "Sales", "Support", "Finance", "Legal"};
const char* const kCity[] = {"Cambridge", "Zürich", "Lyon", "Oslo", "Porto", "Kraków",
                             "Edinburgh", "Dublin"};
const char* const kState[] = {"CA", "NY", "TX", "WA", "MA", "IL"};
const char* const kStreet[] = {"Main Street", "High Street", "Station Road", "Mill Lane",
                               "Church Road", "Park Avenue"};
const char* const kType[] = {"Employee", "Contractor", "Intern"};

// With suffix "dc=example,dc=com", dc is "dc=example" and value is "example". Without a comma,
// find gives npos and the whole suffix is used; without '=', npos + 1 wraps to 0 and value is the
// whole string.
void append_base_entries(const PeopleSet& set, std::string* out) {
  if (set.with_suffix_entry) {
    // The first RDN value doubles as the dc and the organisation name.
    std::string dc = set.suffix.substr(0, set.suffix.find(','));
    std::string value = dc.substr(dc.find('=') + 1);
    *out += "dn: " + set.suffix + "\nobjectClass: top\nobjectClass: dcObject\n"
            "objectClass: organization\n" + ldif_line("dc", value) + ldif_line("o", value) + "\n";
  }
  // The three units come before any person or group, so the file lists each parent ahead of the
  // entries under it.
  for (const char* ou : {"people", "groups", "devices"}) {
    *out += std::string("dn: ou=") + ou + "," + set.suffix +
            "\nobjectClass: top\nobjectClass: organizationalUnit\nou: " + ou + "\n\n";
  }
}

// The first character of a UTF-8 string, with all of its bytes.
std::string first_char(const std::string& s) {
  // UTF-8 continuation bytes have the top bits 10, so the loop stops at the next lead byte: "Åsa"
  // (C3 85 73) gives the two bytes of "Å". An empty string gives an empty result.
  std::size_t n = 1;
  while (n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) ++n;
  return s.substr(0, n);
}

void append_person(const PeopleSet& set, long i, std::string* out) {
  // Mixing the seed and the index gives each person a separate stream, so person i can be
  // regenerated alone. With seed 1 and i 0 the start state is 0x100000001B3 + 1.
  Rng rng(set.seed * 0x100000001B3ull + static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ull + 1);
  std::string uid = person_uid(i);
  // The order of the draws below fixes every value: moving or adding a draw changes the later
  // values of every person, while the uid, mail and employeeNumber stay fixed because they come
  // only from i.
  std::string given = rng.pick(kGiven);
  std::string sn = rng.pick(kSurname);
  char buf[64];

  *out += "dn: " + person_dn(set, i) + "\n";
  *out += "objectClass: top\nobjectClass: person\nobjectClass: organizationalPerson\n"
          "objectClass: inetOrgPerson\n";
  *out += "uid: " + uid + "\n";
  *out += ldif_line("cn", given + " " + sn);
  *out += ldif_line("cn", first_char(given) + ". " + sn + " " + std::to_string(i));
  *out += ldif_line("sn", sn);
  *out += ldif_line("givenName", given);
  *out += ldif_line("displayName", given + " " + sn + " (" + uid + ")");
  *out += ldif_line("initials", first_char(given) + first_char(sn));
  *out += "mail: " + uid + "@example.com\n";
  // About one person in three gets a second mail value.
  if (rng.below(3) == 0) *out += "mail: " + uid + "@mail.example.com\n";
  // One to three telephoneNumber values, each from two further draws.
  long phones = 1 + static_cast<long>(rng.below(3));
  for (long p = 0; p < phones; ++p) {
    // Zero padding keeps the width fixed: draws of 7 and 42 give "+1 555 007 0042".
    std::snprintf(buf, sizeof buf, "+1 555 %03u %04u", static_cast<unsigned>(rng.below(1000)),
                  static_cast<unsigned>(rng.below(10000)));
    *out += std::string("telephoneNumber: ") + buf + "\n";
  }
  std::snprintf(buf, sizeof buf, "+1 555 %07u", static_cast<unsigned>(rng.below(10000000)));
  *out += std::string("mobile: ") + buf + "\n";
  *out += ldif_line("title", rng.pick(kTitle));
  *out += ldif_line("departmentNumber", rng.pick(kDept));
  *out += "employeeNumber: " + std::to_string(100000 + i) + "\n";
  *out += ldif_line("employeeType", rng.pick(kType));
  *out += ldif_line("l", rng.pick(kCity));
  *out += ldif_line("st", rng.pick(kState));
  // Zero padded to five digits, so a draw of 123 gives "00123".
  std::snprintf(buf, sizeof buf, "%05u", static_cast<unsigned>(rng.below(100000)));
  *out += std::string("postalCode: ") + buf + "\n";
  *out += ldif_line("street", std::to_string(1 + rng.below(300)) + " " + rng.pick(kStreet));
  *out += "roomNumber: " + std::to_string(rng.below(900) + 100) + "\n";
  *out += ldif_line("description", "Generated person " + std::to_string(i) + " of seed " +
                                       std::to_string(set.seed));
  *out += ldif_line("userPassword", person_password(i));
  // The short circuit takes no draw when photo_percent is 0; with 10, a draw of 0 to 9 out of 100
  // gives a photo, about one person in ten.
  if (set.photo_percent > 0 && static_cast<int>(rng.below(100)) < set.photo_percent) {
    std::string photo(set.photo_bytes, '\0');
    // A JPEG start-of-image marker, then noise: binary, NULs included.
    const unsigned char magic[] = {0xFF, 0xD8, 0xFF, 0xE0};
    for (std::size_t k = 0; k < photo.size(); ++k) {
      // The first four bytes are the marker and each later byte takes its own next(). The NULs and
      // high bytes make ldif_line write the value in base64.
      photo[k] = static_cast<char>(k < sizeof magic ? magic[k] : rng.next() & 0xFF);
    }
    *out += ldif_line("jpegPhoto", photo);
  }
  *out += "\n";
}

void append_group(const PeopleSet& set, std::string* out) {
  *out += "dn: " + group_dn(set) + "\nobjectClass: top\nobjectClass: groupOfNames\ncn: staff\n"
          "description: The first generated people\n";
  // With count 1000 and group_members 100 the group lists user000000 to user000099; with count 0
  // it lists the people unit instead.
  long members = std::min(set.group_members, set.count);
  // groupOfNames needs at least one member; an empty set names the unit.
  if (members <= 0) *out += "member: " + people_dn(set) + "\n";
  for (long i = 0; i < members; ++i) *out += "member: " + person_dn(set, i) + "\n";
  *out += "\n";
}

// These are the LDIF SAFE-STRING rules: a leading space, colon or '<', a trailing space, or any
// NUL, CR, LF or non-ASCII byte sends the value to base64, so a name like "José" is
// base64-encoded. An empty value stays plain.
bool is_safe_string(std::string_view v) {
  if (v.empty()) return true;
  unsigned char first = static_cast<unsigned char>(v[0]);
  if (first == ' ' || first == ':' || first == '<') return false;
  if (v.back() == ' ') return false;
  for (unsigned char c : v) {
    if (c == 0 || c == '\n' || c == '\r' || c >= 0x80) return false;
  }
  return true;
}

// Folds one logical line at 76 columns with a single leading space on each
// continuation line.
void append_folded(std::string_view line, std::string* out) {
  // The first physical line holds 76 bytes and each continuation a space plus 75, so every output
  // line is at most 76 bytes: a 200-byte line becomes 76, 1 + 75 and 1 + 49.
  const std::size_t kWidth = 76;
  std::size_t pos = 0;
  bool first = true;
  // The first pass runs even for an empty line, so the result always ends with one newline.
  while (pos < line.size() || first) {
    std::size_t room = first ? kWidth : kWidth - 1;
    if (!first) *out += ' ';
    *out += line.substr(pos, room);
    *out += '\n';
    pos += room;
    first = false;
  }
}

// The cast to unsigned char keeps tolower defined for bytes above 0x7F, which are returned
// unchanged.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// i = 42 gives "user000042"; from 1000000 on the number simply grows wider than six digits.
std::string person_uid(long i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "user%06ld", i);
  return buf;
}

std::string person_dn(const PeopleSet& set, long i) { return "uid=" + person_uid(i) + "," + people_dn(set); }
std::string person_password(long i) { return "pw-" + person_uid(i); }
std::string people_dn(const PeopleSet& set) { return "ou=people," + set.suffix; }
std::string group_dn(const PeopleSet& set) { return "cn=staff,ou=groups," + set.suffix; }

// Four is the three units plus the staff group.
long total_entries(const PeopleSet& set) { return set.count + 4 + (set.with_suffix_entry ? 1 : 0); }

bool write_people_ldif(const PeopleSet& set, std::FILE* out) {
  std::string buf;
  // The buffer is written out whenever it passes 1 MiB, so memory stays bounded however large
  // count is.
  buf.reserve(1 << 20);
  append_base_entries(set, &buf);
  for (long i = 0; i < set.count; ++i) {
    append_person(set, i, &buf);
    if (buf.size() > (1u << 20)) {
      if (std::fwrite(buf.data(), 1, buf.size(), out) != buf.size()) return false;
      buf.clear();
    }
  }
  // The group goes after every person, in the last write.
  append_group(set, &buf);
  return std::fwrite(buf.data(), 1, buf.size(), out) == buf.size();
}

bool write_people_ldif(const PeopleSet& set, const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = write_people_ldif(set, f);
  // fclose runs even when writing failed, and a failing close, which can mean unflushed data was
  // lost, also makes the result false.
  return std::fclose(f) == 0 && ok;
}

std::string people_ldif(const PeopleSet& set) {
  std::string out;
  append_base_entries(set, &out);
  for (long i = 0; i < set.count; ++i) append_person(set, i, &out);
  append_group(set, &out);
  return out;
}

std::string ldif_line(std::string_view type, std::string_view value) {
  std::string line(type);
  if (is_safe_string(value)) {
    line += ": ";
    line += value;
  } else {
    line += ":: ";
    line += base64_encode(value);
  }
  std::string out;
  append_folded(line, &out);
  return out;
}

// Each full group of three bytes becomes four characters; a remainder is padded with '=': "Ma"
// gives "TWE=" and "M" gives "TQ==".
std::string base64_encode(std::string_view data) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Writing the bound as i + 2 < size avoids unsigned wrap-around for inputs shorter than three
  // bytes.
  for (; i + 2 < data.size(); i += 3) {
    std::uint32_t v = (static_cast<unsigned char>(data[i]) << 16) |
                      (static_cast<unsigned char>(data[i + 1]) << 8) |
                      static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest > 0) {
    std::uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Each character adds six bits to acc and a byte is emitted once eight are available; leftover
// bits at the end are dropped. Decoding "TWE=": T and W give 12 bits and emit 'M', and E brings 10
// bits and emits 'a', leaving two zero bits.
bool base64_decode(std::string_view text, std::string* out) {
  out->clear();
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t pad = 0;
  for (char ch : text) {
    int v;
    if (ch >= 'A' && ch <= 'Z') v = ch - 'A';
    else if (ch >= 'a' && ch <= 'z') v = ch - 'a' + 26;
    else if (ch >= '0' && ch <= '9') v = ch - '0' + 52;
    else if (ch == '+') v = 62;
    else if (ch == '/') v = 63;
    else if (ch == '=') { ++pad; continue; }
    else if (ch == ' ' || ch == '\n' || ch == '\r' || ch == '\t') continue;
    else return false;
    // Whitespace is skipped and any other character fails, as does data after an '=' or more than
    // two of them.
    if (pad) return false;  // data after padding
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return pad <= 2;
}

bool parse_ldif(std::string_view text, std::vector<LdifEntry>* out, std::string* error) {
  auto fail = [&](std::size_t line_no, const std::string& why) {
    if (error) *error = "LDIF line " + std::to_string(line_no) + ": " + why;
    return false;
  };
  // Unfold first: a line starting with one space continues the previous one.
  std::vector<std::pair<std::size_t, std::string>> lines;
  std::size_t pos = 0, line_no = 0;
  // The loop runs up to and including text.size(), so a last line with no newline is still read,
  // and text ending in '\n' yields a final empty line.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view raw = text.substr(pos, nl - pos);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    ++line_no;
    // A space-led line joins the previous line only when that line is not empty, so a blank line
    // always ends a record. Joined lines keep the number of their first physical line for error
    // messages, and a continuation of a '#' line is dropped together with it.
    if (!raw.empty() && raw[0] == ' ' && !lines.empty() && !lines.back().second.empty()) {
      lines.back().second.append(raw.substr(1));
    } else {
      lines.emplace_back(line_no, std::string(raw));
    }
    if (nl == text.size()) break;
    pos = nl + 1;
  }

  LdifEntry cur;
  bool in_entry = false;
  for (auto& [no, line] : lines) {
    // A blank line ends the current record; further blank lines only reset the empty entry again.
    if (line.empty()) {
      if (in_entry) out->push_back(std::move(cur));
      cur = LdifEntry();
      in_entry = false;
      continue;
    }
    if (line[0] == '#') continue;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return fail(no, "no attribute type");
    std::string type = line.substr(0, colon);
    std::string value;
    std::size_t v = colon + 1;
    // "::" marks base64, so "cn:: Sm9zw6k=" yields "José"; a plain value has its leading spaces
    // removed.
    if (v < line.size() && line[v] == ':') {
      if (!base64_decode(std::string_view(line).substr(v + 1), &value)) return fail(no, "bad base64");
    } else if (v < line.size() && line[v] == '<') {
      return fail(no, "URL values are not supported");
    } else {
      while (v < line.size() && line[v] == ' ') ++v;
      value = line.substr(v);
    }
    // The first line of each record must be the dn, whose value may itself be base64. "version"
    // lines before a record are skipped.
    if (!in_entry) {
      if (lower(type) == "version") continue;
      if (lower(type) != "dn") return fail(no, "entry does not start with dn");
      cur.dn = value;
      in_entry = true;
      continue;
    }
    cur.attrs.emplace_back(std::move(type), std::move(value));
  }
  // A final record with no blank line after it is still kept.
  if (in_entry) out->push_back(std::move(cur));
  return true;
}

// DNs are compared exactly as given, byte for byte, while types are lower-cased so "CN" and "cn"
// merge. Entries with the same DN merge into one.
NormalEntries normalise(const std::vector<LdifEntry>& entries, bool drop_operational) {
  static const char* const kOperational[] = {
      "structuralobjectclass", "entryuuid", "creatorsname", "createtimestamp", "entrycsn",
      "modifiersname", "modifytimestamp", "entrydn", "subschemasubentry", "hassubordinates",
      "contextcsn", "pwdchangedtime"};
  NormalEntries out;
  for (const LdifEntry& e : entries) {
    // operator[] creates the DN even when every attribute is dropped, so such an entry still
    // appears with an empty map.
    auto& attrs = out[e.dn];
    for (const auto& [type, value] : e.attrs) {
      std::string t = lower(type);
      if (drop_operational &&
          std::any_of(std::begin(kOperational), std::end(kOperational),
                      [&](const char* op) { return t == op; })) {
        continue;
      }
      attrs[t].push_back(value);
    }
    // Sorting again after each entry keeps values ordered when a DN repeats; values compare as raw
    // bytes.
    for (auto& [type, values] : attrs) std::sort(values.begin(), values.end());
  }
  return out;
}

}  // namespace almanac_test
