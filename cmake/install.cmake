# What `cmake --install` puts in place, and the Debian packages made from it:
# the program and the archive script, both libraries, the C header, a CMake
# package, a pkg-config file, the manual pages, the copyright and changelog.
include(CMakePackageConfigHelpers)

# Three install components, one Debian package each, split as Debian splits
# a library: the program (veldrax), the shared library under its SONAME
# (libveldrax1) and what building against it needs (libveldrax-dev). Rules
# that name no component belong to the program.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME program)
set(veldrax_lib_package libveldrax${PROJECT_VERSION_MAJOR})
set(veldrax_dev_package libveldrax-dev)
# Folders get 0755 whatever the umask of the build.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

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
  # It loads libc alone: the C++ runtime is linked in, as in the shared
  # library, which saves a plain conversion a millisecond's loading of it.
  target_link_options(veldrax_installed PRIVATE -static-libstdc++ -static-libgcc -Wl,-z,relro,-z,now)
  # Beside it, where the build tree's installed program looks first.
  add_executable(veldrax_proof_tiff_installed ${veldrax_proof_tiff_objects})
  set_target_properties(veldrax_proof_tiff_installed PROPERTIES OUTPUT_NAME veldrax-proof-tiff
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/installed)
  target_link_libraries(veldrax_proof_tiff_installed PRIVATE veldrax_headers PkgConfig::VELDRAX_DEPS)
  target_link_options(veldrax_proof_tiff_installed PRIVATE -Wl,-z,relro,-z,now)
  add_executable(veldrax_proof_installed ${veldrax_proof_objects})
  set_target_properties(veldrax_proof_installed PROPERTIES OUTPUT_NAME veldrax-proof
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/installed)
  target_link_libraries(veldrax_proof_installed PRIVATE veldrax_headers PkgConfig::VELDRAX_DEPS PkgConfig::VELDRAX_QPDF)
  target_link_options(veldrax_proof_installed PRIVATE -Wl,-z,relro,-z,now)
  add_dependencies(veldrax_installed veldrax_proof_tiff_installed veldrax_proof_installed)
  set(veldrax_program veldrax_installed)
  set(veldrax_proof_tiff_installed_program veldrax_proof_tiff_installed)
  set(veldrax_proof_installed_program veldrax_proof_installed)
else()
  set(veldrax_program veldrax)
  set(veldrax_proof_tiff_installed_program veldrax_proof_tiff_program)
  set(veldrax_proof_installed_program veldrax_proof_program)
