# Windows, QK_WINDOWS_PARTIAL: base, playlist and cli (without start-up) and their
# unit tests, the areas whose tests build and run under Wine today. The whole
# program (QK_WINDOWS_PARTIAL=OFF) builds too, with QK_TESTS=OFF until the other
# areas' tests build for Windows.
add_subdirectory(base)
add_subdirectory(playlist)

qk_sources(qk_cli_srcs cli)
list(FILTER qk_cli_srcs EXCLUDE REGEX "/startup\\.cpp$")
add_library(qk_cli STATIC ${qk_cli_srcs})
target_link_libraries(qk_cli PUBLIC qk_playlist qk_base)

if(QK_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
  foreach(area IN ITEMS base playlist cli)
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${area}/*.cpp)
    list(FILTER srcs EXCLUDE REGEX "${QK_PLATFORM_EXCLUDE}")
    add_executable(${area}_tests ${srcs})
    target_link_libraries(${area}_tests PRIVATE qk_${area} GTest::gtest GTest::gtest_main)
    target_include_directories(${area}_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_compile_definitions(${area}_tests PRIVATE QK_BINARY="" QK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    set_target_properties(${area}_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                          ${CMAKE_BINARY_DIR}/tests)
    gtest_discover_tests(${area}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endforeach()
endif()
