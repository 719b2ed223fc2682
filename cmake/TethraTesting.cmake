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
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
  )
  # PROPERTIES of gtest_discover_tests reach the discovery step through a
  # command line that splits lists, so only the first label would stay. The
  # labels are set by a script of our own that runs after the discovered
  # tests (in ${name}_TESTS) are defined.
  if(ARG_LABELS)
    set(_script "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
    file(WRITE "${_script}"
      "foreach(_test IN LISTS ${name}_TESTS)\n"
      "  set_tests_properties(\"\${_test}\" PROPERTIES LABELS \"${ARG_LABELS}\")\n"
      "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_script}")
  endif()
endfunction()
