# The Debian package of a native build (CPack DEB): everything the install
# rules install, the front ends included, in one package mizorel_VERSION_ARCH.deb.
# Build it from a Release build configured with the prefix /usr (the release
# preset: `cmake --workflow --preset release` writes it into dist/), so that
# libraries land in Debian's multiarch directory and the GDAL plugin where
# Debian's GDAL looks for plugins.
if(WIN32)
  return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mizorel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the Mizorel developers")
set(CPACK_PACKAGE_CONTACT "Mizorel developers <mizorel@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "reader of JMA RAP and GRIB2 rainfall files")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
# Install under DESTDIR with the real prefix: files written at install time
# (mizorel.pc) name /usr, not the staging directory.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

get_cmake_property(MIZOREL_INSTALL_COMPONENTS COMPONENTS)
set(description "Mizorel reads RAP files, the gridded rainfall files of the Japan
Meteorological Agency whose head begins with JMARAP, in either byte order,
and the Agency's GRIB2 rainfall files with run-length packing (template 5.200).
.
This package holds the mizorel tool (count, export, info, mesh, preview,
series, check, torap),
the shared library libMizorel.so with its two C functions Read_RAP_File and
Get_TimeIndex_Count, its header, a CMake package and a pkg-config file.")
set(depends)
if("gdal" IN_LIST MIZOREL_INSTALL_COMPONENTS)
  string(APPEND description "
GDAL reads RAP files through the plugin gdal_RAP.")
endif()
if("python" IN_LIST MIZOREL_INSTALL_COMPONENTS)
  string(APPEND description "
Python opens them as xarray datasets (xarray.open_dataset).")
  list(APPEND depends python3-numpy python3-xarray)
  # The extension module is built for the build's Python, major.minor: the
  # bounds dh_python3 would give.
  execute_process(COMMAND ${Python3_EXECUTABLE} -c "import sys; print('%d.%d' % sys.version_info[:2])"
    OUTPUT_VARIABLE pythonVersion OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT pythonVersion MATCHES "^3\\.[0-9]+$")
    message(FATAL_ERROR "cannot ask ${Python3_EXECUTABLE} for its version")
  endif()
  string(REGEX REPLACE "^3\\." "" pythonMinor "${pythonVersion}")
  math(EXPR nextMinor "${pythonMinor} + 1")
  list(APPEND depends "python3 (>= ${pythonVersion}~)" "python3 (<< 3.${nextMinor})")
endif()

# The font of the animations' labels (preview --animate), read at run time.
list(APPEND depends fonts-dejavu-core)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${description}")
# The libraries' own packages (libc6, libstdc++6, libpng16-16, libgdal32 ...)
# from dpkg-shlibdeps; what Python code imports, by name.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
list(JOIN depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
set(recommends)
if("gdal" IN_LIST MIZOREL_INSTALL_COMPONENTS)
  list(APPEND recommends gdal-bin)
endif()
if("python" IN_LIST MIZOREL_INSTALL_COMPONENTS)
  # What `python3 -m mizorel convert` imports: it names the package to
  # install when one is missing. h5py writes NetCDF chunks that the workers
  # compressed (without it this process compresses them, one at a time).
  list(APPEND recommends python3-dask python3-distributed python3-zarr python3-netcdf4 python3-h5py)
endif()
list(JOIN recommends ", " CPACK_DEBIAN_PACKAGE_RECOMMENDS)
# libMizorel.so.1 for packages that link it (shlibs). CPack warns that the
# GDAL plugin and the Python extension, modules loaded by path, have no SONAME;
# they need none. The linker cache is
# renewed by dpkg's ldconfig trigger (CPack also has its maintainer scripts
# call ldconfig where it writes them).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${PROJECT_SOURCE_DIR}/cmake/debian/triggers")
if("python" IN_LIST MIZOREL_INSTALL_COMPONENTS)
  # Byte code made on installation and removed before removal (py3compile,
  # py3clean), so that no __pycache__ outlives the package.
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${PROJECT_SOURCE_DIR}/cmake/debian/postinst"
    "${PROJECT_SOURCE_DIR}/cmake/debian/prerm")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# /usr/share/doc/mizorel/changelog.gz: a native package's changelog, in
# Debian's format. Its date is SOURCE_DATE_EPOCH's when that is set.
string(TIMESTAMP changelogDate "%a, %d %b %Y 00:00:00 +0000" UTC)
file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/package/changelog" CONTENT
"mizorel (${PROJECT_VERSION}) unstable; urgency=medium

  * Release ${PROJECT_VERSION}.

 -- ${CPACK_PACKAGE_CONTACT}  ${changelogDate}
")
add_custom_command(OUTPUT "${CMAKE_BINARY_DIR}/package/changelog.gz"
  COMMAND gzip -9nkf "${CMAKE_BINARY_DIR}/package/changelog"
  DEPENDS "${CMAKE_BINARY_DIR}/package/changelog" VERBATIM)
add_custom_target(mizorel_changelog ALL DEPENDS "${CMAKE_BINARY_DIR}/package/changelog.gz")
install(FILES "${CMAKE_BINARY_DIR}/package/changelog.gz" DESTINATION ${MIZOREL_DOC_DIR} COMPONENT library)

# /usr/share/doc/mizorel/README.md.gz, the front page, and gdal.md.gz, the
# GDAL driver's page (its help topic), as Debian compresses its documentation.
add_custom_command(OUTPUT "${CMAKE_BINARY_DIR}/package/README.md.gz"
  COMMAND gzip -9nc "${PROJECT_SOURCE_DIR}/README.md" > "${CMAKE_BINARY_DIR}/package/README.md.gz"
  DEPENDS "${PROJECT_SOURCE_DIR}/README.md" VERBATIM)
add_custom_command(OUTPUT "${CMAKE_BINARY_DIR}/package/gdal.md.gz"
  COMMAND gzip -9nc "${PROJECT_SOURCE_DIR}/docs/gdal.md" > "${CMAKE_BINARY_DIR}/package/gdal.md.gz"
  DEPENDS "${PROJECT_SOURCE_DIR}/docs/gdal.md" VERBATIM)
add_custom_target(mizorel_readme_doc ALL
  DEPENDS "${CMAKE_BINARY_DIR}/package/README.md.gz" "${CMAKE_BINARY_DIR}/package/gdal.md.gz")
install(FILES "${CMAKE_BINARY_DIR}/package/README.md.gz" "${CMAKE_BINARY_DIR}/package/gdal.md.gz"
  DESTINATION ${MIZOREL_DOC_DIR} COMPONENT library)

include(CPack)
