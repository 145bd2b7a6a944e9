# Read by cpack for each package it makes. The Debian package carries the
# licence as the machine-readable copyright file, beside the native
# package's changelog.gz, in place of the LICENSE that the other packages
# carry: it is made of the tool's component and the debian one.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL tool debian)
endif()
