// almanac-modify and almanac-add: LDIF records applied to a directory,
// with up to N requests in flight on one connection (-j N). Results are
// matched to their records by message ID; a record whose DN is the same
// as, above or below that of a record still in flight waits for it, so a
// child never goes out before the add of its parent has been answered,
// and a parent is not deleted while the delete of a child is outstanding.
#ifndef ALMANAC_TOOLS_COMMON_CHANGE_LOADER_H
#define ALMANAC_TOOLS_COMMON_CHANGE_LOADER_H

namespace almanac_tools {

// The whole program; add_mode makes plain entries adds (almanac-add, or
// almanac-modify -a). Returns the exit code.
int change_tool_main(int argc, char** argv, const char* name, bool add_mode);

}  // namespace almanac_tools

#endif  // ALMANAC_TOOLS_COMMON_CHANGE_LOADER_H
