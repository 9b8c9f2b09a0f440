// The waypoint image of the third-generation wrist computer built from
// arbitrary waypoint trees (read from JSON) for models of both formats. The
// image is always 16,384 bytes, holds no more records than fit, its CRC
// covers exactly the records it counts and nothing is written after them.

#include "FuzzTarget.h"
#include "Tarvo/Common/JsonTree.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/Dravik/Mirel/MirelDevice.h"
#include "Tarvo/Vuduzudad/Protocol/Crc.h"

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace fuzz_mirel_waypoint_image {
TARVO_FUZZ_TARGET(mirel_waypoint_image) {
    if (size < 1)
        return 0;
    Tarvo::setDebugLevel(LOG_ERROR + 1);
    static const char* const models[][2] = {
        {"Mirel", "1.6.10"}, {"Mirel", "1.3.0"}, {"Ostrel", "1.6.0"}, {"Varn", ""}, {"", ""}, {"Parrin", "2.3.0"}};
    const auto& model = models[data[0] % (sizeof models / sizeof models[0])];
    boost::property_tree::ptree tree;
    try {
        tree = Util::jsonStringToTree(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    } catch (const std::exception&) {
        return 0;
    }
    std::vector<uint8_t> image;
    uint32_t imageSize = 0;
    MirelDevice::waypointsTreeToBinArray(tree, image, imageSize, model[0], model[1]);
    if (image.size() != MirelDevice::kWaypointImageSize || imageSize != image.size())
        __builtin_trap();
    const uint16_t format = uint16_t(image[0] | (image[1] << 8));
    const bool altitude = format == MirelDevice::kWaypointFormatAltitude;
    if (!altitude && format != MirelDevice::kWaypointFormatPlain)
        __builtin_trap();
    const uint32_t count = uint32_t(image[2] | (image[3] << 8));
    const uint16_t crc = uint16_t(image[4] | (image[5] << 8));
    if (count > MirelDevice::maxWaypointRecords(altitude))
        __builtin_trap();
    const uint32_t record = altitude ? MirelDevice::kWaypointRecordSizeAltitude : MirelDevice::kWaypointRecordSizePlain;
    const uint32_t end = MirelDevice::kWaypointHeaderSize + count * record;
    const uint16_t expected = count == 0 ? 0xFFFF : Vuduzudad::crc16CcittFalse(image.data() + 32, count * record);
    if (crc != expected)
        __builtin_trap();
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* r = image.data() + 32 + i * record;
        // Name and route name always end in a zero byte; the last byte is 0.
        const uint32_t name = altitude ? 10 : 8;
        if (r[name + 15] != 0 || r[name + 31] != 0 || r[record - 1] != 0)
            __builtin_trap();
    }
    for (uint32_t i = end; i < image.size(); ++i)
        if (image[i] != 0xFF)
            __builtin_trap();
    return 0;
}
} // namespace fuzz_mirel_waypoint_image
