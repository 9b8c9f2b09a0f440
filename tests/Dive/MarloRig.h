#pragma once
// What the Marlo-upgrade model tests share: a CSP host without a port, the
// XML text of a tree, a memory image laid into a real model without device
// traffic, and a log library directory of each test's own.

#include "Device/LogCapture.h"
#include "Tarvo/Device/DiveCsp/MarloModels.h"
#include "Tarvo/Storage/LogLibrary.h"
#include "Tarvo/Vuduzudad/Protocol/CspHost.h"
#include "support/DiveRingImage.h"

#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace MarloTest {

using Tree = boost::property_tree::ptree;
using Bytes = std::vector<uint8_t>;

inline std::shared_ptr<Vuduzudad::CspHost> host() { return std::make_shared<Vuduzudad::CspHost>(); }

// The tree as XML text without declaration or indentation.
inline std::string xml(const Tree& tree)
{
    std::ostringstream out;
    boost::property_tree::write_xml(out, tree);
    std::string text = out.str();
    const auto end = text.find("?>");
    if (end != std::string::npos)
        text.erase(0, end + 2);
    while (!text.empty() && text.front() == '\n')
        text.erase(0, 1);
    return text;
}

class BlockRig {
public:
    // `payload` written into the ring from `at` (continuing at the ring
    // start), the image installed and loaded as a supplied image.
    template <class Model>
    static void load(Model& device, uint16_t at, const Bytes& payload)
    {
        TestSupport::DiveRingImage ring(400, 60000, 0xFF);
        ring.writeRing(at, payload);
        device.setExtFlash(ring.image().data(), uint32_t(ring.image().size()));
        ASSERT_TRUE(device.loadEeprom());
    }
};

// A library directory of its own for each test; the library is one per
// process, so it is pointed back at an empty directory afterwards.
class LibraryTest : public ::testing::Test {
protected:
    std::filesystem::path dir;
    DeviceTest::LogCapture log;

    void SetUp() override
    {
        static std::atomic<int> counter{0};
        dir = std::filesystem::temp_directory_path() /
              ("marlo-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        pointLibraryAt(dir);
    }
    void TearDown() override
    {
        pointLibraryAt(dir / "empty");
        Tarvo::LogLibrary::appInstance().setDataDirectory("");
        std::filesystem::remove_all(dir);
    }
    static void pointLibraryAt(const std::filesystem::path& at)
    {
        std::filesystem::create_directories(at);
        std::ofstream(at / Tarvo::LogLibrary::kIndexFileName)
            << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Devices/>\n";
        Tarvo::LogLibrary::appInstance().setDataDirectory(at.string());
        Tarvo::LogLibrary::appInstance().load();
    }
};

} // namespace MarloTest
