# Install rules: the three shared objects, their headers, pkg-config files and the CMake
# config package (find_package(VyrWin32Util CONFIG)). Components (the Debian packages of
# packaging/package.cmake): libs, the shared objects; dev, the rest; the tools' rules are
# component tools.
include(CMakePackageConfigHelpers)

install(TARGETS vyrwin32 EXPORT VyrWin32UtilTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libs NAMELINK_COMPONENT dev)
install(TARGETS v40 EXPORT VyrWin32UtilTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libs NAMELINK_COMPONENT dev)
install(TARGETS vyrwin32util EXPORT VyrWin32UtilTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libs NAMELINK_COMPONENT dev)

install(DIRECTORY platform/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vyrwin32
        COMPONENT dev FILES_MATCHING PATTERN "*.h")
install(FILES include/VyrWin32Util.h include/VyrWin32Functions.h include/VyrWin32UtilExport.h
              runtime/v40.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vyrwin32util COMPONENT dev)

install(EXPORT VyrWin32UtilTargets NAMESPACE VyrWin32Util::
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/VyrWin32Util COMPONENT dev)
configure_package_config_file(cmake/VyrWin32UtilConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/VyrWin32UtilConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/VyrWin32Util)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/VyrWin32UtilConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/VyrWin32UtilConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/VyrWin32UtilConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/VyrWin32Util COMPONENT dev)

configure_file(cmake/vyrwin32.pc.in ${CMAKE_CURRENT_BINARY_DIR}/vyrwin32.pc @ONLY)
configure_file(cmake/vyrwin32util.pc.in ${CMAKE_CURRENT_BINARY_DIR}/vyrwin32util.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vyrwin32.pc ${CMAKE_CURRENT_BINARY_DIR}/vyrwin32util.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
