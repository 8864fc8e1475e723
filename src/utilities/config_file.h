// Reading a whole configuration file into memory for the template,
// search-preference and filter-configuration readers: one buffer of the
// file's size, filled by one read, the file closed before the caller
// parses.
#ifndef ALMANAC_UTILITIES_CONFIG_FILE_H
#define ALMANAC_UTILITIES_CONFIG_FILE_H

#include <cstddef>
#include <cstdio>

#include "core/memory.h"
#include "ldap.h"

namespace almanac {

// Closes a file opened with fopen when it goes out of scope.
struct FileCloser {
  std::FILE* f;
  ~FileCloser() {
    if (f != nullptr) std::fclose(f);
  }
};

enum class ConfigFileStatus { kRead, kFileError, kNoMemory };

// On kRead, *bytes is a new block from the allocation hooks (mem_free)
// holding *length bytes (a file of 0 bytes gives a block all the same). A
// file that cannot be opened, sized or read whole (a directory, say) gives
// kFileError; a buffer that cannot be allocated, kNoMemory.
[[nodiscard]] ConfigFileStatus read_config_file(const char* path, char** bytes,
                                                size_t* length) noexcept;

// For the readers that report LDAP_TMPL_ERR_* codes (templates, search
// preferences): reads path whole and returns parse(bytes, length), or
// LDAP_TMPL_ERR_FILE / LDAP_TMPL_ERR_MEM when the file cannot be read or
// its buffer allocated. The buffer is freed after parsing.
template <typename Parse>
int parse_config_file(const char* path, Parse&& parse) noexcept {
  char* bytes = nullptr;
  size_t length = 0;
  switch (read_config_file(path, &bytes, &length)) {
    case ConfigFileStatus::kFileError:
      return LDAP_TMPL_ERR_FILE;
    case ConfigFileStatus::kNoMemory:
      return LDAP_TMPL_ERR_MEM;
    case ConfigFileStatus::kRead:
      break;
  }
  int rc = parse(bytes, length);
  mem_free(bytes);
  return rc;
}

}  // namespace almanac

#endif  // ALMANAC_UTILITIES_CONFIG_FILE_H
