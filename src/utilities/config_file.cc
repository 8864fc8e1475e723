// Reads a configuration file whole, for the readers that parse it.

#include "utilities/config_file.h"

#include <cstdio>

#include "core/memory.h"

namespace almanac {

ConfigFileStatus read_config_file(const char* path, char** bytes, size_t* length) noexcept {
  *bytes = nullptr;
  *length = 0;
  if (path == nullptr) return ConfigFileStatus::kFileError;
  FileCloser file{std::fopen(path, "r")};
  if (file.f == nullptr) return ConfigFileStatus::kFileError;
  // A first byte proves the file can be read at all before its size is
  // trusted: a directory opens but reports a nonsense size.
  if (std::fgetc(file.f) == EOF && std::ferror(file.f)) return ConfigFileStatus::kFileError;
  if (std::fseek(file.f, 0, SEEK_END) != 0) return ConfigFileStatus::kFileError;
  long size = std::ftell(file.f);
  if (size < 0) return ConfigFileStatus::kFileError;
  std::rewind(file.f);
  auto* buffer = static_cast<char*>(mem_alloc(static_cast<size_t>(size) + 1));
  if (buffer == nullptr) return ConfigFileStatus::kNoMemory;
  size_t got = std::fread(buffer, 1, static_cast<size_t>(size), file.f);
  // Text-mode line-end translation may make the read shorter than the size.
  if (got != static_cast<size_t>(size) && !std::feof(file.f)) {
    mem_free(buffer);
    return ConfigFileStatus::kFileError;
  }
  *bytes = buffer;
  *length = got;
  return ConfigFileStatus::kRead;
}

}  // namespace almanac
