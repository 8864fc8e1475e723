// Paths of files in the source tree (samples, example data) for tests,
// found through ALMANAC_SOURCE_DIR, which CTest sets for every test.
#ifndef ALMANAC_TESTS_SUPPORT_SOURCE_FILES_H
#define ALMANAC_TESTS_SUPPORT_SOURCE_FILES_H

#include <cstdlib>
#include <string>

namespace almanac_test {

// The path of relative (e.g. "examples/config/people.tmpl") in the source
// tree; relative to the working directory when the variable is not set.
inline std::string source_file(const std::string& relative) {
  const char* root = std::getenv("ALMANAC_SOURCE_DIR");
  return std::string(root != nullptr ? root : ".") + "/" + relative;
}

// A sample configuration file of examples/config/.
inline std::string config_sample(const std::string& name) {
  return source_file("examples/config/" + name);
}

}  // namespace almanac_test

#endif  // ALMANAC_TESTS_SUPPORT_SOURCE_FILES_H
