# The packages, made by CPack after a build: on Linux one Debian package per
# install component (`cpack --preset default`), on Windows a zip of the
# programs. Their version is the project's.
set(CDF_PACKAGE_MAINTAINER "varno developers <varno@example.org>" CACHE STRING
  "Maintainer named in the Debian packages")
set(CPACK_PACKAGE_NAME varno)
set(CPACK_PACKAGE_VENDOR "varno developers")
set(CPACK_PACKAGE_CONTACT "${CDF_PACKAGE_MAINTAINER}")
# The Windows programs are stripped when they are linked (their debug
# information stays beside them in the build), so the package holds the
# very files that were tested.
if(WIN32)
  set(CPACK_STRIP_FILES OFF)
else()
  set(CPACK_STRIP_FILES ON)
endif()

if(WIN32)
  # One folder named after the version, holding the two programs and their
  # README. The reader's library and CMake package are for builds on the
  # machine itself and stay out of it.
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-win64)
  set(CPACK_INSTALL_CMAKE_PROJECTS
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};tools;/"
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};varnow;/")
  configure_file(windows/README.TXT.in ${CMAKE_CURRENT_BINARY_DIR}/README.TXT
    @ONLY NEWLINE_STYLE CRLF)
  configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${CMAKE_CURRENT_BINARY_DIR}/LICENSE.TXT
    @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/README.TXT
    ${CMAKE_CURRENT_BINARY_DIR}/LICENSE.TXT DESTINATION . COMPONENT tools)
  include(CPack)
  return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL lib tools dev)
if(TARGET varnow)
  list(INSERT CPACK_COMPONENTS_ALL 2 varnow)
endif()
# The Python package (python/CMakeLists.txt), where it is built.
if(CDF_PYTHON_PACKAGE)
  list(APPEND CPACK_COMPONENTS_ALL python)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SOURCE cdfarchive)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Package names. The console tools are not named after one program, as
# they are two; "cdf-tools" is one hyphen from Debian's cdftools (for
# netCDF files), so the reader's name is the stem of all three.
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME cdfarchive-tools)
set(CPACK_DEBIAN_VARNOW_PACKAGE_NAME varnow)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libcdfarchive-dev)
# The runtime library is named for its ABI's major number (the SONAME's).
set(CPACK_DEBIAN_LIB_PACKAGE_NAME libcdfarchive${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_VARNOW_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-cdfarchive)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
# Both library packages may be installed for several architectures at once,
# and ldconfig runs by its trigger (library_packages.cmake writes both).
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/debian/library_packages.cmake)
# The library's symbols file (each cdf_ call and the version that brought
# it), which tells dpkg-shlibdeps what a program that links it needs, and
# the trigger that runs ldconfig.
set(cdf_lib_control ${CMAKE_CURRENT_BINARY_DIR}/debian/lib)
configure_file(debian/libcdfarchive1.symbols ${cdf_lib_control}/symbols COPYONLY)
file(WRITE ${cdf_lib_control}/triggers "activate-noawait ldconfig\n")
# Its shlibs file too, for tools that read no symbols file: this version or
# a later one.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA
  ${cdf_lib_control}/symbols ${cdf_lib_control}/triggers)
# Each takes over files of the single package "varno" of earlier versions,
# which dpkg then removes.
foreach(component TOOLS VARNOW DEV)
  set(CPACK_DEBIAN_${component}_PACKAGE_CONFLICTS varno)
  set(CPACK_DEBIAN_${component}_PACKAGE_REPLACES varno)
endforeach()

