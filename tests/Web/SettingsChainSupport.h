#pragma once

// Runs the settings chains the way the web service facade does: a fresh
// blackboard with its own REST client for the call's user, the chain taken
// from the chain registry by name, its service code returned. After each call
// it checks that nothing of the call (chain, steps, blackboard) stays alive.

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Tarvo/Adapter/ServiceAdapterFactory.h"
#include "Tarvo/Common/SecretMask.h"
#include "Tarvo/REST/ChainRegistry.h"
#include "Tarvo/REST/PSContextData.h"
#include "Tarvo/REST/PVConn.h"
#include "Tarvo/REST/WebSyncChain.h"
#include "WebTestSupport.h"
#include "support/UserDeviceStore.h"
#include "support/WebStandIn.h"

namespace WebTest {

using boost::property_tree::ptree;

inline std::string sourceFile(const std::string& relative)
{
    std::ifstream in(std::string(TARVO_SOURCE_DIR) + "/" + relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A device tree fixture of tests/support/data/device_trees (the child of its
// "devicetree" element).
inline ptree deviceTreeFixture(const std::string& name)
{
    std::ifstream in(std::string(TARVO_SOURCE_DIR) + "/tests/support/data/device_trees/" + name);
    ptree document;
    boost::property_tree::read_xml(in, document, boost::property_tree::xml_parser::trim_whitespace);
    return document.get_child("devicetree");
}

inline nlohmann::json userDeviceFixture(const std::string& serial)
{
    return nlohmann::json::parse(sourceFile("tests/support/data/pathova/userdevices_" + serial + ".json"));
}

inline void loadShippedDefinitions()
{
    std::ifstream in(std::string(TARVO_SOURCE_DIR) + "/config/ServiceAdapter.xml");
    ASSERT_TRUE(ServiceAdapterFactory::appInstance().init(in));
}

inline const std::string kPlansPath = "/training/plannedtrainingprogram/plannedtrainingprogrammoves";

// The requests the settings sync makes after its upload for a device the web
// service knows when the user has no custom modes, selects no rule and plans
// nothing: the custom-mode chain's and the rule chain's fetches of the whole
// document around the plans and the member record.
inline std::vector<std::string> contentCalls(const std::string& serial)
{
    return {"GET /userdevices/" + serial, "GET " + kPlansPath, "GET /members/private", "GET /userdevices/" + serial};
}

// What those chains leave in such a device tree: no planned move, no device
// rule.
inline ptree withEmptyWebContent(ptree tree)
{
    tree.put_child("zml.Plans", ptree());
    tree.push_back({"userdevicerules", ptree()});
    return tree;
}

inline std::vector<std::string> concat(std::vector<std::string> first, const std::vector<std::string>& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

struct User {
    std::string email;
    std::string userkey;
};

inline const User kUser{kEmail, kUserKey};
inline const User kOtherUser{"other.owner+x@example.net", "OtherKeyPq9Rs2Tu5Vw8"};

// What one call left behind, copied before the blackboard goes.
struct CallOutcome {
    int32_t serviceCode = -1;
    std::error_code httpError;
    std::string httpDetails;
    ptree answer;
    std::string satelliteAnswer;
    // A part of the settings sync was left as the device holds it.
    bool partLeftOut = false;
};

class ChainRunner {
public:
    explicit ChainRunner(std::string baseUrl) : mBaseUrl(std::move(baseUrl)) {}

    // Fills a blackboard, runs the registered chain `name` and returns what
    // it left.
    CallOutcome run(const std::string& name, const std::function<void(Ridodu::PSContextData&)>& fill,
                    const User& user = kUser)
    {
        CallOutcome outcome;
        std::weak_ptr<Ridodu::PSContextData> boardAlive;
        std::weak_ptr<StateMachine::Operation> chainAlive;
        std::vector<std::weak_ptr<StateMachine::Operation>> stepsAlive;
        {
            auto conn = std::make_shared<Ridodu::PVConn>(mBaseUrl);
            conn->setAppkey(kAppKey);
            conn->setUserkey(user.userkey);
            conn->setUser(user.email);
            conn->setLogTag(Tarvo::maskSecrets(user.email));
            auto board = std::make_shared<Ridodu::PSContextData>(conn);
            board->userTag = Tarvo::maskSecrets(user.email);
            fill(*board);

            Ridodu::ChainFactory factory = Ridodu::findChain(name);
            if (!factory) {
                ADD_FAILURE() << "no chain " << name;
                return outcome;
            }
            std::shared_ptr<StateMachine::Operation> chain = factory();
            EXPECT_EQ(chain->getID(), name);
            chain->run(board);

            outcome.serviceCode = board->serviceCode;
            outcome.httpError = board->getHttpCode();
            outcome.httpDetails = board->getHttpErrorDetails();
            outcome.answer = board->answerTree;
            outcome.satelliteAnswer = board->satelliteAnswer;
            outcome.partLeftOut = board->partLeftOut();
            if (auto context = std::dynamic_pointer_cast<StateMachine::ActivityContext>(chain)) {
                for (const char* id : {"CreateDevice", "GetUserDevice", "ConvertSettings", "CreateUnauthorizedDevice",
                                       "CreateNotFoundDevice", "UpdateSettings", "UpdateUserDevice", "GetSgeeFile"}) {
                    try {
                        stepsAlive.push_back(context->getOperation(id));
                    } catch (const StateMachine::ActivityContextException&) {
                    }
                }
            }
            boardAlive = board;
            chainAlive = chain;
        }
        EXPECT_TRUE(boardAlive.expired()) << name;
        EXPECT_TRUE(chainAlive.expired()) << name;
        for (const auto& step : stepsAlive)
            EXPECT_TRUE(step.expired()) << name;
        return outcome;
    }

    // As the facade's syncDeviceSettings fills the blackboard.
    // `handedOver`: the device's settings as the web took them at a sync
    // whose device never stored the web's (the facade asks its source).
    CallOutcome syncDeviceSettings(ptree& tree, bool full, const User& user = kUser,
                                   const ptree* handedOver = nullptr)
    {
        return run(
            "SyncDeviceSettingsContext",
            [&](Ridodu::PSContextData& board) {
                if (handedOver)
                    board.settingsHandedOver = std::make_shared<const ptree>(*handedOver);
                board.deviceTree = &tree;
                board.model = tree.get<std::string>("device.model");
                board.softwareVersion = tree.get<std::string>("device.version.software");
                board.serial = tree.get<std::string>("device.serial");
                const bool zml = tree.get_child_optional("zml.DeviceSettings").has_value();
                board.zmlPresent = zml;
                board.full = full || (!zml && !tree.get_child_optional("settings"));
            },
            user);
    }

    CallOutcome createDevice(ptree& tree)
    {
        return run("CreateDeviceContext", [&](Ridodu::PSContextData& board) {
            board.deviceTree = &tree;
            board.serial = tree.get<std::string>("device.serial");
            board.zmlPresent = tree.get_child_optional("zml.DeviceSettings").has_value();
        });
    }

    // The facade replaces the caller's tree with the answer tree.
    CallOutcome getUserDevice(ptree& out, const std::string& serial, const std::string& model,
                              const std::string& version)
    {
        CallOutcome outcome = run("GetUserDeviceContext", [&](Ridodu::PSContextData& board) {
            board.serial = serial;
            board.model = model;
            board.softwareVersion = version;
            board.full = true;
        });
        out = outcome.answer;
        return outcome;
    }

    CallOutcome getSgeeFile(std::string& text)
    {
        std::string kept;
        CallOutcome outcome = run("GetSgeeFileContext", [&](Ridodu::PSContextData& board) {
            board.satelliteFile = text;
            kept = text;
        });
        text = kept;
        return outcome;
    }

private:
    std::string mBaseUrl;
};

} // namespace WebTest
