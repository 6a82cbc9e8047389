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

# qm_tests(LABEL DIR LIBS ... [WHOLE STEM ...] [GROUP NAME]): one test program per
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
#
# With GROUP, the test files of DIR are linked into three programs instead of
# one each: qmtest_LABEL_NAME (the per-case files), qmtest_LABEL_NAME_peer (the
# per-case *_peer_test.cpp files) and qmtest_LABEL_NAME_whole (the WHOLE files).
# Linking is not cached and a program that links every layer with the
# sanitizers and debug information takes seconds to link, so where a folder has
# many such programs one link per group saves most of the build. The ctest tests
# stay the same: per-case files give one test per case, named as gtest names
# the case; each WHOLE file is one test named qmtest_LABEL_STEM that runs the
# suites its file declares. Every file still has a target qmtest_LABEL_STEM
# (building its group), so a file's program can be built by its own name.
# Test files of one group share a program: their types and helpers at namespace
# scope must live in an anonymous namespace, and suite names must differ.
function(qm_tests label dir)
  cmake_parse_arguments(A "" "GROUP" "LIBS;WHOLE" ${ARGN})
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
  set(env "LANG=C.UTF-8;QM_SOURCE_DIR=${PROJECT_SOURCE_DIR};QM_BUILD_DIR=${PROJECT_BINARY_DIR}")
  if(A_GROUP)
    set(cases_srcs)
    set(peer_srcs)
    set(whole_srcs)
    foreach(src ${tests})
      get_filename_component(stem ${src} NAME_WE)
      if(stem IN_LIST A_WHOLE)
        list(APPEND whole_srcs ${src})
      elseif(stem MATCHES "_peer_test$")
        list(APPEND peer_srcs ${src})
      else()
        list(APPEND cases_srcs ${src})
      endif()
    endforeach()
    set(base qmtest_${label}_${A_GROUP})
    if(cases_srcs)
      _qm_test_program(${base} "${label}" "${cases_srcs}" "${A_LIBS}")
    endif()
    if(peer_srcs)
      _qm_test_program(${base}_peer "${label};peer" "${peer_srcs}" "${A_LIBS}")
    endif()
    if(whole_srcs)
      _qm_test_executable(${base}_whole "${whole_srcs}" "${A_LIBS}")
      set(seen_suites)
      foreach(src ${whole_srcs})
        get_filename_component(stem ${src} NAME_WE)
        # The suites the file declares; a typed or parameterised suite's cases
        # are named Suite/N.Case or Prefix/Suite.Case.
        file(READ ${src} text)
        string(REGEX MATCHALL "[^A-Za-z0-9_](TYPED_TEST|TEST|TEST_F|TEST_P)[ \t\r\n]*\\([ \t\r\n]*[A-Za-z_][A-Za-z0-9_]*"
               decls "\n${text}")
        set(suites)
        foreach(d ${decls})
          string(REGEX REPLACE ".*\\([ \t\r\n]*" "" suite "${d}")
          list(APPEND suites ${suite})
        endforeach()
        list(REMOVE_DUPLICATES suites)
        if(NOT suites)
          message(FATAL_ERROR "qm_tests(${label}): no test suite found in ${src}")
        endif()
        set(filter)
        foreach(suite ${suites})
          if(suite IN_LIST seen_suites)
            message(FATAL_ERROR "qm_tests(${label}): suite ${suite} of ${src} is declared by another file of its group")
          endif()
          list(APPEND seen_suites ${suite})
          string(APPEND filter ":${suite}.*:*/${suite}.*:${suite}/*")
        endforeach()
        string(SUBSTRING "${filter}" 1 -1 filter)
        add_test(NAME qmtest_${label}_${stem} COMMAND ${base}_whole --gtest_filter=${filter})
        set_tests_properties(qmtest_${label}_${stem} PROPERTIES LABELS "${label}" TIMEOUT 600 ENVIRONMENT "${env}")
      endforeach()
    endif()
    foreach(src ${tests})
      get_filename_component(stem ${src} NAME_WE)
      if(src IN_LIST whole_srcs)
        set(program ${base}_whole)
      elseif(src IN_LIST peer_srcs)
        set(program ${base}_peer)
      else()
        set(program ${base})
      endif()
      add_custom_target(qmtest_${label}_${stem})
      add_dependencies(qmtest_${label}_${stem} ${program})
    endforeach()
    return()
  endif()
  foreach(src ${tests})
    get_filename_component(stem ${src} NAME_WE)
    set(exe qmtest_${label}_${stem})
    set(labels ${label})
    if(stem MATCHES "_peer_test$")
      list(APPEND labels peer)
    endif()
    if(stem IN_LIST A_WHOLE)
      _qm_test_executable(${exe} "${src}" "${A_LIBS}")
      add_test(NAME ${exe} COMMAND ${exe})
      set_tests_properties(${exe} PROPERTIES LABELS "${labels}" TIMEOUT 600 ENVIRONMENT "${env}")
      continue()
    endif()
    _qm_test_program(${exe} "${labels}" "${src}" "${A_LIBS}")
  endforeach()
endfunction()

# A test program of the given sources. It is linked as a position-dependent
# executable: with the sanitizers a test program carries a million or more
# relative relocations (instrumented globals, check sites), which the dynamic
# loader would apply anew in each of the thousands of test processes.
function(_qm_test_executable exe srcs libs)
  add_executable(${exe} ${srcs})
  target_link_options(${exe} PRIVATE -no-pie)
  target_link_libraries(${exe} PRIVATE ${libs} qm_test_support GTest::gtest GTest::gmock GTest::gtest_main)
endfunction()

# A test program of the given sources whose cases are each a ctest test.
function(_qm_test_program exe labels srcs libs)
  _qm_test_executable(${exe} "${srcs}" "${libs}")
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
endfunction()

# qm_bench(NAME SRC LIBS ...): a Google Benchmark program.
function(qm_bench name src)
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  add_executable(${name} ${src})
  # crypt: the test-user fixtures the benchmarks compile in set passwords.
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark crypt)
endfunction()
