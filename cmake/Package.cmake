# Installation: headers under include/almanac, libraries, pkg-config and a
# CMake package giving Almanac::almanac.
include(CMakePackageConfigHelpers)

install(FILES ${PROJECT_SOURCE_DIR}/include/ldap.h ${PROJECT_SOURCE_DIR}/include/lber.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/almanac)
if(ALMANAC_NATIVE_SASL)
  # Where Cyrus's headers do not exist: the interaction record and
  # identifiers under the same name, <sasl/sasl.h>.
  install(FILES ${PROJECT_SOURCE_DIR}/include/windows/sasl/sasl.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/almanac/sasl)
endif()
install(TARGETS almanac almanac_static EXPORT AlmanacTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(EXPORT AlmanacTargets NAMESPACE Almanac:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Almanac)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/AlmanacConfig.cmake.in
  ${PROJECT_BINARY_DIR}/AlmanacConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Almanac)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/AlmanacConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/AlmanacConfig.cmake ${PROJECT_BINARY_DIR}/AlmanacConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Almanac)
# The pkg-config file finds its prefix from its own location, so the
# installed tree still works when installed with --prefix or moved.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(ALMANAC_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH ALMANAC_PC_UP "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" ALMANAC_PC_UP "${ALMANAC_PC_UP}")
  set(ALMANAC_PC_PREFIX "\${pcfiledir}/${ALMANAC_PC_UP}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/almanac.pc.in ${PROJECT_BINARY_DIR}/almanac.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/almanac.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The Windows build packs the installed tree (bin/almanac.dll,
# lib/libalmanac.dll.a and libalmanac.a, include/almanac/) into a zip.
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_NAME almanac)
  set(CPACK_PACKAGE_FILE_NAME "almanac-${PROJECT_VERSION}-win64")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  include(CPack)
endif()
