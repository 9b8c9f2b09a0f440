#pragma once

// The stored dives both Zaltor benchmarks start from: `logs` files in the
// device's dive folder, each a name for the one dive the model holds, and
// each entered in the library as stored under `key`.

#include "Tarvo/Device/Zaltor/ZaltorDevice.h"
#include "Tarvo/Storage/LogContentKey.h"
#include "Tarvo/Storage/LogLibrary.h"
#include "support/ZaltorModel.h"

#include <boost/property_tree/ptree.hpp>

#include <cstdio>
#include <string>
#include <vector>

namespace BenchZaltor {

// The listing the device gives of them.
inline std::vector<TestSupport::ZaltorModel::DirEntry> storeDives(Tarvo::LogLibrary& library,
                                                                  TestSupport::ZaltorModel& model,
                                                                  const boost::property_tree::ptree& identity,
                                                                  const std::string& key, int logs)
{
    std::vector<TestSupport::ZaltorModel::DirEntry> listing;
    for (int i = 0; i < logs; ++i) {
        char name[16];
        char time[32];
        std::snprintf(name, sizeof name, "D%05d.LOG", i);
        std::snprintf(time, sizeof time, "2016-01-%02dT%02d:%02d:00", 1 + i / 1440, (i / 60) % 24, i % 60);
        listing.push_back({1, name});
        model.aliasFile(std::string(ZaltorDevice::kDiveLogDirectory) + "/" + name, "dives/ONE.LOG");
        boost::property_tree::ptree entry;
        entry.put("LogTime", time);
        entry.put("Filename", std::string("dive-") + name + ".zml");
        entry.put("DeviceFilename", name);
        entry.put(Tarvo::kContentKey, key);
        entry.put("LogType", "dive");
        library.addDeviceLog(identity, entry);
    }
    return listing;
}

} // namespace BenchZaltor
