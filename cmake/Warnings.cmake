# Warning flags for the library and its tests.
set(ALMANAC_WARNINGS -Wall -Wextra -Wno-unused-parameter)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND ALMANAC_WARNINGS -Wthread-safety)
endif()
