// almanac-modify: applies LDIF change records (add, delete, modify,
// modrdn / moddn) to a directory; with -a, plain entries are added. Built
// on the library's public API only.
#include "common/change_loader.h"

int main(int argc, char** argv) {
  int rc = almanac_tools::change_tool_main(argc, argv, "almanac-modify", false);
  return rc > 255 ? 255 : rc;
}
