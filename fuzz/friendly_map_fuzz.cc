// Writes arbitrary bytes to a temporary map file and looks names up in
// it: the map is read through its fixed line buffer whatever the line
// lengths, and every entry read is a pair of strings.

#include <ldap.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char path[] = "/tmp/almanac-friendly-fuzz-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return 0;
  std::FILE* f = fdopen(fd, "w");
  if (f == nullptr) {
    close(fd);
    unlink(path);
    return 0;
  }
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  FriendlyMap map = nullptr;
  char name[] = "US";
  char* got = ldap_friendly_name(path, name, &map);
  if (got == nullptr) std::abort();
  if (map != nullptr) {
    for (FriendlyMapEntry* e = map; e->f_unfriendly != nullptr; ++e) {
      if (e->f_friendly == nullptr) std::abort();
      if (ldap_friendly_name(path, e->f_unfriendly, &map) == nullptr) std::abort();
    }
  }
  ldap_free_friendlymap(&map);
  unlink(path);
  return 0;
}
