# Creates the Wine prefix of the Wine tests, unless it is there already.
#   cmake -DPREFIX=dir -P PrepareWinePrefix.cmake
cmake_minimum_required(VERSION 3.20)

find_program(WINEBOOT wineboot)
find_program(WINESERVER wineserver)
if(NOT WINEBOOT OR NOT WINESERVER)
  message(FATAL_ERROR "Wine is not installed (wineboot, wineserver); scripts/setup installs it")
endif()

if(NOT EXISTS "${PREFIX}/system.reg")
  file(REMOVE_RECURSE "${PREFIX}")
  set(ENV{WINEPREFIX} "${PREFIX}")
  set(ENV{WINEDEBUG} "-all")
  # No menu entries or file associations in the user's desktop environment.
  set(ENV{WINEDLLOVERRIDES} "winemenubuilder.exe=d")
  # Output to files: the Wine server that wineboot starts outlives it.
  execute_process(COMMAND ${WINEBOOT} -i RESULT_VARIABLE rc
    OUTPUT_FILE "${PREFIX}.log" ERROR_FILE "${PREFIX}.log" TIMEOUT 240)
  # The registry files are written when the server ends.
  execute_process(COMMAND ${WINESERVER} -w TIMEOUT 60)
  if(NOT rc EQUAL 0 OR NOT EXISTS "${PREFIX}/system.reg")
    file(READ "${PREFIX}.log" log)
    message(FATAL_ERROR "wineboot -i failed (${rc}) for ${PREFIX}:\n${log}")
  endif()
endif()

file(STRINGS "${PREFIX}/system.reg" arch REGEX "^#arch=")
if(NOT arch STREQUAL "#arch=win64")
  message(FATAL_ERROR "${PREFIX} is not a 64-bit prefix (${arch}): install wine64 and remove ${PREFIX}")
endif()
message(STATUS "Wine prefix ${PREFIX} ready")
