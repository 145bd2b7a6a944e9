# What an install and the packages carry, and how cpack makes them. The
# top-level CMakeLists.txt includes this after the tool's target.
#
# On Windows the tool stands alone at the top of its folder, with the licence
# and a README.txt for Windows users as text files that Notepad shows (the
# manual page is the POSIX systems'); elsewhere it goes to
# bin/ with its manual page, compressed, and the licence to the doc directory.
# IMGFSROM_INSTALLED_* below say what lands where, for
# tools/check_install.cmake, which checks an install and every package.

# The manual page with the version in its title line.
configure_file(${PROJECT_SOURCE_DIR}/man/imgfsrom.1 ${PROJECT_BINARY_DIR}/man/imgfsrom.1 @ONLY)

if(WIN32)
  # README.txt: what a Windows user needs, from the README's Windows section.
  include(cmake/windows_readme.cmake)
  configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_BINARY_DIR}/LICENSE.txt @ONLY NEWLINE_STYLE CRLF)

  install(TARGETS imgfsrom RUNTIME DESTINATION .)
  install(FILES ${PROJECT_BINARY_DIR}/LICENSE.txt ${PROJECT_BINARY_DIR}/README.txt DESTINATION .)
  set(IMGFSROM_INSTALLED_FILES imgfsrom.exe LICENSE.txt README.txt)
  set(IMGFSROM_INSTALLED_MAN_PAGE "")
  set(IMGFSROM_INSTALLED_README_TEXT README.txt)
  set(IMGFSROM_INSTALLED_RESOURCE_EXECUTABLE imgfsrom.exe)
  set(IMGFSROM_INSTALLED_CRLF_FILES LICENSE.txt README.txt)
else()
  include(GNUInstallDirs)
  set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/imgfsrom)
  set(debian_dir ${PROJECT_BINARY_DIR}/packaging)

  # The Debian package's changelog is the native package's changelog.gz; its
  # latest entry has to be this version.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog)
  file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog changelog_head LIMIT_COUNT 1)
  string(REGEX MATCH "^imgfsrom \\(([^)]*)\\) " changelog_entry "${changelog_head}")
  if(NOT CMAKE_MATCH_1 STREQUAL IMGFSROM_VERSION)
    message(FATAL_ERROR "packaging/changelog starts with \"${changelog_head}\", not with version ${IMGFSROM_VERSION}")
  endif()

  # Manual pages and changelogs compressed as Debian policy asks, with
  # gzip -9n: no name, no time stamp. gzip compresses a copy in place and
  # removes what it began if it fails.
  find_program(IMGFSROM_GZIP gzip REQUIRED)
  foreach(document ${PROJECT_BINARY_DIR}/man/imgfsrom.1 ${PROJECT_SOURCE_DIR}/packaging/changelog)
    get_filename_component(name ${document} NAME)
    add_custom_command(
      OUTPUT ${debian_dir}/${name}.gz
      COMMAND ${CMAKE_COMMAND} -E copy ${document} ${debian_dir}/${name}
      COMMAND ${IMGFSROM_GZIP} -9nf ${debian_dir}/${name}
      DEPENDS ${document}
      VERBATIM)
  endforeach()
  add_custom_target(imgfsrom_docs ALL DEPENDS ${debian_dir}/imgfsrom.1.gz ${debian_dir}/changelog.gz)

  # The machine-readable Debian copyright file: the licence's text from its
  # grant on (the title and the copyright line before it are the file's own
  # fields), as a field's continuation lines, which start with a space; an
  # empty one is " .".
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence_text)
  string(FIND "${licence_text}" "Permission is hereby granted" grant)
  if(grant LESS 0)
    message(FATAL_ERROR "LICENSE has no paragraph \"Permission is hereby granted\"")
  endif()
  string(SUBSTRING "${licence_text}" ${grant} -1 licence_text)
  string(STRIP "${licence_text}" licence_text)
  string(REGEX REPLACE "\n[ \t]*\n" "\n.\n" licence_text "${licence_text}")
  string(REPLACE "\n" "\n " licence_text "${licence_text}")
  configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in ${debian_dir}/copyright @ONLY)

  # Three components: the tool and its page go everywhere; the licence as
  # LICENSE into an install, the tar.gz and the RPM; the Debian copyright
  # file and changelog only into the Debian package, in its place
  # (cmake/package_config.cmake chooses for the Debian package).
  install(TARGETS imgfsrom RUNTIME COMPONENT tool)
  install(FILES ${debian_dir}/imgfsrom.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${doc_dir} COMPONENT licence)
  install(FILES ${debian_dir}/copyright ${debian_dir}/changelog.gz DESTINATION ${doc_dir}
          COMPONENT debian EXCLUDE_FROM_ALL)
  set(IMGFSROM_INSTALLED_FILES ${CMAKE_INSTALL_BINDIR}/imgfsrom ${CMAKE_INSTALL_MANDIR}/man1/imgfsrom.1.gz
                               ${doc_dir}/LICENSE)
  set(IMGFSROM_INSTALLED_MAN_PAGE ${CMAKE_INSTALL_MANDIR}/man1/imgfsrom.1.gz)
  set(IMGFSROM_INSTALLED_README_TEXT "")
  set(IMGFSROM_INSTALLED_RESOURCE_EXECUTABLE "")
  set(IMGFSROM_INSTALLED_CRLF_FILES "")
  # The Debian package: the tool's component and the debian one.
  set(IMGFSROM_DEBIAN_FILES ${CMAKE_INSTALL_BINDIR}/imgfsrom ${CMAKE_INSTALL_MANDIR}/man1/imgfsrom.1.gz
                            ${doc_dir}/copyright ${doc_dir}/changelog.gz)
  # The RPM owns its own directories only, not the system's.
  set(IMGFSROM_RPM_DIRECTORIES ${doc_dir})
  set(IMGFSROM_RPM_LICENCE ${doc_dir}/LICENSE)
