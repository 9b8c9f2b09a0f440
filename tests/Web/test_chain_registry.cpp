/*
 * Checks the process-wide table of named chain factories. findChain returns an empty function for
 * an unknown name. Registering the same name again replaces the factory, and registering nullptr
 * removes it. Every call of a factory builds a new object.
 */
#include "Tarvo/REST/ChainRegistry.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tests_Web_test_chain_registry {
namespace {

// The smallest Operation whose ID tells which factory built it.
class NamedStep : public StateMachine::Operation {
public:
    explicit NamedStep(std::string name) : mName(std::move(name)) {}
    std::string getID() const override { return mName; }
    Ridodu::ReturnCode run(StateMachine::ContextDataPtr) override { return Ridodu::OK; }
    Ridodu::ReturnCode response(StateMachine::ContextDataPtr, Ridodu::ReturnCode code, const std::string&,
                                const std::string&) override
    {
        return code;
    }

private:
    std::string mName;
};

TEST(ChainRegistry, RegisterReplaceAndRemove)
{
    const std::string name = "RegistryTestChain";
    EXPECT_FALSE(Ridodu::findChain(name));

    Ridodu::registerChain(name, [] { return std::make_shared<NamedStep>("first"); });
    auto factory = Ridodu::findChain(name);
    ASSERT_TRUE(factory);
    EXPECT_EQ(factory()->getID(), "first");
    // Each lookup builds a fresh chain: no call shares another's state.
    EXPECT_NE(factory().get(), factory().get());

    Ridodu::registerChain(name, [] { return std::make_shared<NamedStep>("second"); });
    EXPECT_EQ(Ridodu::findChain(name)()->getID(), "second");
    auto names = Ridodu::registeredChains();
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end());

    // A null factory removes the name, so the lookup below comes back empty.
    Ridodu::registerChain(name, nullptr);
    EXPECT_FALSE(Ridodu::findChain(name));
}

} // namespace
} // namespace tests_Web_test_chain_registry
