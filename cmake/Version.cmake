# One version for everything shipped: the project's. It names the shared
# library (libMizorel.so.X.Y.Z with the SONAME libMizorel.so.X), fills the
# version resources of Mizorel.dll and mizorel.exe, and is what
# `mizorel --version` prints and the packages carry.
set_target_properties(Mizorel PROPERTIES VERSION ${PROJECT_VERSION})
if(NOT WIN32)
  set_target_properties(Mizorel PROPERTIES SOVERSION ${PROJECT_VERSION_MAJOR})
endif()

# The licence's copyright line, for the version resources and the packages.
file(STRINGS "${PROJECT_SOURCE_DIR}/LICENSE" MIZOREL_COPYRIGHT REGEX "^Copyright " LIMIT_COUNT 1)

if(WIN32)
  # A VERSIONINFO resource compiled with windres and linked into the module.
  # windres runs as a command of its own: the directory's compile options are
  # the C++ compiler's, which windres does not take.
  function(mizorel_version_resource target fileName fileType description)
    set(MIZOREL_RC_FILE_NAME "${fileName}")
    set(MIZOREL_RC_FILE_TYPE ${fileType})
    set(MIZOREL_RC_DESCRIPTION "${description}")
    set(rc "${CMAKE_BINARY_DIR}/resources/${fileName}.rc")
    set(object "${CMAKE_BINARY_DIR}/resources/${fileName}.res.o")
    configure_file("${PROJECT_SOURCE_DIR}/cmake/Version.rc.in" "${rc}" @ONLY)
    add_custom_command(OUTPUT "${object}"
      COMMAND ${CMAKE_RC_COMPILER} -O coff -i "${rc}" -o "${object}"
      DEPENDS "${rc}" "${PROJECT_SOURCE_DIR}/cmake/Version.rc.in"
      COMMENT "Version resource of ${fileName}" VERBATIM)
    add_custom_target(${target}_version_resource DEPENDS "${object}")
    add_dependencies(${target} ${target}_version_resource)
    target_link_libraries(${target} PRIVATE "${object}")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${object}")
  endfunction()
  # The same bytes from the same sources: no link time in the image's header
  # or export directory.
  target_link_options(Mizorel PRIVATE -Wl,--no-insert-timestamp)
  target_link_options(mizorel PRIVATE -Wl,--no-insert-timestamp)
  mizorel_version_resource(Mizorel Mizorel.dll VFT_DLL "Reads JMA RAP rainfall files and writes time slices as grid CSV")
  mizorel_version_resource(mizorel mizorel.exe VFT_APP "Mizorel command-line tool for JMA RAP rainfall files")
endif()
