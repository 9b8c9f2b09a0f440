# One precompiled header for the core libraries and the test peers: the
# standard library, the data tree and the time types, which most of their
# files include (through their own headers) and which cost a file about as
# much to parse as its own code. It is built once, by the first library, and
# the others reuse it; they share its flags, sanitizers included, since those
# are added for the whole build. Headers used by a few files only (JSON,
# Boost.Asio, the XML reader) stay out: a larger header costs every file more
# to load than those few save. Every file still includes what it uses.
option(TARVO_PCH "Compile the core libraries with a shared precompiled header" ON)

set(TARVO_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cmath> <cstddef> <cstdint> <cstdio>
  <cstdlib> <cstring> <deque> <exception> <filesystem> <functional> <iomanip>
  <iterator> <limits> <list> <map> <memory> <mutex> <optional> <sstream>
  <stdexcept> <string> <string_view> <system_error> <tuple> <unordered_map>
  <utility> <vector>
  <boost/optional.hpp> <boost/property_tree/ptree.hpp>
  <boost/date_time/posix_time/posix_time_types.hpp>)

# tarvo_precompile(target): the first target called with builds the header,
# the ones after reuse it.
function(tarvo_precompile name)
  if(NOT TARVO_PCH)
    return()
  endif()
  get_property(owner GLOBAL PROPERTY TARVO_PCH_OWNER)
  if(NOT owner)
    target_precompile_headers(${name} PRIVATE ${TARVO_PCH_HEADERS})
    set_property(GLOBAL PROPERTY TARVO_PCH_OWNER ${name})
  else()
    target_precompile_headers(${name} REUSE_FROM ${owner})
  endif()
endfunction()

# The test programs' own header, at their flags (no optimisation, line
# tables): the core's list, GoogleTest and the XML reader most test files
# use. Its owner is a program of its own that is never run, so that it
# carries no test program's file-specific definitions (a definition the
# header was built without may be added by a test program; one it was built
# with may not differ). Under clang only: GCC takes a precompiled header only
# when every flag and definition matches, which these programs' do not.
set(TARVO_TEST_PCH_HEADERS ${TARVO_PCH_HEADERS}
  <condition_variable> <future> <set> <thread>
  <boost/property_tree/xml_parser.hpp>
  <gtest/gtest.h> <gmock/gmock.h>)

# tarvo_test_precompile(target): a test program compiled at the test flags
# reuses the test header.
function(tarvo_test_precompile name)
  if(NOT TARVO_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  if(NOT TARGET tarvo_test_pch)
    file(WRITE ${CMAKE_BINARY_DIR}/tarvo_test_pch.cpp "int main() { return 0; }\n")
    add_executable(tarvo_test_pch ${CMAKE_BINARY_DIR}/tarvo_test_pch.cpp)
    target_link_libraries(tarvo_test_pch PRIVATE GTest::gtest GTest::gmock Boost::headers)
    target_compile_options(tarvo_test_pch PRIVATE -O0)
    tarvo_test_debug_options(tarvo_test_pch)
    target_precompile_headers(tarvo_test_pch PRIVATE ${TARVO_TEST_PCH_HEADERS})
  endif()
  target_precompile_headers(${name} REUSE_FROM tarvo_test_pch)
endfunction()
