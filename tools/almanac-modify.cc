// almanac-modify: applies LDIF change records (add, delete, modify,
// modrdn / moddn) to a directory; with -a, plain entries are added. Built
// on the library's public API only.
#include "common/change_loader.h"
#include "common/tool.h"

int main(int argc, char** argv) {
  int rc = almanac_tools::change_tool_main(argc, argv, "almanac-modify", false);
  return almanac_tools::exit_status(rc);
}