# No semicolons in the descriptions: CMake would take them for list
# separators. The first line is the summary.
set(cdf_archive_is [=[
A CDF archive is a single .cdf file that holds a directory of named
entries followed by their data.]=])
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "list, extract, check, create, change and mount CDF archives
${cdf_archive_is} varno, a console tool, lists such an
archive or extracts entries from it by name. cdf, a command-line tool in
today's conventions, lists archives in detail or as JSON, extracts all or
named entries with atomic replacement, checks archives for damage,
creates new ones, adds, removes and renames entries, and mounts archives
as read-only folders. No archive is ever changed in place: a changed
archive is written beside the old one and takes its name in one rename.
Extracted entries are only written as plain files in one folder.")
set(CPACK_DEBIAN_VARNOW_DESCRIPTION "extract entries of CDF archives in a window
${cdf_archive_is} varnow, a small windowed program, lets
you pick an archive in a file-open dialog and extract the selected entry
or all entries beside it. It never writes to an archive, and entries are
only written as plain files in one folder.")
set(CPACK_DEBIAN_LIB_DESCRIPTION "library to read, extract, make and change CDF archives
${cdf_archive_is} libcdfarchive is what varno, varnow and
cdf are made of: a C library that lists archives, finds entries by name,
reads their bytes, extracts them into folders with atomic replacement,
and makes and changes archives without ever writing one in place.")
set(CPACK_DEBIAN_DEV_DESCRIPTION "library to read, extract, make and change CDF archives (development files)
${cdf_archive_is} The development files of libcdfarchive:
its C header cdfarchive.h (C99 and C++), the shared library's link name,
the static library (position-independent, for programs and shared objects
alike), a CMake package (find_package(CdfArchive), targets
CdfArchive::archive and CdfArchive::static) and a pkg-config file
(cdfarchive).")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "read, extract, create and change CDF archives from Python
${cdf_archive_is} python3-cdfarchive is libcdfarchive for
Python 3: import cdfarchive to list archives into Entry objects, read
entries as bytes or file objects, extract them into folders with atomic
replacement, and create and change archives, never in place.")

# Dependencies. The libraries the programs load are found by
# dpkg-shlibdeps, which CPack runs with the help of `file`; without
# either, they are named here. varnow needs nothing of the console tools.
find_program(CDF_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(CDF_FILE_COMMAND file)
mark_as_advanced(CDF_DPKG_SHLIBDEPS CDF_FILE_COMMAND)
set(tools_depends "")
set(varnow_depends "")
if(CDF_DPKG_SHLIBDEPS AND CDF_FILE_COMMAND)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(tools_depends libc6 libstdc++6 libgcc-s1)
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    list(APPEND tools_depends libfuse3-3)
  endif()
  set(varnow_depends libc6 libstdc++6 libgcc-s1 libqt6widgets6 libqt6gui6
    libqt6core6)
endif()
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # cdf mount needs the FUSE tools (fusermount3) besides the library.
  list(APPEND tools_depends fuse3)
endif()
# Qt loads its display back end as a plug-in, which no library list shows.
list(APPEND varnow_depends qt6-qpa-plugins)
list(JOIN tools_depends ", " CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS)
list(JOIN varnow_depends ", " CPACK_DEBIAN_VARNOW_PACKAGE_DEPENDS)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# varno links the shared library, and the development files hold its link
# name: both ask for the library of their own version (dpkg-shlibdeps does
# not know it before it is installed, and lets it pass). varnow links the
# static library, and needs none of the other packages.
set(CPACK_COMPONENT_DEV_DEPENDS lib)
set(CPACK_COMPONENT_TOOLS_DEPENDS lib)
# The Python module links the shared library too, and is built for one
# version of Python.
set(CPACK_COMPONENT_PYTHON_DEPENDS lib)
if(CDF_PYTHON_PACKAGE)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "python3 (>= ${CDF_PYTHON_VERSION}~), python3 (<< ${CDF_PYTHON_NEXT_VERSION}~)")
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/archive)

# What Debian asks of every package besides its files, in its own doc
# folder: a changelog, made from the version, and the copyright file. Only
# a component's own install (CPack's) puts them there, not `cmake --install`
# of the whole project.
find_program(CDF_GZIP gzip REQUIRED)
string(TIMESTAMP CDF_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(CDF_DEBIAN_VERSION ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
set(debian ${CMAKE_CURRENT_BINARY_DIR}/debian)
configure_file(debian/changelog.in ${debian}/changelog @ONLY)
execute_process(COMMAND ${CDF_GZIP} -9 -n -c ${debian}/changelog
  OUTPUT_FILE ${debian}/changelog.Debian.gz COMMAND_ERROR_IS_FATAL ANY)
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${component} upper)
  install(FILES ${debian}/changelog.Debian.gz debian/copyright
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
    COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

include(CPack)
