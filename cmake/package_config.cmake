# Read by cpack for each package it makes. The Debian package carries the
# licence as the machine-readable copyright file, beside the native
# package's changelog.gz, in place of the LICENSE that the other packages
# carry.
if(CPACK_GENERATOR STREQUAL "DEB")
  list(GET CPACK_INSTALL_CMAKE_PROJECTS 0 imgfsrom_build_dir)
  list(GET CPACK_INSTALL_CMAKE_PROJECTS 1 imgfsrom_project)
  set(CPACK_INSTALL_CMAKE_PROJECTS
      "${imgfsrom_build_dir};${imgfsrom_project};tool;/"
      "${imgfsrom_build_dir};${imgfsrom_project};debian;/")
endif()
