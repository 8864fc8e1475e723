# Sanitizer and fuzzing instrumentation, applied to everything in the build.
if(ALMANAC_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined)
  add_compile_definitions(ALMANAC_SANITIZED=1)
  # clang links the sanitizer runtime statically into executables only, so
  # the shared library (linked with --no-undefined) could not resolve it.
  # Use the shared runtime everywhere instead, found through an rpath.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.asan-${CMAKE_SYSTEM_PROCESSOR}.so
                    OUTPUT_VARIABLE ALMANAC_ASAN_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(ALMANAC_SANITIZER_RUNTIME_DIR "${ALMANAC_ASAN_RUNTIME}" DIRECTORY)
    add_link_options(-shared-libsan "-Wl,-rpath,${ALMANAC_SANITIZER_RUNTIME_DIR}")
    # The runtime must be the first library a program loads, but for
    # libFuzzer binaries the driver would put the C++ library before it;
    # so the C++ library is left to the end of every C++ link instead.
    add_link_options($<$<LINK_LANGUAGE:CXX>:-nostdlib++>)
    string(APPEND CMAKE_CXX_STANDARD_LIBRARIES " -lstdc++")
  endif()
endif()
if(ALMANAC_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  add_compile_definitions(ALMANAC_SANITIZED=1)
endif()
if(ALMANAC_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "ALMANAC_FUZZ needs clang")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
