// Feeds arbitrary text through Util::streamNodeSlice. Layout of an input:
// byte 0 bit 0 = stop after the first element, byte 1 = length of the element
// name (at most 16), then the name, then the XML text.
//
// Besides memory safety it checks the cut's bookkeeping: every input byte
// lands in exactly one output, the slice starts with the start tag, and the
// only other bytes written are the end tags the rest keeps for each element.
#include "FuzzTarget.h"
#include "Tarvo/Common/FileUtils.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

namespace fuzz_stream_node_slice {
TARVO_FUZZ_TARGET(stream_node_slice)
{
    if (size < 2)
        return 0;
    const bool stop = data[0] & 1;
    const size_t nameLength = data[1] % 17;
    if (size < 2 + nameLength)
        return 0;
    const std::string name(reinterpret_cast<const char*>(data + 2), nameLength);
    const std::string text(reinterpret_cast<const char*>(data + 2 + nameLength),
                           size - 2 - nameLength);

    std::istringstream in(text);
    std::ostringstream rest, slice;
    Util::streamNodeSlice(name, in, rest, slice, stop);

    const std::string openTag = "<" + name + ">";
    const std::string closeTag = "</" + name + ">";
    const std::string r = rest.str(), s = slice.str();
    if (s.compare(0, openTag.size(), openTag) != 0)
        std::abort();
    in.clear();
    const size_t consumed = in.tellg() < 0 ? text.size() : static_cast<size_t>(in.tellg());
    if (consumed > text.size() || (!stop && consumed != text.size()))
        std::abort();
    const size_t extra = r.size() + s.size() - openTag.size();
    if (extra < consumed || (extra - consumed) % closeTag.size() != 0)
        std::abort();
    return 0;
}
} // namespace fuzz_stream_node_slice
