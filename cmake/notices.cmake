# cmake -DMAP=<linker map> -DNINJA=<ninja, or empty> -DSOURCE_DIR=<dir> -DBINARY_DIR=<dir>
#       -DVERSION=<version> -DOUT=<file> -P notices.cmake
#
# Writes THIRD-PARTY-NOTICES for one built program, and fails when a piece of it has
# no rule below. The pieces are every input of its link (objects and archives,
# import libraries and shared libraries: the map's LOAD lines) and every header that
# the program's own objects were compiled with (the build's dependency log). A rule
# names a notice in notices/ or "-" for none; the first rule whose expression
# matches a path wins. The project's own files need none (LICENSE covers them).
#
# Why the rules bring what they bring:
# - A library linked in statically, and a header-only library, puts its code into
#   the program: its notice goes with it.
# - A shared library (Linux) stays a file of its own package, which the Debian
#   package depends on and which carries its copyright file; headers of a library
#   that is linked (statically or not) bring nothing beyond what the library brings.
# - GCC's start files, libgcc and libstdc++ (their templates, on Linux; the whole
#   archives, on Windows) are under the GCC runtime library exception, whose text
#   goes with the program either way.
# - The C library's start files and libc_nonshared.a, and the headers of the C
#   library and the kernel, are the system's own: every program built on Debian
#   has them, and Debian ships none with a notice of its own.
# - The sanitizers' runtimes: such builds are for testing and are never shipped.
cmake_minimum_required(VERSION 3.22)

set(qk_rules "")
function(qk_rule notice regex)
  list(APPEND qk_rules "${notice}" "${regex}")
  set(qk_rules "${qk_rules}" PARENT_SCOPE)
endfunction()
qk_rule(boost.txt "/include/boost/")
qk_rule(openssl.txt "/libssl\\.a$|/libcrypto\\.a$")
qk_rule(nghttp2.txt "/libnghttp2\\.a$")
qk_rule(utf8proc.txt "/libutf8proc\\.a$")
qk_rule(- "/include/openssl/|/include/nghttp2/|/include/utf8proc\\.h$")
qk_rule(gcc-runtime.txt "/libstdc\\+\\+\\.a$|/libgcc(_eh)?\\.a$|/crt(begin|end)S?\\.o$")
qk_rule(gcc-runtime.txt "/c\\+\\+/|^/usr/lib/gcc/[^/]+/[^/]+/include(-fixed)?/")
qk_rule(winpthreads.txt "/x86_64-w64-mingw32/lib/libpthread\\.a$|/libwinpthread\\.a$")
qk_rule(mingw-w64-runtime.txt "/x86_64-w64-mingw32/lib/[^/]+\\.(a|o)$")
qk_rule(- "^/usr/share/mingw-w64/include/|/x86_64-w64-mingw32/include/")
qk_rule(- "^/usr/lib/x86_64-linux-gnu/(Scrt1|crt1|crti|crtn)\\.o$|/libc_nonshared\\.a$")
qk_rule(- "/lib[a-z]*san(_preinit\\.o|\\.a|\\.so[.0-9]*)$|/libclang_rt\\.[^/]+$")
qk_rule(- "^(/usr)?/lib(64|/x86_64-linux-gnu|/gcc/[^/]+/[^/]+)?/[^/]+\\.so(\\.[0-9]+)*$")
qk_rule(- "^/usr/include/([^/]+\\.h$|(x86_64-linux-gnu|arpa|asm-generic|linux|net|netinet|netpacket|rpc|sys)/)")
qk_rule(- "^/usr/lib/linux/uapi/")  # the kernel's headers on Debian 13

foreach(var MAP SOURCE_DIR BINARY_DIR VERSION OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "notices.cmake: -D${var}=... is missing")
  endif()
endforeach()

# The link's inputs, as the linker named them (paths made absolute and plain).
file(STRINGS "${MAP}" loads REGEX "^LOAD ")
if(NOT loads)
  message(FATAL_ERROR "notices.cmake: no LOAD lines in ${MAP}")
