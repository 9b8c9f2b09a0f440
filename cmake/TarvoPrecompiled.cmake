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
