#include "FirmwareResources.h"

#include <random>
#include <vector>

#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/sha.h>
#include <nlohmann/json.hpp>

namespace TestSupport {

namespace {

constexpr const char* kDevices = "/devices/";
constexpr const char* kImages = "/firmware/images/";

// Splits on every slash and keeps empty segments. "a/b/" gives three parts, the last one empty,
// and "" gives a single empty part.
std::vector<std::string> split(const std::string& text)
{
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (c == '/')
            parts.emplace_back();
        else
            parts.back() += c;
    }
    return parts;
}

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Lower-case hexadecimal, as the web service may well write it.
std::string sha256(const std::string& bytes)
{
    std::string digest;
    CryptoPP::SHA256 hash;
    CryptoPP::StringSource(bytes, true,
                           new CryptoPP::HashFilter(hash, new CryptoPP::HexEncoder(new CryptoPP::StringSink(digest), false)));
    return digest;
}

} // namespace

FirmwareResources::FirmwareResources(WebStandIn& server, std::string appkey) : mAppkey(std::move(appkey))
{
    // The handler captures this, so the object must outlive the server's use of it.
    auto handler = [this](const RecordedRequest& request) { return answer(request); };
    server.onPrefix("GET", kDevices, handler);
    server.onPrefix("GET", kImages, handler);
}

void FirmwareResources::offer(const std::string& model, const std::string& hardware, const std::string& version,
                              std::string image)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // A later offer for the same model and hardware replaces the earlier one.
    mOffers[model + "/" + hardware] = Offer{version, std::move(image)};
}

void FirmwareResources::script(Step step, StandInReply reply)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Replies queue per step and are handed out first in, first out.
    mScripts[step].push_back(std::move(reply));
}

std::string FirmwareResources::randomImage(std::size_t size, unsigned seed)
{
    // The same seed and size always give the same bytes with a given standard library.
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string image(size, '\0');
    for (char& c : image)
        c = static_cast<char>(byte(generator));
    return image;
}

std::string FirmwareResources::versionPath(const std::string& model, const std::string& hardware)
{
    // ("M", "H") gives "/devices/M/H", and imagePath with "1.7.0" gives
    // "/firmware/images/M/H/1.7.0.bin".
    return kDevices + model + "/" + hardware;
}

std::string FirmwareResources::infoPath(const std::string& model, const std::string& hardware,
                                        const std::string& version)
{
    return versionPath(model, hardware) + "/" + version;
}

std::string FirmwareResources::imagePath(const std::string& model, const std::string& hardware,
                                         const std::string& version)
{
    return kImages + model + "/" + hardware + "/" + version + ".bin";
}

std::size_t FirmwareResources::userParameterRequests() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mUserParameterRequests;
}

const FirmwareResources::Offer* FirmwareResources::find(const std::string& model, const std::string& hardware) const
{
    auto it = mOffers.find(model + "/" + hardware);
    if (it == mOffers.end())
        it = mOffers.find("*/*");
    return it == mOffers.end() ? nullptr : &it->second;
}

StandInReply FirmwareResources::answer(const RecordedRequest& request)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Firmware is the same for everyone: the requests name no user.
    if (request.hasQuery("userkey") || request.hasQuery("email")) {
        ++mUserParameterRequests;
        return StandInReply::text(400, R"({"Message":"firmware requests carry no user"})");
    }
    if (!mAppkey.empty() && request.queryValue("appkey") != mAppkey)
        return StandInReply::text(401, R"({"Message":"unknown application"})");

    const bool image = startsWith(request.path, kImages);
    const std::vector<std::string> parts =
        split(request.path.substr(std::string(image ? kImages : kDevices).size()));
    // An image path is the Image step whatever its segment count. Other paths are Info with three
    // segments and Version with two, and anything else gets 404 before any scripted reply is used.
    Step step = Step::Version;
    if (image)
        step = Step::Image;
    else if (parts.size() == 3)
        step = Step::Info;
    else if (parts.size() != 2)
        return StandInReply::text(404, "{}");

    std::deque<StandInReply>& scripted = mScripts[step];
    // A scripted reply is served even for a device that has no offer.
    if (!scripted.empty()) {
        StandInReply reply = std::move(scripted.front());
        scripted.pop_front();
        return reply;
    }

    const Offer* offer = parts.size() >= 2 ? find(parts[0], parts[1]) : nullptr;
    if (!offer)
        return StandInReply::text(404, "{}");
    switch (step) {
    case Step::Version: {
        if (request.queryValue("maxfirmwareversion").empty())
            return StandInReply::text(400, R"({"Message":"maxfirmwareversion missing"})");
        const nlohmann::json document = {
            {"LatestFirmware",
             {{"Version", offer->version}, {"FirmwareUri", parts[0] + "/" + parts[1] + "/" + offer->version}}}};
        return StandInReply::text(200, document.dump());
    }
    case Step::Info: {
        if (parts[2] != offer->version)
            return StandInReply::text(404, "{}");
        const nlohmann::json document = {{"Version", offer->version},
                                         {"BinaryUri", imagePath(parts[0], parts[1], offer->version)},
                                         {"Size", offer->image.size()},
                                         {"Sha256", sha256(offer->image)}};
        return StandInReply::text(200, document.dump());
    }
    case Step::Image:
        // The image path must have exactly three segments, the last being the offered version plus
        // ".bin". For example, "1.6.0.bin" gets 404 when "1.7.0" is offered.
        if (parts.size() != 3 || parts[2] != offer->version + ".bin")
            return StandInReply::text(404, "{}");
        return StandInReply::text(200, offer->image, "application/octet-stream");
    }
    return StandInReply::text(404, "{}");
}

} // namespace TestSupport
