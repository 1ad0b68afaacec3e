# cmake -DNOTICES_COMMAND=<the build's notices command, ;-separated> -DEXPECT=<notices>
#       -DSOURCE_DIR=<dir> -DWORK=<folder> -P notices_test.cmake
# The notices of the program as built are the expected ones, and a link input that
# no rule knows (a new library) stops them from being made.
cmake_minimum_required(VERSION 3.22)
set(cmd ${NOTICES_COMMAND})
list(FIND cmd "-P" at)
list(INSERT cmd ${at} "-DOUT=${WORK}/THIRD-PARTY-NOTICES")

execute_process(COMMAND ${cmd} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "notices of the program as built failed:\n${out}${err}")
endif()
if(NOT out MATCHES "notices: ${EXPECT} ->")
  message(FATAL_ERROR "expected the notices ${EXPECT}, got:\n${out}")
endif()
# Each notice whole, after the list of their titles.
file(READ "${WORK}/THIRD-PARTY-NOTICES" text)
string(REPLACE " " ";" names "${EXPECT}")
foreach(name IN LISTS names)
  file(READ "${SOURCE_DIR}/notices/${name}" body)
  string(FIND "${text}" "${body}" at)
  if(at LESS 0)
    message(FATAL_ERROR "THIRD-PARTY-NOTICES lacks notices/${name}")
  endif()
endforeach()

# The same link with one more archive, as a new dependency would add.
foreach(arg IN LISTS cmd)
  if(arg MATCHES "^-DMAP=(.*)$")
    set(map "${CMAKE_MATCH_1}")
  endif()
endforeach()
file(READ "${map}" linked)
file(WRITE "${WORK}/extra.map" "${linked}LOAD /usr/lib/x86_64-linux-gnu/libqkextra.a\n")
list(TRANSFORM cmd REPLACE "^-DMAP=.*$" "-DMAP=${WORK}/extra.map")
list(TRANSFORM cmd REPLACE "^-DOUT=.*$" "-DOUT=${WORK}/extra-notices")
execute_process(COMMAND ${cmd} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc EQUAL 0 OR NOT err MATCHES "no notice rule .*libqkextra\\.a" OR EXISTS "${WORK}/extra-notices")
  message(FATAL_ERROR "an unknown library was let through (status ${rc}):\n${out}${err}")
endif()
message(STATUS "notices as expected: ${EXPECT}; an unknown library is refused")
