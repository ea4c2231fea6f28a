# The Debian packages: `cpack -G DEB` in the build folder makes, from the install components,
#   libvyrwin32util0      the three shared libraries (component libs), with shlibs and an
#                         ldconfig trigger
#   libvyrwin32util-dev   headers, the .so links, pkg-config and CMake files (component dev)
#   vyrwin32util-tools    vyrctl, vyrreg, the message catalogue, the membership library, man
#                         pages, bash completion, the systemd units, /etc/default/vyrctl-supervise
#                         and the logrotate snippet (component tools)
# and a -dbgsym package (.ddeb) with the detached debug symbols of each package that holds
# binaries (whose binaries are stripped; debian/finish-dbgsym.cmake mends what CPack makes). Depends of the binaries are computed by
# dpkg-shlibdeps. Each package carries copyright, changelog and lintian overrides from
# packaging/debian/; tests/install/check_lintian.sh checks them with lintian.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vyrwin32util)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "VyrWin32Util developers <vyrwin32util@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# Absolute destinations (/etc) land in the package, not on the build machine.
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL libs dev tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Our own libraries are found in the package being built; their dependency is the component's.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/${CMAKE_INSTALL_LIBDIR})
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/finish-dbgsym.cmake)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(deb ${CMAKE_CURRENT_LIST_DIR}/debian)
set(CPACK_DEBIAN_LIBS_PACKAGE_NAME libvyrwin32util0)
set(CPACK_DEBIAN_LIBS_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_LIBS_DESCRIPTION "registry and process control library (libraries)
VyrWin32Util keeps the configuration of a multi-process server product in a
registry and starts, watches and stops the product's processes. It is written
against the Win32 API; this package holds the library, the product's runtime
stand-in and the Win32 subset on POSIX that it runs on.")
set(CPACK_DEBIAN_LIBS_PACKAGE_CONTROL_EXTRA ${deb}/libs/triggers)
set(CPACK_DEBIAN_LIBS_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvyrwin32util-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS libs)
set(CPACK_COMPONENT_DEV_DESCRIPTION "registry and process control library (development files)
VyrWin32Util keeps the configuration of a multi-process server product in a
registry and starts, watches and stops the product's processes. This package
holds the headers (the library's and the platform layer's windows.h), the
pkg-config files and the CMake package VyrWin32Util.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME vyrwin32util-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION admin)
set(CPACK_COMPONENT_TOOLS_DEPENDS libs)
# vyrctl supervise loads libsystemd with dlopen (tools/vyrctl/supervisor/service_manager.h), out
# of dpkg-shlibdeps' sight: its package is named here (sd_notify is in every libsystemd0).
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libsystemd0")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "control and registry tools of a multi-process server (vyrctl, vyrreg)
vyrctl starts, stops, watches and restarts the product's tasks and shows their
output and the machine's event log; vyrreg reads and writes the machine's
registry. With the restart supervisor's systemd unit (vyrctl-supervise.service,
not enabled on installation), man pages and bash completion.")
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${deb}/tools/conffiles ${deb}/tools/postinst
    ${deb}/tools/prerm ${deb}/tools/postrm)
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
