/*
 * Turns the planned exercises under "zml.Plans" into a byte image for the device. The image is
 * filled with 0xFF, and each plan is packed into a 40-byte item placed after the 12-byte header.
 * The header is written last, once all items are in: the first plan's date, the heart-rate zone
 * limits and the stored item count. m_valid is set only when convert reaches its end; m_empty
 * turns false as soon as any plan entry is seen.
 */
#include "Tarvo/Device/Dravik/Corvane/CorvaneTrainingProgram.h"

#include "Tarvo/Common/DateTimeUtils.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/StringUtils.h"
#include "Tarvo/Common/Units.h"
#include "Tarvo/Device/Dravik/DravikDevice.h"
#include "Tarvo/Device/Serialization/Serialization.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>

namespace {

using Vuduzudad::Serialization::StructMap;
using namespace Vuduzudad::Serialization;

// Header bytes 4 to 7 hold one byte each: the zone limits as percentages.
const StructMap trainingProgHeadMap[] = {
    {"zml.DeviceSettings.Personal.HeartRateZones.Moderate", 4, FIELD_U8, 1, Unit::UNIT_PERCENT},
    {"zml.DeviceSettings.Personal.HeartRateZones.Hard", 5, FIELD_U8, 1, Unit::UNIT_PERCENT},
    {"zml.DeviceSettings.Personal.HeartRateZones.VeryHard", 6, FIELD_U8, 1, Unit::UNIT_PERCENT},
    {"zml.DeviceSettings.Personal.HeartRateZones.Maximal", 7, FIELD_U8, 1, Unit::UNIT_PERCENT},
    {nullptr, 0, FIELD_END, 0, 0},
};

// Item fields are little-endian at fixed offsets: the activity at 2, the id at 4, the distance at
// 8 and the duration in minutes at 12.
const StructMap trainingProgItemMap[] = {
    {"Activity.ID", 2, FIELD_U16, 2, 0},
    {"ID", 4, FIELD_U32, 4, 0},
    {"Distance", 8, FIELD_U32, 4, 0},
    {"Duration", 12, FIELD_U16, 2, Unit::UNIT_MINUTE},
    {nullptr, 0, FIELD_END, 0, 0},
};

// A word's position here is the intensity byte written at item offset 14.
const char* const kIntensities[] = {"Easy", "Moderate", "Hard", "VeryHard", "Maximal"};

} // namespace

CorvaneTrainingProgram::CorvaneTrainingProgram(const Tree& tree)
    : CorvaneTrainingProgram(tree, kDefaultAddress, kDefaultSize)
{
}

CorvaneTrainingProgram::CorvaneTrainingProgram(const Tree& tree, uint32_t address, uint32_t size)
    : m_address(address), m_size(size)
{
    // Errors from the tree or the date parser inside convert leave the constructor.
    convert(tree);
}

uint8_t CorvaneTrainingProgram::intensityIndex(const std::string& intensity)
{
    for (uint8_t i = 0; i < sizeof kIntensities / sizeof kIntensities[0]; ++i)
        if (intensity == kIntensities[i])
            return i;
    return 0;
}

void CorvaneTrainingProgram::convert(const Tree& tree)
{
    const auto plans = tree.get_child_optional("zml.Plans");
    // Here the image stays empty and m_valid stays false.
    if (!plans || m_size < kHeaderSize)
        return;
    m_image.assign(m_size, 0xFF);
    uint8_t header[kHeaderSize];
    std::memset(header, 0xFF, sizeof header);
    header[8] = header[9] = 0;

    const std::string model = tree.get<std::string>("device.model", "");
    const std::string software = tree.get<std::string>("device.version.software", "");
    const bool utf8 = DravikDevice::supportsUtf8Encoding(model, software);

    uint8_t item[kItemSize];
    std::memset(item, 0xFF, sizeof item);
    uint16_t stored = 0;
    uint32_t nextItem = kHeaderSize;
    std::string firstDate;
    for (const auto& entry : *plans) {
        const Tree& plan = entry.second;
        m_empty = false;
        // Fields the plan lacks are written as 0, not left from the plan
        // before.
        std::memset(item + 2, 0, 12);
        try {
            TreeToStruct(trainingProgItemMap, item, sizeof item, plan);
        } catch (const std::exception& e) {
            TLOG_ERROR("CorvaneTrainingProgram: planned exercise not mapped: %s", e.what());
            // Returning here leaves m_valid false with the image partly filled.
            return;
        }
        const std::string date = plan.get<std::string>("Date");
        if (stored == 0) {
            firstDate = date;
            item[0] = 0;
        } else {
            // Byte 0 keeps only the low 8 bits of the day offset from the first plan, so an offset
            // of 300 is stored as 44.
            item[0] = uint8_t(Util::DateOffset(firstDate, date));
        }
        item[1] = 0;
        std::string name;
        if (const auto localized = plan.get_optional<std::string>("Activity.LocalizedName"))
            name = *localized;
        else
            name = "Activity " + std::to_string(plan.get<uint16_t>("Activity.ID"));
        item[14] = intensityIndex(plan.get<std::string>("Intensity"));
        // Bytes 16 to 39 are zeroed, so a name is zero-padded and byte 39 stays 0.
        std::memset(item + 16, 0, kItemSize - 16);
        if (!utf8)
            name = Util::ConvertToISO8859(name);
        std::memcpy(item + 16, name.data(), std::min<std::size_t>(name.size(), kNameSize));
        // The sum is taken in 64 bits so it cannot wrap. Plans that do not fit are skipped but
        // still counted as seen; with the default 3072 bytes, (3072 - 12) / 40 gives 76 items.
        if (uint64_t(nextItem) + kItemSize <= m_size) {
            std::memcpy(&m_image[nextItem], item, kItemSize);
            nextItem += kItemSize;
            ++stored;
        }
    }
    if (stored == 0) {
        // An empty plan list: the device gets an erased header.
        m_valid = true;
        return;
    }
    // Zones missing from the tree are written as 0.
    std::memset(header + 4, 0, 4);
    try {
        TreeToStruct(trainingProgHeadMap, header, sizeof header, tree);
    } catch (const std::exception& e) {
        TLOG_ERROR("CorvaneTrainingProgram: heart-rate zones not mapped: %s", e.what());
        return;
    }
    const Util::Date first = Util::StringToDeviceDate(firstDate);
    // The year and, below, the count are stored low byte first.
    header[0] = uint8_t(first.year);
    header[1] = uint8_t(first.year >> 8);
    header[2] = first.month;
    header[3] = first.day;
    header[8] = uint8_t(stored);
    header[9] = uint8_t(stored >> 8);
    std::memcpy(m_image.data(), header, kHeaderSize);
    m_valid = true;
}
