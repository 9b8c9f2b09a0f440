/*
 * Builds the Apps and CustomModes area images into a byte array sized to the area's store size.
 * The array is zero-filled before any other check, so even a failed build leaves a full-size
 * cleared array. The store size is the one passed at construction, or else it is looked up in the
 * settings' area list and then kept in m_storeSize. The Apps builder lays out its table itself,
 * using little-endian helpers and an XOR check byte. The CustomModes builder runs the Corvane
 * custom-mode converter for the device set earlier and copies the image it returns.
 */
#include "Tarvo/Device/Dravik/BinaryAreaConverter.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/Dravik/Corvane/CorvaneCustomMode.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace Vuduzudad {

namespace {

// Little-endian, low byte first: 0x1234 written at 0 gives image[0] = 0x34 and image[1] = 0x12.
// There is no bounds check, so callers check against the store size first.
void putU16(std::vector<uint8_t>& image, uint32_t at, uint16_t value)
{
    image[at] = uint8_t(value);
    image[at + 1] = uint8_t(value >> 8);
}

void putU32(std::vector<uint8_t>& image, uint32_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        image[at + i] = uint8_t(value >> (8 * i));
}

} // namespace

uint8_t lrcChkSize32Sum(const uint8_t* data, uint32_t length)
{
    if (length == 0 || !data)
        return 0;
    // Seeding with the low byte of the length ties the check to the size: for a count of 3 stored
    // as bytes 03 00, the result is 02 ^ 03 ^ 00 = 01.
    uint8_t lrc = uint8_t(length);
    for (uint32_t i = 0; i < length; ++i)
        lrc ^= data[i];
    return lrc;
}

uint8_t dataByte(const boost::property_tree::ptree& child)
{
    // get_value without a default throws for a value that is not a number. A number is cut to its
    // low byte, so 300 gives 44 and -1 gives 255.
    return uint8_t(child.get_value<long long>());
}

// ---- Base -------------------------------------------------------------------------

BinaryAreaConverter::BinaryAreaConverter(const Tree& settings, const std::string& name)
    : m_name(name), m_areas(settings.get_child("zml.BinaryDataAreas", Tree()))
{
}

BinaryAreaConverter::BinaryAreaConverter(uint32_t size, const std::string& name)
    : m_name(name), m_storeSize(size)
{
}

BinaryAreaConverter::~BinaryAreaConverter() = default;

bool BinaryAreaConverter::convert(const Tree& /*tree*/, std::vector<uint8_t>& /*image*/,
                                  uint32_t& /*length*/)
{
    TLOG_ERROR("[%s] BinaryAreaConverter::convert: no image is defined for this area", m_name.c_str());
    return false;
}

uint32_t BinaryAreaConverter::getAreaStoreSize()
{
    // A size of 0 is not kept as found, so an area that is missing or sized 0 is searched for
    // again on every call.
    if (m_storeSize != 0)
        return m_storeSize;
    const std::string area = getAreaName();
    try {
        for (const auto& [key, entry] : m_areas) {
            if (key != "BinaryDataArea" || entry.get<std::string>("Name", "") != area)
                continue;
            // There is no break, so a later matching entry overrides an earlier one.
            m_storeSize = entry.get<uint32_t>("Size", 0);
        }
    } catch (const std::exception& e) {
        // An entry whose size is no number ends the walk; what was found
        // before it stands.
        TLOG_DEBUG("[%s] BinaryAreaConverter::getAreaStoreSize: %s", m_name.c_str(), e.what());
    }
    return m_storeSize;
}

// ---- Apps ---------------------------------------------------------------------------

BinaryAreaAppsConverter::BinaryAreaAppsConverter(uint32_t size, const std::string& name)
    : BinaryAreaConverter(size, name), m_types{{"generic", 0}, {"guidance", 1}}
{
}

uint8_t BinaryAreaAppsConverter::typeMapping(const std::string& type) const
{
    const auto it = m_types.find(type);
    return it == m_types.end() ? 0 : it->second;
}

bool BinaryAreaAppsConverter::outOfArea() const
{
    TLOG_ERROR("[%s] BinaryAreaAppsConverter::convert: Out of Apps FLASH area", m_name.c_str());
    return false;
}

