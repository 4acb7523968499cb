# Read by cpack once per generator.  The Debian package carries the program linked against the
# system's C library (its security updates then reach kiv); the tarball, like `cmake --install`,
# the one linked statically where the C library allows it, under kiv-<version>-Linux/.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL ${CPACK_KIV_DEB_COMPONENTS})
else()
  set(CPACK_COMPONENTS_ALL ${CPACK_KIV_COMPONENTS})
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
endif()
