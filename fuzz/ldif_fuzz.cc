// Feeds arbitrary text to the tools' LDIF reader: every record is either
// read or refused with a message naming a line within the input, and the
// reader always comes to the end. The same text as one base64 value is
// accepted only when it is the exact encoding of what it decodes to, so
// no malformed value can load as some other value.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/ldif_reader.h"
#include "ldif_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string bytes;
  if (almanac_tools::base64_decode(text, &bytes) &&
      almanac_tools::base64_encode(bytes.data(), bytes.size()) != text) {
    std::abort();
  }
  almanac_tools::LdifReader reader(text);
  reader.allow_files(false);
  long lines = 1;
  for (char c : text) lines += c == '\n';
  almanac_tools::LdifRecord record;
  for (size_t rounds = 0;; ++rounds) {
    if (rounds > size + 1) std::abort();  // each call must consume input
    int got = reader.next(&record);
    if (got == 0) break;
    if (got < 0) {
      if (reader.error_line() < 1 || reader.error_line() > lines) std::abort();
      if (reader.error().compare(0, 5, "line ") != 0) std::abort();
      continue;
    }
    if (record.line < 1 || record.line > lines) std::abort();
  }
  return 0;
}
