#pragma once

// Builders of the binary data area images that Dravik-family devices keep at
// fixed places of their log memory: the "Apps" image (a table of apps, each a
// 32-byte header and its data bytes) and the "CustomModes" image (the
// exercise-configuration image of the custom-mode converter, copied as it
// is). A builder fills the caller's byte array, sized to the area's store
// size, and reports the used length; the caller writes it or hands it on as
// a binary data area.
//
// Every image is built from trees the web service sent, so every write is
// checked against the store size: what does not fit fails the conversion
// with an ERROR line and nothing lands outside the area.
//
// Converters are short-lived and used by one thread; they hold no shared
// state.

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class DizEndDevice;

namespace Vuduzudad {

// Offsets of the area images are 16-bit counts of 32-bit offsets.
constexpr uint32_t kMaxAreaEntries = 0xFFFF;

// The check byte of the area images: the low byte of `length` XOR every byte
// of `data` (0 for an empty range).
uint8_t lrcChkSize32Sum(const uint8_t* data, uint32_t length);

class BinaryAreaConverter {
public:
    using Tree = boost::property_tree::ptree;

    // Store size 0; the binary-area list is "zml.BinaryDataAreas" of
    // `settings` (empty when absent).
    BinaryAreaConverter(const Tree& settings, const std::string& name);
    // The given store size and an empty list.
    BinaryAreaConverter(uint32_t size, const std::string& name);
    virtual ~BinaryAreaConverter();

    // Builds the image into `image` (resized to the store size) and sets
    // `length` to the bytes used. The base has no image: false with an
    // ERROR line.
    virtual bool convert(const Tree& tree, std::vector<uint8_t>& image, uint32_t& length);
    virtual std::string getAreaName() const { return std::string(); }

    // The store size given, or else the "Size" of the last "BinaryDataArea"
    // of the list whose "Name" is getAreaName() (kept once found).
    uint32_t getAreaStoreSize();

protected:
    std::string m_name;
    uint32_t m_storeSize = 0;
    Tree m_areas;
};

class BinaryAreaAppsConverter : public BinaryAreaConverter {
public:
    static constexpr uint32_t kAppHeaderSize = 32;
    static constexpr uint32_t kAppNameSize = 29;

    BinaryAreaAppsConverter(uint32_t size, const std::string& name);

    // One child per app, whatever its key: "type" (default "generic"),
    // "activityid" (default 1), "name", "binarydata" (one child per byte).
    bool convert(const Tree& apps, std::vector<uint8_t>& image, uint32_t& length) override;
    std::string getAreaName() const override { return "Apps"; }
    // 0 for a type not in the table.
    uint8_t typeMapping(const std::string& type) const;

private:
    bool outOfArea() const;

    std::map<std::string, uint8_t> m_types;
};

class BinaryAreaCustomModesConverter : public BinaryAreaConverter {
public:
    BinaryAreaCustomModesConverter(uint32_t size, const std::string& name)
        : BinaryAreaConverter(size, name) {}

    // The custom-mode converter's image of `customModes` for the device set
    // with setDevice, when it fits the store.
    bool convert(const Tree& customModes, std::vector<uint8_t>& image, uint32_t& length) override;
    std::string getAreaName() const override { return "CustomModes"; }
    // Not owned; its model and options steer the conversion.
    void setDevice(DizEndDevice* device) { m_device = device; }

private:
    DizEndDevice* m_device = nullptr;
};

// A byte of an image's data list: the child's value read as an integer, its
// low byte. The data tree's bad-data error for a value that is not one.
uint8_t dataByte(const boost::property_tree::ptree& child);

} // namespace Vuduzudad
