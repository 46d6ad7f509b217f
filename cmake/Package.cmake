# Debian packages, one per install component:
#   liborvexpref1       the shared library
#   liborvexpref-dev    headers, CMake package and pkg-config file
#   orvex-pref          the tool, its man page and bash completion
#   libqelosdk-standin  the SDK stand-in, which provides libqelosdk1 so that
#                       the platform's real library can take its place
# Build them with scripts/package.sh (configured with the /usr prefix).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvexpref)
set(CPACK_PACKAGE_VENDOR "Orvex")
set(CPACK_PACKAGE_CONTACT "Orvex developers <orvex-dev@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development tool sdk)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)

set(orvex_exact "(= ${PROJECT_VERSION}-1)")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME liborvexpref1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS
    "libc6 (>= 2.34), libstdc++6 (>= 12), libjsoncpp25 (>= 1.9.5), libqelosdk1")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "Per-user preferences of the Orvex file-search package\n The shared library that the package's daemons link.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME liborvexpref-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    "liborvexpref1 ${orvex_exact}, libjsoncpp-dev (>= 1.9.5), libqelosdk-standin | libqelosdk-dev")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "Per-user preferences of the Orvex file-search package: development files\n Headers <orvex/...>, the CMake package OrvexPref and the pkg-config file orvexpref.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME orvex-pref)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "liborvexpref1 ${orvex_exact}, libjsoncpp25 (>= 1.9.5)")
set(CPACK_COMPONENT_TOOL_DESCRIPTION
    "Read and change the Orvex preferences of a user\n The command-line tool for admins and scripts, with its man page and bash completion.")

set(CPACK_DEBIAN_SDK_PACKAGE_NAME libqelosdk-standin)
set(CPACK_DEBIAN_SDK_PACKAGE_PROVIDES "libqelosdk1")
set(CPACK_DEBIAN_SDK_PACKAGE_CONFLICTS "libqelosdk1")
set(CPACK_DEBIAN_SDK_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12)")
set(CPACK_COMPONENT_SDK_DESCRIPTION
    "Stand-in for the platform SDK's account and preference-directory calls\n Accounts from the system user database or QELO_PASSWD_FILE; preference\n directories under QELO_PREFERENCE_ROOT. Replaceable by the platform's libqelosdk.")

include(CPack)
