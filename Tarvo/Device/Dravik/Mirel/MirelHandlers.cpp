// The web-service handlers of a Mirel settings save: each turns one part of
// the merged device tree into the image of its binary data area and offers
// it to the save's area tree.

#include "Tarvo/Device/Dravik/Mirel/MirelDevice.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/Dravik/BinaryAreaConverter.h"
#include "Tarvo/Device/Dravik/Corvane/CorvaneDevice.h"
#include "Tarvo/Device/Dravik/Corvane/CorvaneRulesConverter.h"
#include "Tarvo/Device/Dravik/Corvane/CorvaneTrainingProgram.h"
#include "Tarvo/Device/Dravik/Mirel/MirelAreaFields.h"

#include <algorithm>

bool MirelDevice::handlePVServiceCustomModes(const Tree& tree, Tree& areaTree)
{
    const Tree area = getBinaryArea(tree, "CustomModes");
    if (area.empty())
        return true;
    // The custom-mode conversion reads the device's model, version and
    // options; with an apps area it adds the guidance displays. A stand-in
    // with this device's identity carries the extra option, so the device's
    // own options never change under another thread.
    DravikDevice stand(getDeviceInfo(), nullptr);
    stand.setModel(getModel());
    Tree options = getOptions();
    if (!getBinaryArea(tree, "Apps").empty())
        options.put("custommodeconfig.guidance", "true");
    stand.setOptions(options);

    Vuduzudad::BinaryAreaCustomModesConverter converter(area.get<uint32_t>("Size", 0), std::string());
    converter.setDevice(&stand);
    std::vector<uint8_t> image(converter.getAreaStoreSize());
    uint32_t length = 0;
    if (!converter.convert(tree, image, length))
        return false;
    // The image is a run of tag-length records with no count and no end
    // mark: it is read up to the erased memory behind it, which the first
    // generation makes by erasing its area before the write. This area is
    // only written over, so a shorter image leaves the longer one's tail
    // behind it, read as more records. The area is written whole: the image,
    // then erased bytes to the area's end, in the one write the save makes.
    std::fill(image.begin() + length, image.end(), uint8_t(0xFF));
    return handleBinArea(areaTree, "CustomModes", image.data(), uint32_t(image.size()));
}

bool MirelDevice::handlePVServiceRoutes(const Tree& tree, Tree& areaTree)
{
    const Tree waypoints = tree.get_child("waypoints", Tree());
    std::vector<uint8_t> image;
    uint32_t size = 0;
    waypointsTreeToBinArray(waypoints, image, size, getModel(), softwareVersionText());
    const bool waypointsStaged = handleBinArea(areaTree, "Waypoints", image.data(), size);

    // The route area holds the first generation's route store. A stand-in
    // without a link, with this device's identity, model and options, builds
    // it in the layout this device reads.
    CorvaneDevice stand(getDeviceInfo(), nullptr);
    stand.setModel(getModel());
    stand.setOptions(getOptions());
    std::vector<uint8_t> store(stand.getRouteStoreSize());
    uint32_t length = 0;
    const Tree routes = tree.get_child("routes", Tree());
    DeviceResult built = DEVICE_RESULT_ERROR;
    try {
        built = supportAltiGraphRoutePoints()
                    ? stand.saveRoutesWithAltiGraphRoutePoints(routes, store.data(), length, false)
                    : stand.saveBinRoutes(routes, store.data(), length);
    } catch (const std::exception& e) {
        TLOG_ERROR("MirelDevice::handlePVServiceRoutes: route list does not convert: %s", e.what());
        built = DEVICE_RESULT_NOT_VALID_DATA;
    }
    if (built != DEVICE_RESULT_OK) {
        TLOG_ERROR("MirelDevice::handlePVServiceRoutes: no route image (%s); nothing is offered for Routes",
                   getResultStr(built));
        // Only a device that keeps routes misses them.
        return getBinaryArea(areaTree, "Routes").empty() && waypointsStaged;
    }
    // A store the area cannot hold would stop the save at this area and
    // keep every area after it from the device; offered nothing, the device
    // keeps its routes and the other areas are written.
    const Tree area = getBinaryArea(areaTree, "Routes");
    if (!area.empty() && length > MirelAreaFields::number(area, "Size")) {
        TLOG_ERROR("MirelDevice::handlePVServiceRoutes: the route store (%u bytes) does not fit the Routes area "
                   "(%s bytes); nothing is offered for Routes",
                   unsigned(length), area.get<std::string>("Size", "").c_str());
        return false;
    }
    return handleBinArea(areaTree, "Routes", store.data(), length) && waypointsStaged;
}

bool MirelDevice::handlePVServiceRules(const Tree& tree, Tree& areaTree)
{
    const bool hasRules = tree.count("rules") != 0;
    if (hasRules && !getBinaryArea(tree, "Rules").empty()) {
        Vuduzudad::Corvane::CorvaneRulesConverter converter(this);
        std::vector<uint8_t> image(converter.getRuleStoreSize());
        uint32_t length = 0;
        if (!converter.saveRuleTreeToDevice(tree.get_child("rules"), image, length, false))
            return false;
        return handleBinArea(areaTree, "Rules", image.data(), length);
    }
    const Tree apps = getBinaryArea(tree, "Apps");
    if ((hasRules || tree.count("userdevicerules")) && !apps.empty()) {
        const Tree userRules = tree.get_child("userdevicerules", Tree());
        Tree all = tree.get_child("rules", Tree());
        for (const auto& rule : userRules)
            all.add_child("rule", rule.second);
        Vuduzudad::BinaryAreaAppsConverter converter(apps.get<uint32_t>("Size", 0), std::string());
        std::vector<uint8_t> image(converter.getAreaStoreSize());
        uint32_t length = 0;
        if (!converter.convert(all, image, length))
            return false;
        return handleBinArea(areaTree, "Apps", image.data(), length);
    }
    return true;
}

bool MirelDevice::handlePVServiceTrainingProgram(const Tree& tree, Tree& areaTree)
{
    CorvaneTrainingProgram program(tree);
    if (!program.isValid()) {
        TLOG_ERROR("MirelDevice::handlePVServiceTrainingPrograms: invalid training program contents");
        return false;
    }
    const uint32_t length =
        program.isEmpty() ? CorvaneTrainingProgram::headerSize() : uint32_t(program.image().size());
    return handleBinArea(areaTree, "TrainingProgram", program.image().data(), length);
}
