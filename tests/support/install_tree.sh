# Sourced by the scripts that build programs against the installed library
# (tests/scripts/install.sh, tests/examples/check.sh). install_tree DIR
# installs ALMANAC_BINARY_DIR's build under DIR/prefix and sets:
#   prefix   the installation prefix
#   libdir   the directory holding libalmanac.so and pkgconfig/
#   extra    compiler flags a program needs beside pkg-config's (the
#            sanitizer runtime when the library was built with one)
# and exports PKG_CONFIG_PATH for the installed almanac.pc.
install_tree() {
  local bin=${ALMANAC_BINARY_DIR:?}
  local cc=${CC:-cc}
  extra=()
  if grep -q '^ALMANAC_SANITIZE:BOOL=ON' "$bin/CMakeCache.txt"; then
    extra=(-fsanitize=address,undefined)
    if "$cc" --version | grep -q clang; then
      # The library uses clang's shared sanitizer runtime; so must the program.
      local rt
      rt=$(dirname "$("$cc" -print-file-name=libclang_rt.asan-$(uname -m).so)")
      extra+=(-shared-libsan "-Wl,-rpath,$rt")
    fi
  fi
  prefix="$1/prefix"
  cmake --install "$bin" --prefix "$prefix" > "$1/install.log" 2>&1 || {
    echo "cmake --install failed:"
    cat "$1/install.log"
    return 1
  }
  libdir=$(dirname "$(find "$prefix" -name 'libalmanac.so' | head -n1)")
  export PKG_CONFIG_PATH="$libdir/pkgconfig"
}
