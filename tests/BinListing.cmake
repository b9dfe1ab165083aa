cmake_minimum_required(VERSION 3.20)
# The program folder of the build (bin/) holds what the build made and
# nothing a test wrote: SAVE lists it before the suite, CHECK after it fails
# on any name that was not there before.
#   cmake -DMODE=SAVE|CHECK -DBIN=<build>/bin -DLIST=<file> -P BinListing.cmake
file(GLOB names RELATIVE "${BIN}" "${BIN}/*")
list(SORT names)
if(MODE STREQUAL "SAVE")
  string(REPLACE ";" "\n" text "${names}")
  file(WRITE "${LIST}" "${text}\n")
  return()
endif()
file(STRINGS "${LIST}" before)
set(added "")
foreach(name IN LISTS names)
  if(NOT name IN_LIST before)
    list(APPEND added "${name}")
  endif()
endforeach()
if(added)
  message(FATAL_ERROR "the suite left files in ${BIN}: ${added}")
endif()
