#pragma once

// The training program image of the wrist computers: the planned exercises
// that the settings sync puts under "zml.Plans" as a fixed-size image of a
// 12-byte header (first date, heart-rate zone limits, item count) and 40-byte
// items (day offset, activity, id, distance, duration, intensity, name), the
// unused rest erased (0xFF). The object builds the image when it is made and
// never talks to a device; the Corvane class writes it to the log memory and
// the Mirel class stores it as its "TrainingProgram" area.
//
// Callers write the whole image when isEmpty() is false and only the first
// headerSize() bytes when it is true, and reject a program that is not
// valid.

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <vector>

class CorvaneTrainingProgram {
public:
    using Tree = boost::property_tree::ptree;

    static constexpr uint32_t kDefaultAddress = 4096;
    static constexpr uint32_t kDefaultSize = 3072;
    static constexpr uint32_t kHeaderSize = 12;
    static constexpr uint32_t kItemSize = 40;
    // Name bytes of an item; the item's last byte stays 0.
    static constexpr uint32_t kNameSize = 23;

    // Builds the image from the device tree ("zml.Plans", and optionally
    // "zml.DeviceSettings.Personal.HeartRateZones", "device.model",
    // "device.version.software"). A planned exercise without "Date" or
    // "Intensity", or a name from an "Activity.ID" that is not there, raises
    // the data tree's error; a "Date" that does not parse raises the date
    // parser's.
    explicit CorvaneTrainingProgram(const Tree& tree);
    CorvaneTrainingProgram(const Tree& tree, uint32_t address, uint32_t size);

    // The image (size bytes; none when the conversion did not start).
    const std::vector<uint8_t>& image() const { return m_image; }
    bool isValid() const { return m_valid; }
    bool isEmpty() const { return m_empty; }
    uint32_t getAddress() const { return m_address; }
    uint32_t getSize() const { return m_size; }
    static uint32_t headerSize() { return kHeaderSize; }

    // "Easy" 0, "Moderate" 1, "Hard" 2, "VeryHard" 3, "Maximal" 4, matched
    // exactly; anything else 0.
    static uint8_t intensityIndex(const std::string& intensity);

private:
    void convert(const Tree& tree);

    std::vector<uint8_t> m_image;
    bool m_valid = false;
    bool m_empty = true;
    uint32_t m_address;
    uint32_t m_size;
};
