# Read by cpack for each generator. A package without its computed dependencies would install
# on a machine that cannot run it, so the Debian package is not built without dpkg-shlibdeps.
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(DT_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(NOT DT_DPKG_SHLIBDEPS)
    message(FATAL_ERROR "dpkg-shlibdeps not found (Debian package dpkg-dev): "
                        "the package's dependencies cannot be computed")
  endif()
endif()
