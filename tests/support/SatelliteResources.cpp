/*
 * Answers GET requests for the GPS and GLONASS prediction files from per-file state under one
 * mutex: offered bytes, queues of scripted replies and request counters. answer counts the
 * request, checks the app key, then uses a scripted reply before the offered bytes. predictionFile
 * builds repeatable test bytes with a date at fixed offsets.
 */
#include "SatelliteResources.h"

#include <random>

namespace TestSupport {

SatelliteResources::SatelliteResources(WebStandIn& server, std::string appkey) : mAppkey(std::move(appkey))
{
    // One exact route per file; the lambda captures its file, so a single answer method serves
    // both.
    for (File file : {File::Gps, File::Glonass})
        server.on("GET", path(file), [this, file](const RecordedRequest& request) { return answer(file, request); });
}

void SatelliteResources::offer(File file, std::string bytes)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mFiles[file] = std::move(bytes);
}

void SatelliteResources::script(File file, StandInReply reply)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mScripts[file].push_back(std::move(reply));
}

std::size_t SatelliteResources::requests(File file) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mRequests.find(file);
    return it == mRequests.end() ? 0 : it->second;
}

std::string SatelliteResources::path(File file)
{
    return file == File::Gps ? "/devices/gpsorbit/binary" : "/devices/glonassorbit/binary";
}

std::string SatelliteResources::predictionFile(uint16_t year, uint8_t month, uint8_t day, std::size_t size,
                                               unsigned seed)
{
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    // At least 10 bytes, so that the date bytes at 6 to 9 exist. The random fill comes first and
    // the date then overwrites it: year 2024 (0x07E8) puts 0x07 at 6 and 0xE8 at 7.
    std::string bytes(size < 10 ? 10 : size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(byte(generator));
    bytes[6] = static_cast<char>(year >> 8);
    bytes[7] = static_cast<char>(year & 0xFF);
    bytes[8] = static_cast<char>(month);
    bytes[9] = static_cast<char>(day);
    return bytes;
}

StandInReply SatelliteResources::answer(File file, const RecordedRequest& request)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Counted before the key check, so requests refused with 401 also show in requests().
    ++mRequests[file];
    if (!mAppkey.empty() && request.queryValue("appkey") != mAppkey)
        return StandInReply::text(401, R"({"Message":"unknown application"})");
    std::deque<StandInReply>& scripted = mScripts[file];
    if (!scripted.empty()) {
        StandInReply reply = std::move(scripted.front());
        scripted.pop_front();
        return reply;
    }
    auto it = mFiles.find(file);
    if (it == mFiles.end())
        return StandInReply::text(404, "{}");
    return StandInReply::text(200, it->second, "application/octet-stream");
}

} // namespace TestSupport
