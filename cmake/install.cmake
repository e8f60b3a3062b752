# What `cmake --install` puts in place, and the Debian package made from it:
# the program and the archive script, both libraries, the C header, a CMake
# package, a pkg-config file, the manual pages, the copyright and changelog.
include(CMakePackageConfigHelpers)

# The libraries go to the multiarch folder (lib/x86_64-linux-gnu) wherever
# the compiler names one, under any prefix: GNUInstallDirs does so for /usr
# alone, and Debian's loader, pkg-config and CMake search it under
# /usr/local as well. A libdir other than the default lib is kept.
set(veldrax_libdir ${CMAKE_INSTALL_LIBDIR})
if(CMAKE_LIBRARY_ARCHITECTURE AND CMAKE_INSTALL_LIBDIR STREQUAL "lib")
  set(veldrax_libdir lib/${CMAKE_LIBRARY_ARCHITECTURE})
endif()

# The installed programs link the system's libraries dynamically, so that
# their security updates reach them. When the build tree's program is static
# (for its start-up time in measurements), the installed one is built
# beside it from the same objects. The program with proof goes to libexec,
# where the program finds it.
get_target_property(veldrax_link_options veldrax LINK_OPTIONS)
if("-static" IN_LIST veldrax_link_options)
  add_executable(veldrax_installed ${veldrax_plain_objects})
  set_target_properties(veldrax_installed PROPERTIES OUTPUT_NAME veldrax
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/installed)
  target_link_libraries(veldrax_installed PRIVATE veldrax_headers)
  target_link_options(veldrax_installed PRIVATE -Wl,-z,relro,-z,now)
  # Beside it, where the build tree's installed program looks first.
  add_executable(veldrax_proof_installed ${veldrax_proof_objects})
  set_target_properties(veldrax_proof_installed PROPERTIES OUTPUT_NAME veldrax-proof
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/installed)
  target_link_libraries(veldrax_proof_installed PRIVATE veldrax_headers PkgConfig::VELDRAX_DEPS)
  target_link_options(veldrax_proof_installed PRIVATE -Wl,-z,relro,-z,now)
  add_dependencies(veldrax_installed veldrax_proof_installed)
  set(veldrax_program veldrax_installed)
  set(veldrax_proof_installed_program veldrax_proof_installed)
else()
  set(veldrax_program veldrax)
  set(veldrax_proof_installed_program veldrax_proof_program)
