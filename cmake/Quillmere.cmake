# Shared build helpers.

# qm_library(NAME DIR [DEPS ...]): a static library of every .cpp directly in DIR.
function(qm_library name dir)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  if(NOT srcs)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  else()
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  endif()
endfunction()

# qm_tests(LABEL DIR LIBS ... [WHOLE STEM ...]): one test program per
# DIR/*_test.cpp, every test labelled LABEL; programs named *_peer_test.cpp start
# real servers and also carry the label "peer".
#
# Each case of a program is its own ctest test, except for the programs named
# in WHOLE (by file stem, e.g. known_hosts_test): those run all their cases in
# one process as one ctest test named after the program. Under the sanitizers a
# process start and exit costs a few tenths of a CPU-second, more than most
# cheap cases take, so a program belongs in WHOLE when its cases together take
# a few seconds at most and do not disturb each other. Programs that start real
# servers or windows stay per case: they are long, gain from running side by
# side, and rely on a fresh process. gtest names a failing case in its output,
# which ctest shows with --output-on-failure.
function(qm_tests label dir)
  cmake_parse_arguments(A "" "" "LIBS;WHOLE" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  set(stems)
  foreach(src ${tests})
    get_filename_component(stem ${src} NAME_WE)
    list(APPEND stems ${stem})
  endforeach()
  foreach(stem ${A_WHOLE})
    if(NOT stem IN_LIST stems)
      message(FATAL_ERROR "qm_tests(${label}): WHOLE names ${stem}, which is no test program in ${dir}")
    endif()
    if(stem MATCHES "_peer_test$")
      message(FATAL_ERROR "qm_tests(${label}): ${stem} starts real servers and runs per case")
    endif()
  endforeach()
  foreach(src ${tests})
    get_filename_component(stem ${src} NAME_WE)
    set(exe qmtest_${label}_${stem})
    add_executable(${exe} ${src})
    target_link_libraries(${exe} PRIVATE ${A_LIBS} qm_test_support GTest::gtest GTest::gmock GTest::gtest_main)
    set(labels ${label})
    if(stem MATCHES "_peer_test$")
      list(APPEND labels peer)
    endif()
    set(env "LANG=C.UTF-8;QM_SOURCE_DIR=${PROJECT_SOURCE_DIR};QM_BUILD_DIR=${PROJECT_BINARY_DIR}")
    if(stem IN_LIST A_WHOLE)
      add_test(NAME ${exe} COMMAND ${exe})
      set_tests_properties(${exe} PROPERTIES LABELS "${labels}" TIMEOUT 600 ENVIRONMENT "${env}")
      continue()
    endif()
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 TEST_LIST ${exe}_TESTS)
    # Properties holding lists do not survive gtest_discover_tests' PROPERTIES,
    # so they are applied by a script that runs after the discovered tests exist.
    set(post ${CMAKE_CURRENT_BINARY_DIR}/${exe}_properties.cmake)
    file(WRITE ${post}
      "if(${exe}_TESTS)\n"
      "  set_tests_properties(\${${exe}_TESTS} PROPERTIES LABELS \"${labels}\" TIMEOUT 600\n"
      "    ENVIRONMENT \"LANG=C.UTF-8;QM_SOURCE_DIR=${PROJECT_SOURCE_DIR};QM_BUILD_DIR=${PROJECT_BINARY_DIR}\")\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${post})
  endforeach()
endfunction()

# qm_bench(NAME SRC LIBS ...): a Google Benchmark program.
function(qm_bench name src)
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  add_executable(${name} ${src})
  # crypt: the test-user fixtures the benchmarks compile in set passwords.
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark crypt)
endfunction()