endif()
set(paths "")
set(own_dirs "")
foreach(line IN LISTS loads)
  string(REGEX REPLACE "^LOAD " "" p "${line}")
  if(p STREQUAL "dll stuff")  # the PE linker's own section of import stubs
    continue()
  endif()
  get_filename_component(p "${p}" ABSOLUTE BASE_DIR "${BINARY_DIR}")
  list(APPEND paths "${p}")
  # The objects of the program's own archives, and its own objects, are the ones
  # whose headers count: <dir>/lib<name>.a is built from <dir>/CMakeFiles/<name>.dir.
  file(RELATIVE_PATH rel "${BINARY_DIR}" "${p}")
  if(rel MATCHES "^\\.\\./")
  elseif(rel MATCHES "^(.*/)?lib([^/]+)\\.a$")
    list(APPEND own_dirs "${CMAKE_MATCH_1}CMakeFiles/${CMAKE_MATCH_2}.dir/")
  elseif(rel MATCHES "^(.*CMakeFiles/[^/]+\\.dir/)")
    list(APPEND own_dirs "${CMAKE_MATCH_1}")
  endif()
endforeach()

# The headers: the dependency log lists each object, then its inputs indented.
if(NINJA)
  execute_process(COMMAND "${NINJA}" -C "${BINARY_DIR}" -t deps OUTPUT_VARIABLE log
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "notices.cmake: ${NINJA} -t deps failed")
  endif()
  string(REPLACE ";" "\\;" log "${log}")
  string(REPLACE "\n" ";" lines "${log}")
  set(take FALSE)
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ ].*): #deps")
      set(take FALSE)
      foreach(d IN LISTS own_dirs)
        string(FIND "${CMAKE_MATCH_1}" "${d}" at)
        if(at EQUAL 0)
          set(take TRUE)
        endif()
      endforeach()
    elseif(take AND line MATCHES "^    (.+)$" AND NOT DEFINED "qk_seen_${CMAKE_MATCH_1}")
      set("qk_seen_${CMAKE_MATCH_1}" 1)
      get_filename_component(p "${CMAKE_MATCH_1}" ABSOLUTE BASE_DIR "${BINARY_DIR}")
      list(APPEND paths "${p}")
    endif()
  endforeach()
else()
  # Without the log (a generator other than Ninja) only the link is looked at, and
  # the one header-only library the sources use is taken as used.
  message(WARNING "notices.cmake: no dependency log; Boost's notice is included unchecked")
  list(APPEND paths "/usr/include/boost/")
endif()
list(REMOVE_DUPLICATES paths)

set(notices "")
set(unknown "")
list(LENGTH qk_rules n)
math(EXPR last "${n} - 1")
foreach(p IN LISTS paths)
  file(RELATIVE_PATH in_source "${SOURCE_DIR}" "${p}")
  file(RELATIVE_PATH in_binary "${BINARY_DIR}" "${p}")
  if(NOT in_source MATCHES "^\\.\\./" OR NOT in_binary MATCHES "^\\.\\./")
    continue()  # the project's own
  endif()
  set(found "")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET qk_rules ${j} regex)
    if(p MATCHES "${regex}")
      list(GET qk_rules ${i} found)
      break()
    endif()
  endforeach()
  if(found STREQUAL "")
    list(APPEND unknown "${p}")
  elseif(NOT found STREQUAL "-")
    list(APPEND notices "${found}")
  endif()
endforeach()
if(unknown)
  list(JOIN unknown "\n  " text)
  message(FATAL_ERROR "notices.cmake: no notice rule in cmake/notices.cmake for:\n  ${text}")
endif()

# In the order of the rules, each once.
set(ordered "")
foreach(i RANGE 0 ${last} 2)
  list(GET qk_rules ${i} notice)
  if(NOT notice STREQUAL "-" AND notice IN_LIST notices AND NOT notice IN_LIST ordered)
    list(APPEND ordered "${notice}")
  endif()
endforeach()

set(text "DORavod (qkserv) ${VERSION}: third-party notices\n\n")
string(APPEND text "This program contains code from the libraries below. Their licences ask\n")
string(APPEND text "that these notices go with every copy of it. DORavod itself is under the\n")
string(APPEND text "MIT licence (LICENSE).\n\n")
foreach(notice IN LISTS ordered)
  file(STRINGS "${SOURCE_DIR}/notices/${notice}" title LIMIT_COUNT 1)
  string(APPEND text "  - ${title}\n")
endforeach()
string(REPEAT "=" 78 rule)
foreach(notice IN LISTS ordered)
  file(READ "${SOURCE_DIR}/notices/${notice}" body)
  string(APPEND text "\n${rule}\n${body}")
endforeach()
file(WRITE "${OUT}" "${text}")
list(JOIN ordered " " names)
message(STATUS "notices: ${names} -> ${OUT}")
