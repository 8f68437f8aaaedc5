# Install rules of every build: the library, its header, the tool, a CMake
# package (find_package(Mizorel) gives Mizorel::Mizorel), a pkg-config file
# (mizorel.pc) and the licence; natively also the tool's man page, on Windows
# the import libraries for mingw and MSVC and the module definition. The
# front ends install their own parts (components gdal and python).
#
#   cmake --install build/native --prefix DIR [--strip]
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(MIZOREL_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/Mizorel")
set(MIZOREL_DOC_DIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/mizorel")

# Hosts compile against the installed header.
target_include_directories(Mizorel INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

if(WIN32)
  # Import libraries made from the module definition: libMizorel.dll.a for
  # mingw (replacing the linker's own) and Mizorel.lib, in the short import
  # format of Microsoft's linker, for MSVC. On 32-bit x86 a stdcall caller
  # asks for _Read_RAP_File@16: the symbols keep that decoration while the
  # names they import are the undecorated exports (dlltool -k). The import
  # library of a --kill-at link names the symbols undecorated, which a caller
  # that declares the functions stdcall cannot link.
  find_program(MIZOREL_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    # Bytes of arguments each stdcall export removes, as the header declares them.
    set(stdcallArgumentBytes Read_RAP_File=16 Get_TimeIndex_Count=4)
    file(READ "${PROJECT_SOURCE_DIR}/exports/Mizorel.def" importDefinition)
    foreach(entry IN LISTS stdcallArgumentBytes)
      string(REPLACE "=" ";" entry "${entry}")
      list(GET entry 0 name)
      list(GET entry 1 bytes)
      string(REGEX REPLACE "([ \t])${name}([ \t]+@)" "\\1${name}@${bytes}\\2" importDefinition "${importDefinition}")
      if(NOT importDefinition MATCHES "[ \t]${name}@${bytes}[ \t]+@")
        message(FATAL_ERROR "exports/Mizorel.def has no entry '${name} @N'")
      endif()
    endforeach()
    set(importDef "${CMAKE_BINARY_DIR}/implib/Mizorel-stdcall.def")
    file(GENERATE OUTPUT "${importDef}" CONTENT "${importDefinition}")
    set(llvmMachine i386)
    set(killAt -k)
  else()
    set(importDef "${PROJECT_SOURCE_DIR}/exports/Mizorel.def")
    set(llvmMachine i386:x86-64)
    set(killAt)
  endif()
  set(MIZOREL_MSVC_IMPLIB "${CMAKE_BINARY_DIR}/Mizorel.lib")
  # dlltool names the archive's members after the output path: a relative one
  # keeps the build dir out of them.
  add_custom_command(TARGET Mizorel POST_BUILD
    COMMAND ${CMAKE_DLLTOOL} ${killAt} -d "${importDef}" -D Mizorel.dll -l "$<TARGET_LINKER_FILE_NAME:Mizorel>"
    COMMAND ${MIZOREL_LLVM_DLLTOOL} -m ${llvmMachine} ${killAt} -d "${importDef}" -D Mizorel.dll
            -l "${MIZOREL_MSVC_IMPLIB}"
    BYPRODUCTS "${MIZOREL_MSVC_IMPLIB}"
    WORKING_DIRECTORY "$<TARGET_LINKER_FILE_DIR:Mizorel>"
    COMMENT "Import libraries of Mizorel.dll for mingw and MSVC" VERBATIM)
  install(FILES "${MIZOREL_MSVC_IMPLIB}" "${PROJECT_SOURCE_DIR}/exports/Mizorel.def"
    DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
endif()

install(TARGETS Mizorel EXPORT MizorelTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES "${PROJECT_SOURCE_DIR}/include/Mizorel.h" DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT development)
install(TARGETS mizorel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
if(NOT CMAKE_CROSSCOMPILING)
  # For QGIS: the rainfall layer style (Layer Properties -> Symbology -> Style ->
  # Load Style) and its colour ramp as a style library (Style Manager -> Import).
  install(FILES "${MIZOREL_QGIS_FILES_DIR}/rainfall.qml" "${MIZOREL_QGIS_FILES_DIR}/rainfall-ramp.xml"
    DESTINATION ${CMAKE_INSTALL_DATADIR}/mizorel/qgis COMPONENT tool)
endif()

# The CMake package. Its version file also refuses a build of the other
# pointer width.
install(EXPORT MizorelTargets NAMESPACE Mizorel:: DESTINATION ${MIZOREL_CMAKE_DIR} COMPONENT development)
configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/MizorelConfig.cmake.in"
  "${CMAKE_BINARY_DIR}/package/MizorelConfig.cmake" INSTALL_DESTINATION ${MIZOREL_CMAKE_DIR})
write_basic_package_version_file("${CMAKE_BINARY_DIR}/package/MizorelConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES "${CMAKE_BINARY_DIR}/package/MizorelConfig.cmake"
  "${CMAKE_BINARY_DIR}/package/MizorelConfigVersion.cmake"
  DESTINATION ${MIZOREL_CMAKE_DIR} COMPONENT development)

# mizorel.pc names the prefix installed into (--prefix, or the packages'
# /usr), so it is written when installing.
set(MIZOREL_PC_PREFIX "@CMAKE_INSTALL_PREFIX@")
configure_file("${PROJECT_SOURCE_DIR}/cmake/mizorel.pc.in" "${CMAKE_BINARY_DIR}/package/mizorel.pc.in" @ONLY)
install(CODE "
  configure_file(\"${CMAKE_BINARY_DIR}/package/mizorel.pc.in\" \"${CMAKE_BINARY_DIR}/package/installed/mizorel.pc\" @ONLY)
  file(INSTALL \"${CMAKE_BINARY_DIR}/package/installed/mizorel.pc\"
    DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")"
  COMPONENT development)

if(NOT CMAKE_CROSSCOMPILING)
  # The man page, from the tool's own --help and --version.
  find_program(MIZOREL_HELP2MAN help2man)
  find_program(MIZOREL_GZIP gzip)
  if(MIZOREL_HELP2MAN AND MIZOREL_GZIP)
    set(manPage "${CMAKE_BINARY_DIR}/man/mizorel.1")
    add_custom_command(OUTPUT "${manPage}.gz"
      COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:mizorel> -DHELP2MAN=${MIZOREL_HELP2MAN} -DGZIP=${MIZOREL_GZIP}
              -DOUT=${manPage} -P "${PROJECT_SOURCE_DIR}/cmake/ManPage.cmake"
      DEPENDS mizorel "${PROJECT_SOURCE_DIR}/cmake/ManPage.cmake" COMMENT "Man page of mizorel" VERBATIM)
    add_custom_target(mizorel_man ALL DEPENDS "${manPage}.gz")
    install(FILES "${manPage}.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
  else()
    message(STATUS "help2man or gzip not found: no man page for mizorel (scripts/setup installs help2man)")
  endif()
  # The licence, in the form Debian keeps it.
  file(READ "${PROJECT_SOURCE_DIR}/LICENSE" licence)
  string(REGEX REPLACE "^[^\n]*\n\n[^\n]*\n\n" "" licenceTerms "${licence}")
  string(REGEX REPLACE "\n+$" "" licenceTerms "${licenceTerms}")
  string(REGEX REPLACE "\n\n" "\n.\n" licenceTerms "${licenceTerms}")
  string(REGEX REPLACE "\n" "\n " licenceTerms "${licenceTerms}")
  string(REGEX REPLACE "^Copyright \\(c\\) " "" copyrightHolder "${MIZOREL_COPYRIGHT}")
  file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/package/copyright" CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: Mizorel

Files: *
Copyright: ${copyrightHolder}
License: Expat
 ${licenceTerms}
")
  install(FILES "${CMAKE_BINARY_DIR}/package/copyright" DESTINATION ${MIZOREL_DOC_DIR} COMPONENT library)
else()
  install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION ${MIZOREL_DOC_DIR} COMPONENT library)
endif()
