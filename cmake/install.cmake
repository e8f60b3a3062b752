# What `cmake --install` puts in place, and the Debian package made from it:
# the program, both libraries, the C header, a CMake package, a pkg-config
# file and the manual pages.
include(CMakePackageConfigHelpers)

install(TARGETS veldrax RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS veldrax_static veldrax_shared EXPORT veldraxTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Unspecified)
install(FILES include/veldrax.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES doc/veldrax.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES doc/veldrax.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)

# The C++ runtime libraries the C linker leaves out: libveldrax.a needs them
# when a C program links it, libveldrax.so carries its own copy.
set(VELDRAX_CXX_RUNTIME ${CMAKE_CXX_IMPLICIT_LINK_LIBRARIES})
list(REMOVE_ITEM VELDRAX_CXX_RUNTIME ${CMAKE_C_IMPLICIT_LINK_LIBRARIES})
list(REMOVE_DUPLICATES VELDRAX_CXX_RUNTIME)

# find_package(veldrax) gives veldrax::veldrax (shared) and veldrax::static.
set_target_properties(veldrax_static PROPERTIES EXPORT_NAME static)
foreach(runtime IN LISTS VELDRAX_CXX_RUNTIME)
  target_link_libraries(veldrax_static INTERFACE $<INSTALL_INTERFACE:${runtime}>)
endforeach()
set(veldrax_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/veldrax)
install(EXPORT veldraxTargets NAMESPACE veldrax:: DESTINATION ${veldrax_cmake_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/veldraxConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/veldraxConfig.cmake INSTALL_DESTINATION ${veldrax_cmake_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/veldraxConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/veldraxConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/veldraxConfigVersion.cmake
  DESTINATION ${veldrax_cmake_dir})

# pkg-config: `pkg-config --cflags --libs veldrax`; with --static it adds the
# C++ runtime libveldrax.a needs. Paths are relative to the file's own place,
# so an unpacked or moved tree works as it is; an absolute libdir cannot move
# with the tree and is written as it is.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(VELDRAX_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(VELDRAX_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(VELDRAX_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH pc_to_prefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
  set(VELDRAX_PC_PREFIX "\${pcfiledir}/${pc_to_prefix}")
  set(VELDRAX_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(VELDRAX_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
list(TRANSFORM VELDRAX_CXX_RUNTIME PREPEND -l OUTPUT_VARIABLE pc_runtime)
list(JOIN pc_runtime " " VELDRAX_PC_LIBS_PRIVATE)
configure_file(${CMAKE_CURRENT_LIST_DIR}/veldrax.pc.in ${CMAKE_CURRENT_BINARY_DIR}/veldrax.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/veldrax.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# cpack -G DEB in the build folder: veldrax_<version>_<arch>.deb, for /usr.
set(CPACK_PACKAGE_NAME veldrax)
set(CPACK_PACKAGE_VENDOR "veldrax developers")
set(CPACK_PACKAGE_CONTACT "veldrax developers <veldrax@example.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
# Depends is read from the binaries: the static C++ runtime inside
# libveldrax.so calls newer libc functions (arc4random, glibc 2.36) than the
# library's own code does, and a program linked without -static needs the
# C++ runtime packages too. Without dpkg-shlibdeps, this machine's libc
# version is a requirement that always holds.
find_program(VELDRAX_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(VELDRAX_FILE_PROGRAM file)
mark_as_advanced(VELDRAX_DPKG_SHLIBDEPS VELDRAX_FILE_PROGRAM)
if(VELDRAX_DPKG_SHLIBDEPS AND VELDRAX_FILE_PROGRAM)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  execute_process(COMMAND getconf GNU_LIBC_VERSION OUTPUT_VARIABLE libc_version
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(libc_version MATCHES "([0-9]+\\.[0-9]+)")
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= ${CMAKE_MATCH_1})")
  else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6")
  endif()
endif()
# A shlibs file for packages built against libveldrax.so.1, and the ldconfig
# trigger that makes the new library known at once (CPack finds the library
# with the file program).
if(VELDRAX_FILE_PROGRAM)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
endif()
# Continuation lines get their leading space from CPack; one more would
# make dpkg show them verbatim.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Converts black-and-white PCX images and DCX multi-page fax documents
into TIFF files compressed with CCITT Group 4 (ITU-T T.6). Ships the
veldrax program, the libveldrax C library (shared and static), its
header, a CMake package and a pkg-config file.")
include(CPack)
