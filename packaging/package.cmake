# The Debian package: `cpack -G DEB` in the build folder makes vyrwin32util_<version>_<arch>.deb
# with the libraries, headers, pkg-config and CMake files, the tools, the message catalogue, the
# membership library, man pages, bash completion and the systemd unit, under /usr.
set(CPACK_PACKAGE_NAME vyrwin32util)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "VyrWin32Util developers <vyrwin32util@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Registry and process control library of a multi-process server product, with its Win32 layer")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1, liblmdb0, libnettle8")
set(CPACK_GENERATOR DEB)
include(CPack)
