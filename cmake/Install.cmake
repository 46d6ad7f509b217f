# Installs the library, its public headers, a CMake package (target
# OrvexPref::orvexpref), a pkg-config file (orvexpref), and the tool's manual
# pages and bash completion.
include(CMakePackageConfigHelpers)

set(ORVEX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/OrvexPref)

install(TARGETS orvexpref EXPORT OrvexPrefTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)
install(DIRECTORY src/include/orvex DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development
  FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_BINARY_DIR}/include/orvex/version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orvex COMPONENT development)
install(EXPORT OrvexPrefTargets NAMESPACE OrvexPref:: DESTINATION ${ORVEX_CMAKE_DIR}
  COMPONENT development)

configure_package_config_file(cmake/OrvexPrefConfig.cmake.in
  ${PROJECT_BINARY_DIR}/OrvexPrefConfig.cmake INSTALL_DESTINATION ${ORVEX_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/OrvexPrefConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/OrvexPrefConfig.cmake
              ${PROJECT_BINARY_DIR}/OrvexPrefConfigVersion.cmake
  DESTINATION ${ORVEX_CMAKE_DIR} COMPONENT development)

# A relocatable tree's pkg-config file finds the prefix relative to itself,
# so the tree can be installed or moved under any prefix. A distribution's
# says its prefix as it is: pkg-config recognises the system's directories,
# and prepends a sysroot, only in a literal path.
if(ORVEX_RELOCATABLE)
  string(REGEX REPLACE "[^/]+" ".." ORVEX_PC_TO_PREFIX "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
  set(ORVEX_PC_PREFIX "\${pcfiledir}/${ORVEX_PC_TO_PREFIX}")
else()
  set(ORVEX_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
endif()
configure_file(cmake/orvexpref.pc.in ${PROJECT_BINARY_DIR}/orvexpref.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/orvexpref.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# The tool's manual pages and its bash completion, where man and
# bash-completion look for them.
if(ORVEX_BUILD_TOOLS)
  install(FILES docs/man/orvex-pref.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
  install(FILES docs/man/orvex-preference-policy.5
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man5 COMPONENT tool)
  install(FILES ${PROJECT_BINARY_DIR}/tools/orvex-pref/orvex-pref.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME orvex-pref
    COMPONENT tool)
endif()
