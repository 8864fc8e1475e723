// almanac-add: adds the entries of an LDIF file to a directory (change
// records are applied as almanac-modify does). Built on the library's
// public API only.
#include "common/change_loader.h"
#include "common/tool.h"

int main(int argc, char** argv) {
  int rc = almanac_tools::change_tool_main(argc, argv, "almanac-add", true);
  return almanac_tools::exit_status(rc);
}
