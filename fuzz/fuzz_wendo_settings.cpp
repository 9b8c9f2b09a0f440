// Feeds arbitrary bytes as a Wendo settings blob. Nothing throws or reads
// outside the blob; every value in the tree comes from a record of at least
// eight bytes, so there are never more values than size / 8; the same blob
// always gives the same tree.
#include "FuzzTarget.h"
#include "Tarvo/Device/Dravik/Mirel/MirelDevice.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace fuzz_wendo_settings {
namespace {

std::size_t values(const EndDevice::Tree& tree)
{
    std::size_t n = tree.data().empty() ? 0 : 1;
    for (const auto& child : tree)
        n += values(child.second);
    return n;
}

} // namespace

TARVO_FUZZ_TARGET(wendo_settings)
{
    // A copy of exactly the input's size, so a read past it is caught.
    const std::vector<uint8_t> blob(data, data + size);
    const EndDevice::Tree tree = parseWendoSettings(blob.data(), blob.size());
    if (values(tree) > size / 8)
        std::abort();
    if (parseWendoSettings(blob.data(), blob.size()) != tree)
        std::abort();
    return 0;
}
} // namespace fuzz_wendo_settings
