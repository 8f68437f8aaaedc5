# The Windows release archive mizorel-VERSION-windows.zip, from a 32-bit and
# a 64-bit build (presets win32, win64), each installed stripped:
#   x86/ and x64/   Mizorel.dll, mizorel.exe, Mizorel.lib (MSVC),
#                   libMizorel.dll.a (mingw), Mizorel.def
#   include/Mizorel.h
#   README.txt      the sections of docs/windows.md on the library and its hosts
#   LICENSE.txt
# Files carry the time of SOURCE_DATE_EPOCH when it is set.
#   cmake -DX86_BUILD=build/win32 -DX64_BUILD=build/win64 -DOUT_DIR=dist
#         -DWORK=build/windows-archive -P cmake/WindowsArchive.cmake
cmake_minimum_required(VERSION 3.20)
get_filename_component(sourceDir "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " shown)
    message(FATAL_ERROR "${shown} failed (${rc}):\n${out}")
  endif()
endfunction()

file(REMOVE_RECURSE "${WORK}")
set(archiveDir "${WORK}/archive")
set(version "")
foreach(arch x86 x64)
  if(arch STREQUAL "x86")
    set(build "${X86_BUILD}")
  else()
    set(build "${X64_BUILD}")
  endif()
  set(stage "${WORK}/stage-${arch}")
  run(${CMAKE_COMMAND} --install "${build}" --prefix "${stage}" --strip)
  # The version the build was made with, from its CMake package.
  file(STRINGS "${stage}/lib/cmake/Mizorel/MizorelConfigVersion.cmake" line REGEX "^set\\(PACKAGE_VERSION ")
  string(REGEX REPLACE "^set\\(PACKAGE_VERSION \"([^\"]+)\"\\).*" "\\1" buildVersion "${line}")
  if(version AND NOT version STREQUAL buildVersion)
    message(FATAL_ERROR "${X86_BUILD} is version ${version}, ${X64_BUILD} ${buildVersion}")
  endif()
  set(version "${buildVersion}")
  file(COPY "${stage}/bin/Mizorel.dll" "${stage}/bin/mizorel.exe" "${stage}/lib/Mizorel.lib"
    "${stage}/lib/libMizorel.dll.a" "${stage}/lib/Mizorel.def" DESTINATION "${archiveDir}/${arch}")
endforeach()
file(COPY "${sourceDir}/include/Mizorel.h" DESTINATION "${archiveDir}/include")

# Text files with Windows line ends.
function(write_windows_text path text)
  string(REGEX REPLACE "\r?\n" "\r\n" text "${text}")
  file(WRITE "${path}" "${text}")
endfunction()

# README.txt: the sections "The library" and "Which Mizorel.dll a host
# needs" of docs/windows.md, each up to the next section of its level.
file(READ "${sourceDir}/docs/windows.md" readme)
set(hostText "Mizorel ${version} for Windows\n\nx86\\ holds the 32-bit Mizorel.dll and mizorel.exe, x64\\ the 64-bit ones;\nMizorel.lib links them with MSVC, libMizorel.dll.a with mingw-w64.\n")
foreach(heading "The library" "Which Mizorel.dll a host needs")
  string(FIND "${readme}" "\n## ${heading}\n" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "docs/windows.md has no section '## ${heading}'")
  endif()
  math(EXPR start "${start} + 1")
  string(SUBSTRING "${readme}" ${start} -1 section)
  string(FIND "${section}" "\n## " end)
  if(NOT end EQUAL -1)
    string(SUBSTRING "${section}" 0 ${end} section)
  endif()
  string(REGEX REPLACE "\n+$" "\n" section "${section}")
  string(APPEND hostText "\n${section}")
endforeach()
write_windows_text("${archiveDir}/README.txt" "${hostText}")
file(READ "${sourceDir}/LICENSE" licence)
write_windows_text("${archiveDir}/LICENSE.txt" "${licence}")

# The archive, written beside its destination and then renamed into place.
set(archive "${OUT_DIR}/mizorel-${version}-windows.zip")
file(MAKE_DIRECTORY "${OUT_DIR}")
file(GLOB_RECURSE members RELATIVE "${archiveDir}" "${archiveDir}/*")
list(SORT members)
# Every member with the same time, and no extra fields (zip -X): those would
# hold each file's own access and change times.
string(TIMESTAMP mtime "%Y%m%d%H%M.%S" UTC)
execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC touch -t ${mtime} -- ${members}
  WORKING_DIRECTORY "${archiveDir}" RESULT_VARIABLE rc)
if(rc EQUAL 0)
  file(REMOVE "${archive}.part")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC zip -q -X -D "${archive}.part" ${members}
    WORKING_DIRECTORY "${archiveDir}" RESULT_VARIABLE rc)
endif()
if(NOT rc EQUAL 0)
  file(REMOVE "${archive}.part")
  message(FATAL_ERROR "writing ${archive} failed")
endif()
file(RENAME "${archive}.part" "${archive}")
message(STATUS "${archive}")
