#pragma once

// The custom-mode converter: turns the custom modes and sport modes that the
// settings sync leaves in a device's data tree ("custom_modes",
// "sport_modes") into the exercise-configuration device tree rooted at
// DEVICE_CUSTOM, then has BXmlConverter write that tree into the image the
// device stores. A device save makes one converter, calls convertTreeToDevice
// with its whole data tree, takes imageLength bytes of image and drops the
// converter.
//
// Values of the device tree are DATA leaves with the children INDEX, NAME,
// TYPE ("uint8", "uint16", "uint32", "string16", "string24", "string64") and
// VALUE; only TYPE and VALUE reach the image.
//
// A converter is used by one thread (the one that saves the device) and takes
// no lock. The device's mapping-entry options steer the conversion by their
// presence only.

#include <boost/property_tree/ptree.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>

class DizEndDevice;

namespace Vuduzudad {
namespace Corvane {

// Bytes of the image; what the Corvane devices' custom-modes area holds.
constexpr uint32_t kCustomModeImageSize = 10240;

// Developer switch: the developer display first in every displays group.
// Off at start; once on it stays on for the process. No flow of the
// application turns it on.
extern std::atomic<bool> addDeveloperDebugDisplays;
void activateDeveloperDebugDisplays();

class CorvaneCustomModeConverter {
public:
    using Tree = boost::property_tree::ptree;

    // `device` is not owned and must outlive the converter; `name` prefixes
    // every log line ("[%s]").
    CorvaneCustomModeConverter(DizEndDevice* device, std::string name);
    ~CorvaneCustomModeConverter();
    CorvaneCustomModeConverter(const CorvaneCustomModeConverter&) = delete;
    CorvaneCustomModeConverter& operator=(const CorvaneCustomModeConverter&) = delete;

    // Builds deviceTree and the image from the device's data tree. False,
    // with an ERROR line and imageLength 0, when the configuration does not
    // fit the image: a cut configuration never reaches a device. A missing
    // "custom_modes" and a sport mode's "activityid" or "exercise" that is no
    // number in range raise the data tree's bad-path or bad-data error, with
    // imageLength unchanged.
    bool convertTreeToDevice(const Tree& tree);

    // The walk over custom modes; `settings` is the mode's "settings" child
    // when one is at hand.
    bool convertSubTreeCustomMode(const Tree& input, Tree& output, const Tree* settings);
    bool convertSubTreeSportMode(const Tree& input, Tree& output);
    // Appends RULEIDX, USERULE and LOGRULE of one rule.
    bool createCustomModeRuleConf(Tree& output, int32_t index, bool logged, bool shown);
    // The image step: encodes deviceTree into image; with the hardview switch
    // on, also writes "hardview.xml" in the current directory.
    bool convertDeviceTreeToBinary();
    // The settings record of one exercise mode.
    bool convertSubTreeCustomModeSettings(const Tree& settings, Tree& record);
    // One user-defined display.
    bool convertSubTreeCustomModeDisplaysDisplay(const Tree& display, Tree& element);

    // The fixed displays that follow the user's own, and the developer
    // display. Not built yet: each logs an ERROR and throws
    // Tarvo::TarvoException "fixed displays are not built yet", so a mode
    // with displays fails instead of reaching the device without them.
    bool addCustomModeFixedDisplays(Tree& displays);
    bool addCustomModeFixedDisplaysForSwimming(Tree& displays);
    bool createCustomModeDeveloperDisplay(Tree& display);

    friend std::ostream& operator<<(std::ostream& out, const CorvaneCustomModeConverter& converter);

    // Custom-mode id -> exercise index (the mode's 0-based position).
    std::map<uint32_t, uint16_t> customModeIndex;
    Tree deviceTree;
    std::unique_ptr<uint8_t[]> image;
    int32_t imageLength = 0;
    DizEndDevice* device;
    std::string name;
    bool useUtf8 = false;

private:
    [[noreturn]] void fixedDisplaysMissing(const char* operation);

    // Exercise modes converted so far in this conversion.
    uint32_t m_modesConverted = 0;
};

} // namespace Corvane
} // namespace Vuduzudad