endif()
install(TARGETS ${veldrax_program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS ${veldrax_proof_installed_program} RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/veldrax)
install(PROGRAMS scripts/convert-archive DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME veldrax-archive)
install(TARGETS veldrax_static veldrax_shared EXPORT veldraxTargets
  ARCHIVE DESTINATION ${veldrax_libdir}
  LIBRARY DESTINATION ${veldrax_libdir} NAMELINK_COMPONENT Unspecified)
install(FILES include/veldrax.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# A stripped install (`cmake --install --strip`, and cpack with
# CPACK_STRIP_FILES) also drops what dh_strip drops in Debian's own builds:
# the .comment and .note sections, and the archive's debug information.
if(CMAKE_STRIP)
  foreach(dir bin lib)
    set(d ${CMAKE_INSTALL_BINDIR})
    if(dir STREQUAL lib)
      set(d ${veldrax_libdir})
    endif()
    if(IS_ABSOLUTE "${d}")
      set(veldrax_strip_${dir} "\$ENV{DESTDIR}${d}")
    else()
      set(veldrax_strip_${dir} "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${d}")
    endif()
  endforeach()
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      foreach(how \"${veldrax_strip_bin}/veldrax;${veldrax_strip_lib}/libveldrax.so.${PROJECT_VERSION}\"
                  \"--strip-debug;--enable-deterministic-archives;${veldrax_strip_lib}/libveldrax.a\")
        execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note \${how}
          RESULT_VARIABLE status)
        if(NOT status EQUAL 0)
          message(FATAL_ERROR \"${CMAKE_STRIP} failed on \${how}\")
        endif()
      endforeach()
    endif()
  ")
endif()

# Manual pages and the changelog compressed as Debian's policy wants
# (gzip -9n: no name or time in the header, so the bytes do not change from
# build to build); uncompressed where there is no gzip.
find_program(VELDRAX_GZIP gzip)
mark_as_advanced(VELDRAX_GZIP)
set(veldrax_compressed)
function(veldrax_compress source name destination)
  if(VELDRAX_GZIP)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/compressed/${name})
    add_custom_command(OUTPUT ${out}.gz
      COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/${source} ${out}
      COMMAND ${VELDRAX_GZIP} -9nf ${out}
      DEPENDS ${PROJECT_SOURCE_DIR}/${source} VERBATIM)
    install(FILES ${out}.gz DESTINATION ${destination})
    set(veldrax_compressed ${veldrax_compressed} ${out}.gz PARENT_SCOPE)
  else()
    install(FILES ${source} DESTINATION ${destination} RENAME ${name})
  endif()
endfunction()
veldrax_compress(doc/veldrax.1 veldrax.1 ${CMAKE_INSTALL_MANDIR}/man1)
veldrax_compress(doc/veldrax-archive.1 veldrax-archive.1 ${CMAKE_INSTALL_MANDIR}/man1)
veldrax_compress(doc/veldrax.3 veldrax.3 ${CMAKE_INSTALL_MANDIR}/man3)
veldrax_compress(packaging/changelog changelog ${CMAKE_INSTALL_DOCDIR})
if(veldrax_compressed)
  add_custom_target(veldrax_compressed_docs ALL DEPENDS ${veldrax_compressed})
endif()
install(FILES packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The changelog's newest entry names the version the package says it is.
file(STRINGS packaging/changelog veldrax_changelog_head LIMIT_COUNT 1)
if(NOT veldrax_changelog_head MATCHES "^veldrax \\(${PROJECT_VERSION}\\) ")
  message(WARNING "packaging/changelog begins with '${veldrax_changelog_head}', not with version ${PROJECT_VERSION}")
endif()

# The C++ runtime libraries the C linker leaves out: libveldrax.a needs them
# when a C program links it, libveldrax.so carries its own copy.
set(VELDRAX_CXX_RUNTIME ${CMAKE_CXX_IMPLICIT_LINK_LIBRARIES})
list(REMOVE_ITEM VELDRAX_CXX_RUNTIME ${CMAKE_C_IMPLICIT_LINK_LIBRARIES})
list(REMOVE_DUPLICATES VELDRAX_CXX_RUNTIME)

# find_package(veldrax) gives veldrax::veldrax (shared) and veldrax::static,
# which brings libtiff, libcrypto and libqpdf (found by veldraxConfig.cmake) and the
# C++ runtime.
set_target_properties(veldrax_static PROPERTIES EXPORT_NAME static)
target_link_libraries(veldrax_static INTERFACE $<INSTALL_INTERFACE:TIFF::TIFF> $<INSTALL_INTERFACE:OpenSSL::Crypto>
                      $<INSTALL_INTERFACE:qpdf::libqpdf>)
foreach(runtime IN LISTS VELDRAX_CXX_RUNTIME)
  target_link_libraries(veldrax_static INTERFACE $<INSTALL_INTERFACE:${runtime}>)
endforeach()
set(veldrax_cmake_dir ${veldrax_libdir}/cmake/veldrax)
install(EXPORT veldraxTargets NAMESPACE veldrax:: DESTINATION ${veldrax_cmake_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/veldraxConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/veldraxConfig.cmake INSTALL_DESTINATION ${veldrax_cmake_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/veldraxConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/veldraxConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/veldraxConfigVersion.cmake
  DESTINATION ${veldrax_cmake_dir})

# pkg-config: `pkg-config --cflags --libs veldrax`; with --static it adds
# libtiff's and libcrypto's libraries and the C++ runtime libveldrax.a
# needs. The paths are plain (-I/usr/include), from the prefix the tree is
# installed to, so the file is written when it is installed: the prefix of
# `cmake --install --prefix`, /usr in the package.
if(IS_ABSOLUTE "${veldrax_libdir}")
  set(VELDRAX_PC_LIBDIR "${veldrax_libdir}")
else()
  set(VELDRAX_PC_LIBDIR "\${prefix}/${veldrax_libdir}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(VELDRAX_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(VELDRAX_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
list(TRANSFORM VELDRAX_CXX_RUNTIME PREPEND -l OUTPUT_VARIABLE pc_runtime)
list(JOIN pc_runtime " " VELDRAX_PC_LIBS_PRIVATE)
set(VELDRAX_PC_PREFIX "@VELDRAX_PC_PREFIX@")  # kept for the install step
configure_file(${CMAKE_CURRENT_LIST_DIR}/veldrax.pc.in ${CMAKE_CURRENT_BINARY_DIR}/veldrax.pc.in @ONLY)
if(IS_ABSOLUTE "${veldrax_libdir}")
  set(veldrax_pc_dir "${veldrax_libdir}/pkgconfig")
else()
  set(veldrax_pc_dir "\${CMAKE_INSTALL_PREFIX}/${veldrax_libdir}/pkgconfig")
endif()
install(CODE "
  set(VELDRAX_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(pc \"\$ENV{DESTDIR}${veldrax_pc_dir}/veldrax.pc\")
  message(STATUS \"Installing: \${pc}\")
  configure_file(\"${CMAKE_CURRENT_BINARY_DIR}/veldrax.pc.in\" \"\${pc}\" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${pc}\")
")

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
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS parallel)
# What building against the library needs: veldrax.pc and the CMake package
# name libtiff and libcrypto as dependencies.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libtiff-dev, libssl-dev")
# Depends is read from the binaries with dpkg-shlibdeps, at cpack time
# (packaging/cpack-options.cmake.in): the static C++ runtime inside
# libveldrax.so calls newer libc functions than the library's own code, and
# the program needs libtiff, libcrypto and the C++ runtime packages. CPack
# can run dpkg-shlibdeps itself, but then also writes ldconfig calls into
# postinst and postrm, which the triggers file below has replaced; the
# shlibs file for packages built against libveldrax.so.1 is written here
# for the same reason.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/debian-control/shlibs
  "libveldrax ${PROJECT_VERSION_MAJOR} veldrax (>= ${PROJECT_VERSION})\n")
configure_file(packaging/triggers ${CMAKE_CURRENT_BINARY_DIR}/debian-control/triggers COPYONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_BINARY_DIR}/debian-control/shlibs ${CMAKE_CURRENT_BINARY_DIR}/debian-control/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
find_program(VELDRAX_DPKG_SHLIBDEPS dpkg-shlibdeps)
mark_as_advanced(VELDRAX_DPKG_SHLIBDEPS)
execute_process(COMMAND getconf GNU_LIBC_VERSION OUTPUT_VARIABLE libc_version
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(libc_version MATCHES "([0-9]+\\.[0-9]+)")
  set(VELDRAX_LIBC_FLOOR "libc6 (>= ${CMAKE_MATCH_1})")
else()
  set(VELDRAX_LIBC_FLOOR "libc6")
endif()
configure_file(packaging/cpack-options.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/cpack-options.cmake.in @ONLY)
file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/cpack-options.cmake
  INPUT ${CMAKE_CURRENT_BINARY_DIR}/cpack-options.cmake.in)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/cpack-options.cmake)
# Continuation lines get their leading space from CPack; one more would
# make dpkg show them verbatim.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Converts black-and-white PCX images and DCX multi-page fax documents
into TIFF files compressed with CCITT Group 4 (ITU-T T.6). Ships the
veldrax program, the veldrax-archive script that converts folder trees
on GNU parallel, the libveldrax C library (shared and static), its
header, a CMake package and a pkg-config file.")
include(CPack)
