# Build helpers shared by every folder: the one way sources are found, the one
# way a test executable is registered, and the package declaration built on
# both.

# vorn_glob_sources(<srcs> <tests> <fuzzers>)
#
# The .cpp files of the current folder, split three ways: `<tests>` gets the
# *_test.cpp files, `<fuzzers>` the *_fuzz.cpp files and `<srcs>` the rest.
function(vorn_glob_sources srcs_var tests_var fuzzers_var)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  if(fuzzers)
    list(REMOVE_ITEM srcs ${fuzzers})
  endif()
  set(${srcs_var} ${srcs} PARENT_SCOPE)
  set(${tests_var} ${tests} PARENT_SCOPE)
  set(${fuzzers_var} ${fuzzers} PARENT_SCOPE)
endfunction()

# vorn_add_gtest(<target>)
#
# Registers every case of a GoogleTest executable with CTest, labelled with
# the executable's name (`ctest -L sysload_test`). Suites named
# `...ChildProcess` hold helpers that a test starts as a child of its own
# executable (a writer to kill in the middle of a write, say); they are not
# tests of their own and stay out of the CTest list.
function(vorn_add_gtest target)
  gtest_discover_tests(${target}
    TEST_FILTER "-*ChildProcess.*"
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 LABELS ${target})
endfunction()

# vorn_test_pch(<target>)
#
# Lets a test executable use the one precompiled GoogleTest/GoogleMock header
# of vorn_test_pch (see the top CMakeLists.txt): parsing those headers is
# about three seconds of every test file's compile.
function(vorn_test_pch target)
  if(TARGET vorn_test_pch)
    target_precompile_headers(${target} REUSE_FROM vorn_test_pch)
    # With the header precompiled, GCC 12 inlines differently and reports
    # std::string's own copies in test code as out of bounds (a false report
    # of that compiler); the library code keeps the warning.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-restrict)
    endif()
  endif()
endfunction()

# vorn_package(<name> [PUBLIC <deps>...] [PRIVATE <deps>...] [TEST_DEPS <deps>...])
#
# Declares the package in the current folder: a static library `vorn_<name>`
# from every .cpp that is not a test or a fuzz target, and, when the folder
# holds *_test.cpp files, one GoogleTest executable `<name>_test` registered
# with CTest.
#
#   PUBLIC     what the package's headers include: other packages, and outside
#              libraries whose headers appear in ours (rare: heavy headers stay
#              in .cpp files)
#   PRIVATE    what only the package's .cpp files use
#   TEST_DEPS  what only the tests use, beyond the package itself, its private
#              dependencies, vorn_testutil and GoogleTest/GoogleMock
function(vorn_package name)
  cmake_parse_arguments(P "" "" "PUBLIC;PRIVATE;TEST_DEPS;DEPS" ${ARGN})
  if(P_DEPS)
    message(AUTHOR_WARNING "vorn_package(${name}): DEPS is the old form; "
      "list what the headers include under PUBLIC and the rest under PRIVATE")
    list(APPEND P_PUBLIC ${P_DEPS})
  endif()
  if(P_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "vorn_package(${name}): unknown arguments ${P_UNPARSED_ARGUMENTS}")
  endif()
  vorn_glob_sources(srcs tests fuzzers)
  set(lib vorn_${name})
  if(srcs)
    add_library(${lib} STATIC ${srcs})
    target_include_directories(${lib} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${lib} PUBLIC ${P_PUBLIC} PRIVATE ${P_PRIVATE})
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${lib} INTERFACE ${P_PUBLIC} ${P_PRIVATE})
  endif()
  if(tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${lib} ${P_PRIVATE} ${P_TEST_DEPS}
                          vorn_testutil GTest::gtest GTest::gmock GTest::gtest_main)
    vorn_test_pch(${name}_test)
    vorn_add_gtest(${name}_test)
  endif()
  if(VORN_FUZZ AND fuzzers)
    foreach(f ${fuzzers})
      get_filename_component(fname ${f} NAME_WE)
      add_executable(${fname} ${f})
      target_compile_options(${fname} PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_options(${fname} PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_libraries(${fname} PRIVATE ${lib} ${P_PRIVATE})
    endforeach()
  endif()
endfunction()