bool BinaryAreaAppsConverter::convert(const Tree& apps, std::vector<uint8_t>& image, uint32_t& length)
{
    const uint32_t storeSize = getAreaStoreSize();
    if (storeSize == 0) {
        TLOG_ERROR("[%s] BinaryAreaAppsConverter::convert: Store size unknown/invalid", m_name.c_str());
        return false;
    }
    // The array is assigned before the remaining checks, so callers get a zeroed array of the
    // store size even when the build fails.
    image.assign(storeSize, 0);
    // The count must fit the 16-bit field written below.
    if (apps.size() > kMaxAreaEntries)
        return outOfArea();
    const uint32_t count = uint32_t(apps.size());
    // Count, its check byte, a pad byte, one offset per app and the end.
    uint64_t position = 4 * uint64_t(count) + 8;
    // For 2 apps: the count and its check byte take bytes 0 to 2, the pad byte 3, the app offsets
    // 4 and 8, the end offset 12, and the first app starts at 16 = 4 * 2 + 8.
    if (position > storeSize)
        return outOfArea();
    putU16(image, 0, uint16_t(count));
    // The check byte covers only the two count bytes.
    image[2] = lrcChkSize32Sum(image.data(), 2);
    image[3] = 0;

    uint32_t index = 0;
    for (const auto& entry : apps) {
        const Tree& app = entry.second;
        const uint32_t start = uint32_t(position);
        // Each app has a 32-byte header: the type, the activity id (its low byte only), the check
        // byte of its data, then 29 name bytes.
        if (position + kAppHeaderSize > storeSize)
            return outOfArea();
        putU32(image, 4 + 4 * index, start);
        image[start] = typeMapping(app.get<std::string>("type", "generic"));
        image[start + 1] = uint8_t(app.get<unsigned>("activityid", 1));
        const std::string name = app.get<std::string>("name", "");
        // A longer name is cut to 29 bytes. A name that fills all 29 has no terminator; a shorter
        // one is followed by the zeros of the cleared array.
        std::memcpy(&image[start + 3], name.data(), std::min<std::size_t>(name.size(), kAppNameSize));

        uint64_t at = start + kAppHeaderSize;
        if (const auto data = app.get_child_optional("binarydata")) {
            for (const auto& byte : *data) {
                // The position is checked before each byte is written.
                if (at >= storeSize)
                    return outOfArea();
                image[at] = dataByte(byte.second);
                ++at;
                // After each byte, the next position must stay below storeSize - 1, so the last
                // data byte lies at storeSize - 3 at most.
                if (at >= uint64_t(storeSize) - 1)
                    return outOfArea();
            }
        }
        const uint32_t dataLength = uint32_t(at - start - kAppHeaderSize);
        image[start + 2] = lrcChkSize32Sum(&image[start + kAppHeaderSize], dataLength);
        // The next app starts right after this one's data, so apps are packed with no padding
        // between them.
        position = at;
        ++index;
    }
    // The offset after the last app marks the end of the used image and equals the reported
    // length. With no apps it is 8.
    putU32(image, 4 + 4 * count, uint32_t(position));
    length = uint32_t(position);
    return true;
}

// ---- Custom modes -------------------------------------------------------------------

bool BinaryAreaCustomModesConverter::convert(const Tree& customModes, std::vector<uint8_t>& image,
                                             uint32_t& length)
{
    const uint32_t storeSize = getAreaStoreSize();
    if (storeSize == 0) {
        TLOG_ERROR("[%s] BinaryAreaCustomModesConverter::convert: Store size unknown/invalid",
                   m_name.c_str());
        return false;
    }
    image.assign(storeSize, 0);
    if (!m_device) {
        TLOG_ERROR("[%s] BinaryAreaCustomModesConverter::convert: No DizEndDevice", m_name.c_str());
        return false;
    }
    Corvane::CorvaneCustomModeConverter converter(m_device, m_name);
    if (!converter.convertTreeToDevice(customModes))
        return false;
    // A negative length from the converter counts as an empty image.
    const int32_t imageLength = std::max<int32_t>(converter.imageLength, 0);
    length = uint32_t(imageLength);
    if (length > storeSize) {
        TLOG_ERROR("[%s] BinaryAreaCustomModesConverter::convert: CustomModes size larger than FLASH area",
                   m_name.c_str());
        return false;
    }
    // For an empty image nothing is copied and the array stays zeroed.
    if (length > 0)
        std::memcpy(image.data(), converter.image.get(), length);
    return true;
}

} // namespace Vuduzudad
