#pragma once

// The web service's satellite prediction files for the stand-in web service:
//
//   GET /devices/gpsorbit/binary       the current GPS prediction file
//   GET /devices/glonassorbit/binary   the current GLONASS prediction file
//
// Each request must carry the app key (401 otherwise; an empty key set here
// takes any) and is answered with the file's bytes, or 404 while no file is
// offered. Scripted answers take the place of the file, per file and in
// order. Exact routes: make this before anything that serves "/devices/" by
// prefix (the firmware resources). All operations are thread-safe.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "WebStandIn.h"

namespace TestSupport {

class SatelliteResources {
public:
    enum class File { Gps, Glonass };

    // Serves the two files on `server`, which must outlive their use.
    SatelliteResources(WebStandIn& server, std::string appkey);

    void offer(File file, std::string bytes);
    // The next answer for `file`.
    void script(File file, StandInReply reply);
    // Requests for `file` that reached this resource (401s included).
    std::size_t requests(File file) const;

    static std::string path(File file);
    // `size` bytes (at least 10) of a prediction file dated year-month-day:
    // the date where a device reads it (big-endian year at 6, month, day),
    // the rest bytes that `seed` determines.
    static std::string predictionFile(uint16_t year, uint8_t month, uint8_t day,
                                      std::size_t size = 4096, unsigned seed = 1);

private:
    StandInReply answer(File file, const RecordedRequest& request);

    mutable std::mutex mMutex;
    std::string mAppkey;
    std::map<File, std::string> mFiles;
    std::map<File, std::deque<StandInReply>> mScripts;
    std::map<File, std::size_t> mRequests;
};

} // namespace TestSupport
