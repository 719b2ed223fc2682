find_package(GTest REQUIRED)
include(GoogleTest)

# tethra_add_gtest(NAME SOURCES a.cpp ... [LIBS lib ...] [LABELS label ...])
# Every test of the executable is registered with ctest. The label "sanitize"
# marks tests that run under the sanitizer builds too.
function(tethra_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  string(REPLACE ";" "\\;" _labels "${ARG_LABELS}")
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${_labels}"
    DISCOVERY_TIMEOUT 60
  )
endfunction()
