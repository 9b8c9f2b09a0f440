#pragma once

// Download receivers: FileDownloader puts a URL's body into a file (the
// satellite prediction files), StringDownloader into text.
//
// FileDownloader never leaves a half-written or error-page file at the
// target: the body goes into a temporary file beside it, every write is
// checked, and only a complete 200 is flushed, synced and renamed over the
// target. On any failure the target keeps its previous content and the
// temporary file is removed.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>

#include "Tarvo/REST/DownloadCallback.h"

namespace Ridodu {

class FileDownloader : public DownloadCallback {
public:
    FileDownloader(const std::string& url, const std::string& path);
    ~FileDownloader() override;

    // True when the answer was a complete 200 and the target now holds its
    // body (an empty body leaves the target untouched); false otherwise.
    bool download();
    void setCancelFlag(const std::atomic<bool>* flag) { mCancel = flag; }
    // A check of the complete body, run on the finished temporary file
    // before it replaces the target: a body it turns down counts as a
    // failed download and the target keeps its previous content. With a
    // check set, an empty body fails too (there is no file to check).
    using Validator = std::function<bool(const std::string& path)>;
    void setValidator(Validator validator) { mValidator = std::move(validator); }

    void dataReceived(const unsigned char* bytes, uint32_t count) override;
    void dataCompleted() override;

private:
    void discardTemporary();

    std::string mUrl;
    std::string mPath;
    std::string mTempPath;
    int mFd = -1;
    bool mCompleted = false;
    bool mWriteFailed = false;
    const std::atomic<bool>* mCancel = nullptr;
    Validator mValidator;
};

class StringDownloader : public DownloadCallback {
public:
    explicit StringDownloader(const std::string& url) : mUrl(url) {}

    // The body of a 200; empty text on any failure.
    std::string download();

    void dataReceived(const unsigned char* bytes, uint32_t count) override;
    void dataCompleted() override { mCompleted = true; }

private:
    std::string mUrl;
    std::string mText;
    bool mCompleted = false;
};

} // namespace Ridodu
