#pragma once

// Fetches the update feed over https with Qt Network. Main thread: fetch()
// returns at once and the answer comes later on the main thread, once. An
// address that is not https, a redirect away from https, an answer that is
// not 200, a body over kMaxBody and no answer within the limit all give
// "none". Requests still running when the fetcher is destroyed are
// abandoned without an answer.

#include "src/GUI/Zembrin2/UpdateCheck.h"

#include <chrono>
#include <memory>
#include <string>

class QNetworkAccessManager;

namespace Zembrin {

class QtFeedFetcher : public FeedFetcher {
public:
    static constexpr std::chrono::milliseconds kLimit{30000};
    static constexpr long long kMaxBody = 64 * 1024;

    // extraCaFile: a CA trusted besides the system's (a local test server);
    // empty for the system's alone.
    explicit QtFeedFetcher(const std::string& extraCaFile = std::string(),
                           std::chrono::milliseconds limit = kLimit);
    ~QtFeedFetcher() override;
    QtFeedFetcher(const QtFeedFetcher&) = delete;
    QtFeedFetcher& operator=(const QtFeedFetcher&) = delete;

    void fetch(const std::string& url, std::function<void(std::optional<std::string>)> answer) override;

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

} // namespace Zembrin
