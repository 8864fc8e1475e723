// Reading a whole configuration file into memory for the template,
// search-preference and filter-configuration readers: one buffer of the
// file's size, filled by one read, the file closed before the caller
// parses.
#ifndef ALMANAC_UTILITIES_CONFIG_FILE_H
#define ALMANAC_UTILITIES_CONFIG_FILE_H

#include <cstddef>
#include <cstdio>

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

}  // namespace almanac

#endif  // ALMANAC_UTILITIES_CONFIG_FILE_H
