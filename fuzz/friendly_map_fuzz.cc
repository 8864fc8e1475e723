// Writes arbitrary bytes to a temporary map file and looks names up in
// it: the map is read through its fixed line buffer whatever the line
// lengths, and every entry read is a pair of strings.

#include <ldap.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path =
      (std::filesystem::temp_directory_path() /
       ("almanac-friendly-fuzz-" + std::to_string(std::random_device{}()) + ".map"))
          .string();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  FriendlyMap map = nullptr;
  char name[] = "US";
  if (ldap_friendly_name(path.c_str(), name, &map) == nullptr) std::abort();
  if (map != nullptr) {
    for (FriendlyMapEntry* e = map; e->f_unfriendly != nullptr; ++e) {
      if (e->f_friendly == nullptr) std::abort();
      if (ldap_friendly_name(path.c_str(), e->f_unfriendly, &map) == nullptr) std::abort();
    }
  }
  ldap_free_friendlymap(&map);
  std::remove(path.c_str());
  return 0;
}
