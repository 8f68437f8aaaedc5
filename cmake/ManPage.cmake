# The man page of mizorel, mizorel.1.gz, by help2man from the tool's --help
# and --version, with a section COMMANDS holding each command's own --help.
#   cmake -DTOOL=mizorel -DHELP2MAN=help2man -DGZIP=gzip -DOUT=man/mizorel.1 -P ManPage.cmake
cmake_minimum_required(VERSION 3.20)

function(tool_help out)
  execute_process(COMMAND "${TOOL}" ${ARGN} --help OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${TOOL} ${ARGN} --help failed (${rc})")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The commands, as the tool's help lists them.
tool_help(help)
string(REGEX MATCH "\nSubcommands:\n(  [a-z]+ +[^\n]*\n)+" listing "${help}")
string(REGEX MATCHALL "\n  [a-z]+ " commands "${listing}")
list(TRANSFORM commands STRIP)
if(NOT commands)
  message(FATAL_ERROR "${TOOL} --help lists no commands")
endif()

# Each command's help as it prints it, in roff: backslashes escaped, lines
# that start with a control character made plain text.
set(include "[COMMANDS]\n")
foreach(command IN LISTS commands)
  tool_help(text ${command})
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  string(APPEND include ".SS ${command}\n.nf\n${text}.fi\n")
endforeach()
get_filename_component(dir "${OUT}" DIRECTORY)
file(MAKE_DIRECTORY "${dir}")
file(WRITE "${OUT}.include" "${include}")

execute_process(COMMAND "${HELP2MAN}" --no-info --section=1 --source=Mizorel
  "--name=read JMA RAP and GRIB2 rainfall files, export time slices as grid CSV" "--include=${OUT}.include"
  "--output=${OUT}" "${TOOL}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man failed (${rc})")
endif()
execute_process(COMMAND "${GZIP}" -9nf "${OUT}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip ${OUT} failed (${rc})")
endif()
