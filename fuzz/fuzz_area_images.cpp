// The apps image and the rule store built from trees read from arbitrary
// JSON, with store sizes from the input. Whatever the tree holds, an image is
// exactly its store long, a used length never passes the store, and bad
// values fail with the data tree's errors rather than anything worse.

#include "FuzzTarget.h"
#include "Tarvo/Common/JsonTree.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/Dravik/BinaryAreaConverter.h"
#include "Tarvo/Device/Dravik/Corvane/CorvaneRulesConverter.h"
#include "Tarvo/Device/Dravik/DravikDevice.h"

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace fuzz_area_images {
TARVO_FUZZ_TARGET(area_images) {
    if (size < 2)
        return 0;
    Tarvo::setDebugLevel(LOG_ERROR + 1);
    const uint32_t storeSize = uint32_t(data[0]) * 4 + data[1];
    boost::property_tree::ptree tree;
    try {
        tree = Util::jsonStringToTree(std::string(reinterpret_cast<const char*>(data + 2), size - 2));
    } catch (const std::exception&) {
        return 0;
    }

    try {
        Vuduzudad::BinaryAreaAppsConverter apps(storeSize, "fuzz");
        std::vector<uint8_t> image;
        uint32_t length = 0;
        const bool built = apps.convert(tree, image, length);
        if (image.size() != storeSize || (built && length > storeSize))
            __builtin_trap();
    } catch (const boost::property_tree::ptree_error&) {
    }

    DravikDevice device;
    boost::property_tree::ptree options;
    options.put("custommodeconfig.rulestoresize", storeSize);
    options.put("custommodeconfig.rulestorelocation", 600000);
    device.setOptions(options);
    try {
        Vuduzudad::Corvane::CorvaneRulesConverter rules(&device);
        std::vector<uint8_t> image;
        uint32_t length = 0;
        const bool built = rules.saveRuleTreeToDevice(tree, image, length, false);
        if ((storeSize > 0 && image.size() != storeSize) || (built && length > storeSize))
            __builtin_trap();
    } catch (const boost::property_tree::ptree_error&) {
    }
    return 0;
}
} // namespace fuzz_area_images
