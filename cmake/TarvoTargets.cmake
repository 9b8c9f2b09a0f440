include(${CMAKE_CURRENT_LIST_DIR}/TarvoPrecompiled.cmake)

# Helpers that let each subsystem grow by adding files, without editing the
# build: sources are collected from the subsystem's folders.

set(TARVO_ALL_LIBRARIES "" CACHE INTERNAL "")

# tarvo_library(NAME DIRS dir... DEPS target...)
# A library whose folders hold no source yet becomes an interface library, so
# the layers above can already name it.
function(tarvo_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS" ${ARGN})
  set(sources "")
  foreach(dir ${ARG_DIRS})
    file(GLOB found CONFIGURE_DEPENDS
      "${CMAKE_SOURCE_DIR}/${dir}/*.cpp" "${CMAKE_SOURCE_DIR}/${dir}/*.c")
    list(APPEND sources ${found})
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    target_compile_definitions(${name} PUBLIC
      TARVO_APP_KEY="${TARVO_APP_KEY}")
    tarvo_precompile(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  set(TARVO_ALL_LIBRARIES ${TARVO_ALL_LIBRARIES} ${name} CACHE INTERNAL "")
endfunction()

# tarvo_test(NAME DIR dir LIBS target...)
# One GoogleTest executable per test folder; each test case is its own ctest
# entry, discovered when ctest runs so sanitizer builds need no extra step.
function(tarvo_test name)
  cmake_parse_arguments(ARG "" "DIR" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR}/*.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} tarvo_testsupport
    GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    TARVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TARVO_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR}/data")
  # Test code is compiled without optimisation: optimising it costs about
  # as much build time again as the rest, and the code under test keeps the
  # build type's flags in its own libraries.
  target_compile_options(${name} PRIVATE -O0)
  tarvo_test_debug_options(${name})
  tarvo_test_batches(${name})
  tarvo_test_precompile(${name})
  # A sanitizer slows a test five to fifteen times; the bound is there to
  # catch a test that hangs, not one the sanitizer made slow.
  set(timeout 120)
  if(NOT SANITIZE STREQUAL "")
    set(timeout 900)
  endif()
  # Listing a program's tests starts it; a Qt program under a sanitizer on a
  # loaded two-core machine can take longer than the default five seconds.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT ${timeout})
endfunction()

# How the test programs, the fuzz replays and the test peers are compiled:
# their debug information is line tables only, which is what a backtrace
# needs. Full debug information for them cost about a quarter of their
# compile time; TARVO_TEST_FULL_DEBUG=ON brings it back for a debugging
# session.
option(TARVO_TEST_FULL_DEBUG "Full debug information in the test programs" OFF)

# Most of a test file's compile time goes to the headers it shares with its
# neighbours (gtest, Boost.Asio, the data tree), not to its own code: the
# files of a test program are compiled in batches (a unity build). Each test
# file keeps its own code in a namespace named after it, which
# scripts/test-namespaces writes, so that one file's using-directives and
# helpers cannot change what the names of the files after it in its batch
# mean; a file without that namespace is compiled alone, and the
# TestFilesOwnNamespaces test names it.
option(TARVO_TEST_UNITY "Compile the test programs' files in batches" ON)
set(TARVO_TEST_UNITY_BATCH 16 CACHE STRING "Files per batch of a test program's unity build")
function(tarvo_test_batches name)
  if(NOT TARVO_TEST_UNITY)
    return()
  endif()
  get_target_property(sources ${name} SOURCES)
  foreach(src ${sources})
    get_filename_component(path ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${path})
    string(REGEX REPLACE "\\.cpp$" "" rel ${rel})
    string(MAKE_C_IDENTIFIER "tests_${rel}" own)
    file(STRINGS ${path} opened REGEX "^namespace ${own} {$" LIMIT_COUNT 1)
    if(NOT opened)
      message(WARNING "${src} has no namespace of its own (scripts/test-namespaces writes it): "
        "compiled alone, outside the batches of ${name}")
      set_source_files_properties(${path} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
    # A batch includes its files by their absolute path, which a compiler
    # cache with a base directory does not shorten as it does the path on
    # the command line: a file whose tests look at __FILE__ is compiled
    # alone, so that it sees the path the library under test sees.
    file(STRINGS ${path} names_file REGEX "__FILE__" LIMIT_COUNT 1)
    if(names_file)
      set_source_files_properties(${path} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON
    UNITY_BUILD_BATCH_SIZE ${TARVO_TEST_UNITY_BATCH})
  # GCC takes a batched file for a header and warns that its tests derive
  # from fixtures in an unnamed namespace; in a source file that is sound.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

function(tarvo_test_debug_options name)
  if(NOT TARVO_TEST_FULL_DEBUG)
    target_compile_options(${name} PRIVATE -g1)
  endif()
endfunction()