endif()
install(TARGETS ${veldrax_program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
install(TARGETS ${veldrax_proof_tiff_installed_program} ${veldrax_proof_installed_program}
        RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/veldrax COMPONENT program)
install(PROGRAMS archive/veldrax-archive DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME veldrax-archive
        COMPONENT program)
install(TARGETS veldrax_static veldrax_shared EXPORT veldraxTargets
  ARCHIVE DESTINATION ${veldrax_libdir} COMPONENT development
  LIBRARY DESTINATION ${veldrax_libdir} COMPONENT library NAMELINK_COMPONENT development)
install(FILES include/veldrax.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
# A stripped install (`cmake --install --strip`, and cpack with
# CPACK_STRIP_FILES) also drops what dh_strip drops in Debian's own builds:
# the .comment and .note sections, and the archive's debug information.
if(CMAKE_STRIP)
  foreach(dir bin lib libexec)
    set(d ${CMAKE_INSTALL_BINDIR})
    if(dir STREQUAL lib)
      set(d ${veldrax_libdir})
    elseif(dir STREQUAL libexec)
      set(d ${CMAKE_INSTALL_LIBEXECDIR})
    endif()
    if(IS_ABSOLUTE "${d}")
      set(veldrax_strip_${dir} "\$ENV{DESTDIR}${d}")
    else()
      set(veldrax_strip_${dir} "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${d}")
    endif()
  endforeach()
  # Each component strips its own binary: a component's install has the
  # others' files absent.
  foreach(what "program;${veldrax_strip_bin}/veldrax;${veldrax_strip_libexec}/veldrax/veldrax-proof;${veldrax_strip_libexec}/veldrax/veldrax-proof-tiff"
               "library;${veldrax_strip_lib}/libveldrax.so.${PROJECT_VERSION}"
               "development;--strip-debug;--enable-deterministic-archives;${veldrax_strip_lib}/libveldrax.a")
    list(POP_FRONT what component)
    install(CODE "
      if(CMAKE_INSTALL_DO_STRIP)
        execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note ${what}
          RESULT_VARIABLE status)
        if(NOT status EQUAL 0)
          message(FATAL_ERROR \"${CMAKE_STRIP} failed on ${what}\")
        endif()
      endif()
    " COMPONENT ${component})
  endforeach()
endif()

# Manual pages and the changelog compressed as Debian's policy wants
# (gzip -9n: no name or time in the header, so the bytes do not change from
# build to build); uncompressed where there is no gzip.
find_program(VELDRAX_GZIP gzip)
mark_as_advanced(VELDRAX_GZIP)
set(veldrax_compressed)
# veldrax_compress(SOURCE NAME COMPONENT DESTINATION): the rule that
# compresses a file is made once, however many packages install it.
function(veldrax_compress source name component destination)
  if(VELDRAX_GZIP)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/compressed/${name})
    if(NOT ${out}.gz IN_LIST veldrax_compressed)
      add_custom_command(OUTPUT ${out}.gz
        COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/${source} ${out}
        COMMAND ${VELDRAX_GZIP} -9nf ${out}
        DEPENDS ${PROJECT_SOURCE_DIR}/${source} VERBATIM)
      set(veldrax_compressed ${veldrax_compressed} ${out}.gz PARENT_SCOPE)
    endif()
    install(FILES ${out}.gz DESTINATION ${destination} COMPONENT ${component})
  else()
    install(FILES ${source} DESTINATION ${destination} RENAME ${name} COMPONENT ${component})
  endif()
endfunction()
veldrax_compress(doc/veldrax.1 veldrax.1 program ${CMAKE_INSTALL_MANDIR}/man1)
veldrax_compress(doc/veldrax-archive.1 veldrax-archive.1 program ${CMAKE_INSTALL_MANDIR}/man1)
veldrax_compress(doc/veldrax.3 veldrax.3 development ${CMAKE_INSTALL_MANDIR}/man3)
# Every package has its own copyright file and changelog in
# share/doc/PACKAGE (CMAKE_INSTALL_DOCDIR is the program's, share/doc/veldrax),
# and its lintian overrides.
foreach(pair "program;veldrax" "library;${veldrax_lib_package}" "development;${veldrax_dev_package}")
  list(GET pair 0 component)
  list(GET pair 1 package)
  set(dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package})
  if(package STREQUAL PROJECT_NAME)
    set(dir ${CMAKE_INSTALL_DOCDIR})
  endif()
  veldrax_compress(packaging/changelog changelog ${component} ${dir})
  install(FILES packaging/copyright DESTINATION ${dir} COMPONENT ${component})
  configure_file(packaging/lintian-overrides.in ${CMAKE_CURRENT_BINARY_DIR}/lintian-overrides/${package}
    @ONLY NO_SOURCE_PERMISSIONS)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/lintian-overrides/${package}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT ${component})
endforeach()
if(veldrax_compressed)
  add_custom_target(veldrax_compressed_docs ALL DEPENDS ${veldrax_compressed})
endif()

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
install(EXPORT veldraxTargets NAMESPACE veldrax:: DESTINATION ${veldrax_cmake_dir} COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/veldraxConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/veldraxConfig.cmake INSTALL_DESTINATION ${veldrax_cmake_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/veldraxConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/veldraxConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/veldraxConfigVersion.cmake
  DESTINATION ${veldrax_cmake_dir} COMPONENT development)

# pkg-config: `pkg-config --cflags --libs veldrax` links libveldrax.so. The
# private fields name what libveldrax.a needs besides (libtiff, libcrypto,
# the C++ runtime), but -lveldrax takes libveldrax.so wherever both are
# installed: static links go through CMake's veldrax::static. The paths are plain (-I/usr/include), from the prefix the tree is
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
# The modules veldrax.pc requires; their packages are libveldrax-dev's
# dependencies, as are those of the C++ runtime's libraries.
set(VELDRAX_PC_REQUIRES "libtiff-4 libcrypto libqpdf")
list(TRANSFORM VELDRAX_CXX_RUNTIME PREPEND -l OUTPUT_VARIABLE pc_runtime)
list(JOIN pc_runtime " " VELDRAX_PC_LIBS_PRIVATE)
set(VELDRAX_PC_PREFIX "@VELDRAX_PC_PREFIX@")  # kept for the install step
configure_file(${CMAKE_CURRENT_LIST_DIR}/veldrax.pc.in ${CMAKE_CURRENT_BINARY_DIR}/veldrax.pc.in @ONLY)
if(IS_ABSOLUTE "${veldrax_libdir}")
  set(veldrax_pc_dir "${veldrax_libdir}/pkgconfig")
else()
  set(veldrax_pc_dir "\${CMAKE_INSTALL_PREFIX}/${veldrax_libdir}/pkgconfig")
endif()
# Written for the prefix at install time, then installed as the other files
# are: 0644 in folders of 0755, whatever the checkout's modes and umask.
# (file(INSTALL) adds DESTDIR itself.)
install(CODE "
  set(VELDRAX_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${CMAKE_CURRENT_BINARY_DIR}/veldrax.pc.in\" \"${CMAKE_CURRENT_BINARY_DIR}/pc-install/veldrax.pc\" @ONLY)
  file(INSTALL \"${CMAKE_CURRENT_BINARY_DIR}/pc-install/veldrax.pc\" DESTINATION \"${veldrax_pc_dir}\"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
" COMPONENT development)

# cpack -G DEB in the build folder: one package per component,
# PACKAGE_VERSION_ARCH.deb, for /usr.
set(CPACK_PACKAGE_NAME veldrax)
set(CPACK_PACKAGE_VENDOR "veldrax developers")
# No public address exists: packaging/lintian-overrides.in says so to lintian.
set(CPACK_PACKAGE_CONTACT "veldrax developers <veldrax@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL program library development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE veldrax)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME veldrax)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_RECOMMENDS "parallel, jq")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME ${veldrax_lib_package})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${veldrax_dev_package})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# Depends of all three are found at cpack time, once the binaries are built
# and installed (packaging/cpack-depends.cmake.in): the program's and the
# library's from their binaries with dpkg-shlibdeps, as CPack's own option
# would, without the ldconfig calls in maintainer scripts that option
# writes (the library's ldconfig trigger replaces them); the development
# package's from what veldrax.pc and libveldrax.a name. Without
# dpkg-shlibdeps cpack fails at once rather than make packages that cannot
# run (packaging/cpack-options.cmake.in).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
# The shlibs entry for packages built against libveldrax.so.1, and the
# trigger, are the library package's alone.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/debian-control/shlibs
  "libveldrax ${PROJECT_VERSION_MAJOR} ${veldrax_lib_package} (>= ${PROJECT_VERSION})\n")
configure_file(packaging/triggers ${CMAKE_CURRENT_BINARY_DIR}/debian-control/triggers COPYONLY)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_BINARY_DIR}/debian-control/shlibs ${CMAKE_CURRENT_BINARY_DIR}/debian-control/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
foreach(script cpack-options cpack-depends)
  configure_file(packaging/${script}.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/${script}.cmake.in @ONLY)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${script}.cmake
    INPUT ${CMAKE_CURRENT_BINARY_DIR}/${script}.cmake.in)
endforeach()
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/cpack-options.cmake)
# The first line of each is the package's synopsis. Continuation lines get
# their leading space from CPack; one more would make dpkg show them
# verbatim.
set(veldrax_about "veldrax converts black-and-white PCX images and DCX multi-page fax
documents into TIFF files compressed with CCITT Group 4 (ITU-T T.6), or into
PDF/A-1b files of one Group 4 image a page.")
set(CPACK_DEBIAN_PROGRAM_DESCRIPTION "${PROJECT_DESCRIPTION}
${veldrax_about}
.
This package holds the veldrax program and veldrax-archive, which converts
folder trees with GNU parallel.")
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION "PCX and DCX to Group 4 TIFF and PDF/A conversion library
${veldrax_about}
.
This package holds libveldrax, the shared C library.")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "PCX and DCX to Group 4 TIFF and PDF/A conversion library - development files
${veldrax_about}
.
This package holds what building C programs against libveldrax needs: the
header, the static library, a pkg-config file, a CMake package and the
manual page veldrax(3).")
include(CPack)
