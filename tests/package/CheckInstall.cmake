# Installs a build into a fresh prefix and uses it as a host program would:
# the installed files, the SONAME and exports, `mizorel --version`, then a
# consumer built with find_package(Mizorel) and one built with pkg-config,
# each calling both functions on a fixture, against the installed tool's
# export of the same time index; and the GDAL plugin and the Python package
# when the build has them.
#   cmake -DBUILD_DIR=... -DWORK=... -DRAPGEN=... -DCONSUMER=... -DLIBDIR=lib
#         -DVERSION=X.Y.Z -DC_COMPILER=cc -DPYTHON=/usr/bin/python3 -P CheckInstall.cmake
cmake_minimum_required(VERSION 3.20)

# Runs a command; stops with its output when it fails. OUT names a variable
# for standard output, DIR the working directory, ENV the environment.
function(run)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "OUT;DIR" "COMMAND;ENV")
  if(NOT arg_DIR)
    set(arg_DIR "${WORK}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${arg_ENV} -- ${arg_COMMAND} WORKING_DIRECTORY "${arg_DIR}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    list(JOIN arg_COMMAND " " shown)
    message(FATAL_ERROR "${shown} (in ${arg_DIR}) failed (${rc}):\n${out}${err}")
  endif()
  if(arg_OUT)
    set(${arg_OUT} "${out}" PARENT_SCOPE)
  endif()
endfunction()

function(expect_same_file got want)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${got}" "${want}" RESULT_VARIABLE differ)
  if(differ)
    message(FATAL_ERROR "${got} differs from ${want}")
  endif()
endfunction()

set(prefix "${WORK}/prefix")
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
run(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")

string(REGEX MATCH "^[0-9]+" major "${VERSION}")
set(lib "${prefix}/${LIBDIR}")
foreach(file bin/mizorel include/Mizorel.h ${LIBDIR}/libMizorel.so.${VERSION} ${LIBDIR}/cmake/Mizorel/MizorelConfig.cmake
    ${LIBDIR}/cmake/Mizorel/MizorelConfigVersion.cmake ${LIBDIR}/pkgconfig/mizorel.pc
    share/man/man1/mizorel.1.gz share/doc/mizorel/copyright share/mizorel/qgis/rainfall.qml
    share/mizorel/qgis/rainfall-ramp.xml)
  if(NOT EXISTS "${prefix}/${file}" OR IS_SYMLINK "${prefix}/${file}")
    message(FATAL_ERROR "the install lacks the file ${file}")
  endif()
endforeach()
foreach(link libMizorel.so.${major} libMizorel.so)
  file(READ_SYMLINK "${lib}/${link}" target)
  if(NOT IS_SYMLINK "${lib}/${link}" OR NOT target MATCHES "^libMizorel\\.so\\.")
    message(FATAL_ERROR "${LIBDIR}/${link} is not a link to the library (${target})")
  endif()
endforeach()
# Nothing of the build tree in the CMake package.
file(GLOB packageFiles "${lib}/cmake/Mizorel/*.cmake")
foreach(file IN LISTS packageFiles)
  file(READ "${file}" text)
  string(FIND "${text}" "${BUILD_DIR}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "${file} names the build dir ${BUILD_DIR}")
  endif()
endforeach()

run(COMMAND readelf -d "${lib}/libMizorel.so.${VERSION}" OUT dynamic)
if(NOT dynamic MATCHES "Library soname: \\[libMizorel\\.so\\.${major}\\]")
  message(FATAL_ERROR "libMizorel.so.${VERSION} lacks the SONAME libMizorel.so.${major}:\n${dynamic}")
endif()
run(COMMAND nm -D --defined-only "${lib}/libMizorel.so.${VERSION}" OUT symbols)
string(REGEX MATCHALL "[^\n]+ [TtDdBbRrWwVv] [^\n]+" symbols "${symbols}")
list(TRANSFORM symbols REPLACE "^.* " "")
list(SORT symbols)
if(NOT symbols STREQUAL "Get_TimeIndex_Count;Read_RAP_File")
  message(FATAL_ERROR "libMizorel.so exports ${symbols}, not exactly Read_RAP_File and Get_TimeIndex_Count")
endif()
run(COMMAND "${prefix}/bin/mizorel" --version OUT version)
if(NOT version STREQUAL "mizorel ${VERSION}\n")
  message(FATAL_ERROR "mizorel --version prints '${version}', not 'mizorel ${VERSION}'")
endif()

# A fixture and what the installed tool exports of it.
set(index 1)
run(COMMAND "${RAPGEN}" --nx 9 --ny 7 --parts 3 "${WORK}/in.rap")
file(MAKE_DIRECTORY "${WORK}/tool")
run(COMMAND "${prefix}/bin/mizorel" export "${WORK}/in.rap" ${index} slice.csv DIR "${WORK}/tool")

# Runs a consumer in a directory of its own and compares what it wrote.
function(check_consumer name program)
  set(dir "${WORK}/run-${name}")
  file(MAKE_DIRECTORY "${dir}")
  run(COMMAND "${program}" "${WORK}/in.rap" slice.csv ${index} DIR "${dir}" OUT said ENV ${ARGN})
  if(NOT said STREQUAL "count 3\nread 0\n")
    message(FATAL_ERROR "the ${name} consumer printed '${said}', not 'count 3' and 'read 0'")
  endif()
  expect_same_file("${dir}/slice.csv" "${WORK}/tool/slice.csv")
  expect_same_file("${dir}/SWT_Level.CSV" "${WORK}/tool/SWT_Level.CSV")
  run(COMMAND readelf -d "${program}" OUT dynamic)
  if(NOT dynamic MATCHES "Shared library: \\[libMizorel\\.so\\.${major}\\]")
    message(FATAL_ERROR "the ${name} consumer does not need libMizorel.so.${major}:\n${dynamic}")
  endif()
endfunction()

# find_package(Mizorel VERSION): the CMake package of the prefix, nothing else.
run(COMMAND ${CMAKE_COMMAND} -S "${CONSUMER}" -B "${WORK}/cmake-build" -DCMAKE_C_COMPILER=${C_COMPILER}
  -DCMAKE_PREFIX_PATH=${prefix} -DMIZOREL_WANTED_VERSION=${VERSION} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
run(COMMAND ${CMAKE_COMMAND} --build "${WORK}/cmake-build")
check_consumer(cmake "${WORK}/cmake-build/consumer")

# pkg-config: only the prefix's pkgconfig directory.
run(COMMAND pkg-config --cflags --libs mizorel ENV PKG_CONFIG_LIBDIR=${lib}/pkgconfig OUT flags)
string(STRIP "${flags}" flags)
if(NOT flags STREQUAL "-I${prefix}/include -L${lib} -lMizorel")
  message(FATAL_ERROR "pkg-config --cflags --libs mizorel gives '${flags}'")
endif()
run(COMMAND pkg-config --modversion mizorel ENV PKG_CONFIG_LIBDIR=${lib}/pkgconfig OUT pcVersion)
if(NOT pcVersion STREQUAL "${VERSION}\n")
  message(FATAL_ERROR "mizorel.pc has the version '${pcVersion}'")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
run(COMMAND ${C_COMPILER} "${CONSUMER}/consumer.c" ${flags} -o "${WORK}/pkg-config-consumer")
check_consumer(pkg-config "${WORK}/pkg-config-consumer" LD_LIBRARY_PATH=${lib})

# The front ends, where the build has them, used from the prefix: GDAL's
# tools with the prefix's plugin directory, Python with its package directory.
set(checked "both consumers")
set(plugin "${lib}/gdalplugins/gdal_RAP.so")
if(EXISTS "${plugin}")
  find_program(GDALINFO gdalinfo REQUIRED)
  run(COMMAND ${GDALINFO} in.rap ENV GDAL_DRIVER_PATH=${lib}/gdalplugins OUT info)
  if(NOT info MATCHES "(^|\n)Driver: RAP/")
    message(FATAL_ERROR "gdalinfo with the installed plugin did not use the RAP driver:\n${info}")
  endif()
  string(APPEND checked ", gdalinfo")
endif()
set(pythonDir "${prefix}/lib/python3/dist-packages")
if(EXISTS "${pythonDir}/mizorel")
  run(COMMAND ${PYTHON} -c "import xarray; print(xarray.open_dataset('in.rap').sizes)"
    ENV PYTHONPATH=${pythonDir} OUT sizes)
  string(APPEND checked ", xarray.open_dataset")
endif()
message(STATUS "installed into ${prefix}; ${checked} ran")
