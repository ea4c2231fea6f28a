# Run by CPack after the packages are made (CPACK_POST_BUILD_SCRIPTS): mends the -dbgsym
# packages CPack 3.25 makes. Their md5sums name the files by the staging folder's absolute
# paths (dpkg and lintian want paths inside the package), and they have no documentation
# folder; Debian's debug packages link it to their package's (which they depend on).
set(ddebs ${CPACK_PACKAGE_FILES})
list(FILTER ddebs INCLUDE REGEX "-dbgsym_[^/]*\\.ddeb$")
foreach(ddeb IN LISTS ddebs)
  get_filename_component(name "${ddeb}" NAME)
  string(REGEX REPLACE "-dbgsym_.*" "" package "${name}")
  set(root "${CPACK_PACKAGE_DIRECTORY}/dbgsym-root")
  file(REMOVE_RECURSE "${root}")
  execute_process(COMMAND dpkg-deb -R "${ddeb}" "${root}" COMMAND_ERROR_IS_FATAL ANY)
  file(MAKE_DIRECTORY "${root}/usr/share/doc")
  file(CREATE_LINK "${package}" "${root}/usr/share/doc/${package}-dbgsym" SYMBOLIC)
  execute_process(COMMAND sh -c "find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum"
                  WORKING_DIRECTORY "${root}" OUTPUT_FILE "${root}/DEBIAN/md5sums"
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND dpkg-deb --root-owner-group -b "${root}" "${ddeb}"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${root}")
endforeach()
