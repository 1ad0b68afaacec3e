# Windows (mingw-w64 cross build): the dependencies are the static libraries that
# scripts/build-windows.sh built from Debian's source packages, found through the
# roots the toolchain file sets; Boost is Debian's headers from a folder of their
# own. The program is linked statically, so that it needs only the DLLs that ship
# with Windows.
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)
find_package(Boost 1.74 REQUIRED)

# The same target names the Linux build gets from pkg-config.
function(qk_static_dep target header library define)
  string(MAKE_C_IDENTIFIER ${library} id)
  find_path(QK_${id}_INCLUDE_DIR ${header} REQUIRED)
  find_library(QK_${id}_LIBRARY NAMES lib${library}.a REQUIRED)
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${QK_${id}_INCLUDE_DIR}
    INTERFACE_LINK_LIBRARIES ${QK_${id}_LIBRARY}
    INTERFACE_COMPILE_DEFINITIONS ${define})
endfunction()
qk_static_dep(PkgConfig::NGHTTP2 nghttp2/nghttp2.h nghttp2 NGHTTP2_STATICLIB)
qk_static_dep(PkgConfig::UTF8PROC utf8proc.h utf8proc UTF8PROC_STATIC)

# Windows 10 and later; windows.h without winsock.h (Asio and our files use
# winsock2.h) and without the min and max macros.
add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
add_link_options(-static)
# After every library on the link line, so that the static OpenSSL and the socket
# code find them.
string(APPEND CMAKE_CXX_STANDARD_LIBRARIES " -lws2_32 -lmswsock -lcrypt32 -liphlpapi -lshell32")

# The program's version resource (product name, description, the project's
# version) and its application manifest (cmake/qkserv.manifest), compiled in by
# the resource compiler.
enable_language(RC)
function(qk_windows_resources target)
  set(QK_PRODUCT_NAME "DORavod")
  set(QK_FILE_DESCRIPTION "DORavod local CORS web server")
  set(QK_VERSION_QUAD "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
  set(QK_MANIFEST ${CMAKE_BINARY_DIR}/qkserv.manifest)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/qkserv.manifest ${QK_MANIFEST} @ONLY)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/qkserv.rc.in ${CMAKE_BINARY_DIR}/qkserv.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_BINARY_DIR}/qkserv.rc)
  set_source_files_properties(${CMAKE_BINARY_DIR}/qkserv.rc PROPERTIES OBJECT_DEPENDS ${QK_MANIFEST})
endfunction()
