# What `cmake --install` puts in place, and the Debian package made from it:
# the program, both libraries, the C header, a CMake package, a pkg-config
# file and the manual pages.
include(CMakePackageConfigHelpers)

install(TARGETS veldrax RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS veldrax_static veldrax_shared EXPORT veldraxTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Unspecified
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/veldrax.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES doc/veldrax.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES doc/veldrax.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)

# find_package(veldrax) gives veldrax::veldrax (shared) and veldrax::static.
set_target_properties(veldrax_static PROPERTIES EXPORT_NAME static)
set(veldrax_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/veldrax)
install(EXPORT veldraxTargets NAMESPACE veldrax:: DESTINATION ${veldrax_cmake_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/veldraxConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/veldraxConfig.cmake INSTALL_DESTINATION ${veldrax_cmake_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/veldraxConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/veldraxConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/veldraxConfigVersion.cmake
  DESTINATION ${veldrax_cmake_dir})

# pkg-config: `pkg-config --cflags --libs veldrax`; --static for libveldrax.a.
# Relative to the file's own place, so the same file serves any prefix.
file(RELATIVE_PATH VELDRAX_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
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
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34)")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Converts black-and-white PCX images and DCX multi-page fax documents
 into TIFF files compressed with CCITT Group 4 (ITU-T T.6). Ships the
 veldrax program, the libveldrax C library (shared and static), its
 header, a CMake package and a pkg-config file.")
include(CPack)
