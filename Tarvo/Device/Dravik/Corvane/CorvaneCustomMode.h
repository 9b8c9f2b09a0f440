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

// The four compass displays; the standard selection adds the first two, the
// Ridgel selection the first, the third and (by its option) the fourth.
enum CompassDisplayType : int {
    COMPASS_DISPLAY_NAVIGATE = 0,
    COMPASS_DISPLAY_MILS = 1,
    COMPASS_DISPLAY_MILS_SHORT = 2,
    COMPASS_DISPLAY_CARDINAL = 3,
};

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

    // ---- Fixed displays ----------------------------------------------------
    // The displays a mode carries besides the user's own. A selection only
    // appends "EXERCISE_MODES_DISPLAY" nodes to the displays group it is
    // given, in a fixed order; it decides on the device's options, model and
    // software version alone. Every one returns true; a "swVersion" of a
    // match configuration that is no version raises boost::bad_lexical_cast,
    // with the displays appended before it left in the group.
    bool addCustomModeFixedDisplays(Tree& displays);
    bool addCustomModeFixedDisplaysForSwimming(Tree& displays);
    bool addCustomModeFixedDisplaysForRidgel(Tree& displays);
    // True when the option at `optionPath` is set and every child of its
    // "match" element, if it has one, is a "swVersion" condition that the
    // device's software version meets.
    bool matchCustomModeConfig(const std::string& optionPath);

    // Builders: each fills an empty display node with one fixed display and
    // returns true. The option "legacy.no_exercise_display_type" (whatever
    // its value) turns the display setting into the template's name alone.
    bool createCustomModeIntervalDisplay(Tree& display);
    bool createCustomModeSwimmingDrillDisplay(Tree& display);
    bool createCustomModeGuidanceDisplay(Tree& display);
    bool createCustomModeMapDisplay(Tree& display);
    // A kind outside CompassDisplayType leaves the node empty.
    bool createCustomModeCompassDisplay(Tree& display, CompassDisplayType kind);
    // `flag` changes nothing; both selections pass false.
    bool createCustomModeNaviDisplay(Tree& display, bool flag);
    bool createCustomModesClockOBDisplay(Tree& display);
    bool createCustomModesBaroOBDisplay(Tree& display);
    bool createCustomModeBaroGraphOBDisplay(Tree& display);
    bool createCustomModesAltiOBDisplay(Tree& display);
    bool createCustomModeAltiGraphOBDisplay(Tree& display);
    bool createCustomModeAltigraphDisplay(Tree& display);
    bool createCustomModeHuntDisplay(Tree& display);
    bool createCustomModeCatchDisplay(Tree& display);
    bool createCustomModeMoonPhaseDisplay(Tree& display);
    bool createCustomModeMoonShapeDisplay(Tree& display);
    // The developer display, put first in every displays group while the
    // developer switch is on.
    bool createCustomModeDeveloperDisplay(Tree& display);
    // Nothing in the application adds these three.
    bool createCustomModeDevEngineDisplay1(Tree& display);
    bool createCustomModeSwimmingStyleDisplay(Tree& display);
    bool createCustomModesNaviInfoDisplay(Tree& display);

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
    bool hasDeviceOption(const std::string& path) const;
    // Fills `display` from its row of the fixed-display table.
    bool buildFixedDisplay(Tree& display, int row);
    // Appends one fixed display to a displays group.
    template <typename Builder>
    void appendFixedDisplay(Tree& displays, Builder build);

    // Exercise modes converted so far in this conversion.
    uint32_t m_modesConverted = 0;
};

} // namespace Corvane
} // namespace Vuduzudad
