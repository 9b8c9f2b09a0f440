// Log trees read from arbitrary XML text turned into move documents, as the
// move upload builds them before the POST. A log either becomes a document
// whose compressed members unpack to JSON arrays, or fails with a standard
// exception (which the upload reports as a bad request); nothing may crash
// or hang.
#include "FuzzTarget.h"
#include "Tarvo/Adapter/ServiceAdapterFactory.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/REST/CompressedText.h"
#include "Tarvo/REST/PathovaServiceMoves.h"

#include <boost/property_tree/xml_parser.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>

namespace fuzz_move_document {
namespace {

void loadDefinitions()
{
    static const bool loaded = [] {
        Tarvo::setDebugLevel(LOG_ERROR + 1);
        std::ifstream in(std::string(TARVO_SOURCE_DIR) + "/config/ServiceAdapter.xml");
        return ServiceAdapterFactory::appInstance().init(in);
    }();
    if (!loaded)
        std::abort();
}

void checkMember(const nlohmann::json& document, const char* object, const char* member)
{
    if (!document.contains(object))
        return;
    const std::string text = Ridodu::decompressFromBase64(document.at(object).at(member).get<std::string>(),
                                                          Ridodu::SyncDeviceMoves::kMaxArrayText);
    if (!nlohmann::json::parse(text).is_array())
        std::abort();
}

} // namespace

TARVO_FUZZ_TARGET(move_document)
{
    loadDefinitions();
    boost::property_tree::ptree tree;
    try {
        std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
        boost::property_tree::read_xml(in, tree, boost::property_tree::xml_parser::trim_whitespace);
    } catch (const std::exception&) {
        return 0;
    }
    const bool zml = static_cast<bool>(tree.get_child_optional("zml.DeviceLog"));
    boost::property_tree::ptree* log = &tree;
    if (zml)
        log = &tree.get_child("zml.DeviceLog");
    else if (tree.get_child_optional("logs.Log"))
        log = &tree.get_child("logs.Log");

    bool paused = false;
    Ridodu::MoveDocument move;
    try {
        move = Ridodu::SyncDeviceMoves::serializeMove(*log, "Tessal", "0987654321", "fuzz", paused, zml,
                                                      size % 2 == 1);
    } catch (const std::exception&) {
        return 0;
    }
    // A document that was built must be one the service can read.
    try {
        const nlohmann::json document = nlohmann::json::parse(move.body);
        if (!document.is_object())
            std::abort();
        checkMember(document, "Samples", "CompressedSampleSets");
        checkMember(document, "Track", "CompressedTrackPoints");
        checkMember(document, "IBIData", "CompressedValues");
    } catch (const std::exception&) {
        std::abort();
    }
    if (boost::optional<const boost::property_tree::ptree&> samples = std::as_const(*log).get_child_optional("Samples"))
        if (!samples->empty())
            std::abort(); // every sample leaves the tree
    return 0;
}
} // namespace fuzz_move_document
