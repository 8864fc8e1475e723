// Feeds arbitrary text to the tools' client configuration reader, as a
// user's file and as a system-wide one: every line is either taken or
// reported with its file and line, every message is printable text
// whatever bytes the file held, and every value taken is one line of text
// without control characters or surrounding blanks.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/client_config.h"

namespace {

void check_message(const std::string& m, long lines) {
  // "f:LINE: ..."
  if (m.compare(0, 2, "f:") != 0) std::abort();
  char* end = nullptr;
  long line = std::strtol(m.c_str() + 2, &end, 10);
  if (line < 1 || line > lines || *end != ':') std::abort();
  for (char ch : m) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7e) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  long lines = 1;
  for (char c : text) lines += c == '\n';
  for (bool system_file : {false, true}) {
    almanac_tools::ClientConfig config;
    almanac_tools::read_config_text(text, "f", system_file, &config);
    for (const std::string& m : config.problems) check_message(m, lines);
    for (const std::string& m : config.notes) check_message(m, lines);
    for (int k = 0; k < almanac_tools::kConfigKeyCount; ++k) {
      const almanac_tools::ConfigValue& v = config.values[k];
      if (!v.set) continue;
      if (system_file && almanac_tools::config_key_is_user_only(k)) std::abort();
      if (v.value.empty() || v.value.size() > almanac_tools::kConfigLineLimit) std::abort();
      if (v.value.front() == ' ' || v.value.front() == '\t' || v.value.back() == ' ' ||
          v.value.back() == '\t')
        std::abort();
      for (char ch : v.value) {
        unsigned char c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7f) std::abort();
      }
      check_message(v.origin + ":", lines);
    }
  }
  return 0;
}