endif()

# Where the Debian package and the RPM put an install: CPack's default
# CPACK_PACKAGING_INSTALL_PREFIX for both (the archives keep "/").
set(IMGFSROM_PACKAGE_PREFIX /usr)

# What tools/check_install.cmake expects, in the build tree; the paths are
# relative to the prefix.
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/installed_files.cmake CONTENT [[
set(VERSION "@IMGFSROM_VERSION@")
set(INSTALLED_FILES "@IMGFSROM_INSTALLED_FILES@")
set(INSTALLED_MAN_PAGE "@IMGFSROM_INSTALLED_MAN_PAGE@")
set(INSTALLED_README_TEXT "@IMGFSROM_INSTALLED_README_TEXT@")
set(INSTALLED_RESOURCE_EXECUTABLE "@IMGFSROM_INSTALLED_RESOURCE_EXECUTABLE@")
set(MANIFEST "@IMGFSROM_MANIFEST@")
set(INSTALLED_CRLF_FILES "@IMGFSROM_INSTALLED_CRLF_FILES@")
set(DEBIAN_FILES "@IMGFSROM_DEBIAN_FILES@")
set(RPM_DIRECTORIES "@IMGFSROM_RPM_DIRECTORIES@")
set(RPM_LICENCE "@IMGFSROM_RPM_LICENCE@")
set(PACKAGE_PREFIX "@IMGFSROM_PACKAGE_PREFIX@")
]] @ONLY)

# Installs into a scratch prefix and checks it against that list.
if(IMGFSROM_BUILD_TESTS)
  add_test(NAME Install.PutsTheToolAndItsManualPageInPlace
           COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} -DPREFIX=${PROJECT_BINARY_DIR}/install-check
                   -P ${PROJECT_SOURCE_DIR}/tools/check_install.cmake)
endif()

# The packages. A packager names the maintainer with IMGFSROM_PACKAGE_CONTACT
# (or CPACK_PACKAGE_CONTACT) as "Name <address>"; the default is a placeholder.
set(IMGFSROM_PACKAGE_CONTACT "" CACHE STRING "Maintainer of the packages, as \"Name <address>\"")
if(IMGFSROM_PACKAGE_CONTACT)
  set(CPACK_PACKAGE_CONTACT "${IMGFSROM_PACKAGE_CONTACT}")
elseif(NOT CPACK_PACKAGE_CONTACT)
  set(CPACK_PACKAGE_CONTACT "imgfsrom packager <packager@example.invalid>")
endif()
set(CPACK_PACKAGE_NAME imgfsrom)
set(CPACK_PACKAGE_VENDOR "the imgfsrom developers")
set(CPACK_PACKAGE_VERSION ${IMGFSROM_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${IMGFSROM_SUMMARY}")
set(CPACK_PACKAGE_DESCRIPTION_FILE ${PROJECT_SOURCE_DIR}/packaging/description)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/package_config.cmake)
# Two builds of one commit give the same packages: one time for every file
# (package_config.cmake), the modes and the time of the staged files
# (package_staging.cmake), and the archives written again in sorted order,
# owned by root (package_archives.cmake).
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package_staging.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package_archives.cmake)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
else()
  set(CPACK_GENERATOR DEB RPM TGZ)
  # The Debian package alone is made of components, all in one package;
  # the others take an install's.
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
  set(CPACK_RPM_PACKAGE_LICENSE MIT)
  set(CPACK_RPM_PACKAGE_GROUP "Applications/System")
  set(CPACK_RPM_USER_FILELIST "%license ${IMGFSROM_PACKAGE_PREFIX}/${IMGFSROM_RPM_LICENCE}")
  # No /usr/lib/.build-id links: there is no debuginfo package for them.
  # The build time is SOURCE_DATE_EPOCH, and so is any file's time that the
  # build's own steps (its strip) make later, and the build host is no
  # machine's name.
  set(CPACK_RPM_SPEC_MORE_DEFINE
      "%define _build_id_links none
%define source_date_epoch_from_changelog 0
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1
%define _buildhost reproducible")
  # The system's directories belong to the system's packages, not to this one.
  set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
      ${IMGFSROM_PACKAGE_PREFIX}/${CMAKE_INSTALL_MANDIR} ${IMGFSROM_PACKAGE_PREFIX}/${CMAKE_INSTALL_MANDIR}/man1
      ${IMGFSROM_PACKAGE_PREFIX}/${CMAKE_INSTALL_DATADIR}/licenses)
endif()
include(CPack)
