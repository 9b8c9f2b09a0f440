#include "Tarvo/Common/Zipper.h"

#include "Tarvo/Common/Logging.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace Zipper {

bool filetime(const std::string& name, tm_zip* tmzip)
{
    bool ok = false;
    time_t modified = 0;
    if (name != "-") {
        // A directory given with its trailing separator is looked up without it.
        std::string path = name;
        if (path.size() > 1 && path.back() == '/')
            path.pop_back();
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) {
            modified = st.st_mtime;
            ok = true;
        }
    }
    struct tm local {};
    ::localtime_r(&modified, &local);
    tmzip->tm_sec = static_cast<uInt>(local.tm_sec);
    tmzip->tm_min = static_cast<uInt>(local.tm_min);
    tmzip->tm_hour = static_cast<uInt>(local.tm_hour);
    tmzip->tm_mday = static_cast<uInt>(local.tm_mday);
    tmzip->tm_mon = static_cast<uInt>(local.tm_mon);
    tmzip->tm_year = static_cast<uInt>(local.tm_year);
    return ok;
}

Zipper::Zipper(const std::string& archivePath)
    : m_archivePath(archivePath)
{
}

int32_t Zipper::setStatus(int32_t code)
{
    if (code != 0)
        m_status = code;
    return m_status;
}

std::string Zipper::entryName(const std::string& filePath) const
{
    std::string name = filePath;
    if (!name.empty() && (name.front() == '\\' || name.front() == '/'))
        name.erase(0, 1);
    if (m_flatNames) {
        auto slash = name.find_last_of('/');
        if (slash != std::string::npos)
            name.erase(0, slash + 1);
    }
    return name;
}

namespace {

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Opens the source for reading; a directory counts as unopenable, since
// reading it would only fail after its entry had been started.
FilePtr openSource(const std::string& filePath)
{
    FilePtr f(std::fopen(filePath.c_str(), "rb"));
    if (!f)
        return f;
    struct stat st {};
    if (::fstat(::fileno(f.get()), &st) != 0 || S_ISDIR(st.st_mode))
        f.reset();
    return f;
}

} // namespace

int32_t Zipper::addFileToArchive(const std::string& filePath)
{
    int32_t result = 0;

    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kCopyBufferSize]);
    if (!buffer) {
        TLOG_ERROR("Error allocating memory");
        return setStatus(kOutOfMemory);
    }

    // The source is opened before the archive is touched, so a file that
    // cannot be read leaves no empty entry of its name behind.
    FilePtr source = openSource(filePath);
    if (!source) {
        TLOG_ERROR("error in opening %s for reading", filePath.c_str());
        return setStatus(-1);
    }

    const int mode = (m_append && ::access(m_archivePath.c_str(), R_OK) == 0)
                         ? APPEND_STATUS_ADDINZIP
                         : APPEND_STATUS_CREATE;
    zipFile zf = zipOpen64(m_archivePath.c_str(), mode);
    if (!zf)
        TLOG_ERROR("Error opening/creating zip file: %s. mode=%d", m_archivePath.c_str(), mode);

    // Without an archive the calls below answer minizip's parameter error,
    // which becomes the result.
    zip_fileinfo info {};
    filetime(filePath, &info.tmz_date);
    const std::string name = entryName(filePath);
    result = zipOpenNewFileInZip3_64(zf, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                     m_level != 0 ? Z_DEFLATED : 0, m_level, 0, -MAX_WBITS,
                                     DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, 0);
    if (result != ZIP_OK) {
        TLOG_ERROR("error in opening %s in zipfile", filePath.c_str());
    } else {
        for (;;) {
            size_t got = std::fread(buffer.get(), 1, kCopyBufferSize, source.get());
            if (got > 0 &&
                zipWriteInFileInZip(zf, buffer.get(), static_cast<unsigned>(got)) < 0) {
                TLOG_ERROR("error in writing %s in the zipfile", filePath.c_str());
                result = -1;
                break;
            }
            if (got < kCopyBufferSize) {
                // A read error must not pass for the end of the file: the
                // entry would be stored cut short without a word.
                if (std::ferror(source.get())) {
                    TLOG_ERROR("error in reading %s for the zipfile", filePath.c_str());
                    result = -1;
                }
                break;
            }
        }
        if (result == ZIP_OK) {
            result = zipCloseFileInZip(zf);
            if (result != ZIP_OK)
                TLOG_ERROR("error in closing %s in the zipfile", filePath.c_str());
        }
    }
    source.reset();

    if (zipClose(zf, nullptr) != ZIP_OK)
        TLOG_ERROR("error in closing %s", m_archivePath.c_str());

    return setStatus(result);
}

bool Zipper::addDirectoryToArchive(const std::string& directory)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::is_directory(directory, ec))
        return true;

    std::vector<fs::path> files;
    fs::directory_iterator it(directory, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code typeError;
        if (it->is_regular_file(typeError))
            files.push_back(it->path());
    }
    if (ec) {
        // Reporting success here would hand on an archive that lacks files.
        TLOG_ERROR("VaskelDeviceServiceImplementation::addDirectoryToArchive: can not list %s",
                   directory.c_str());
        return false;
    }

    for (const auto& file : files) {
        if (addFileToArchive(file.string()) != 0) {
            TLOG_ERROR("VaskelDeviceServiceImplementation::addDirectoryToArchive: can not add log file %s",
                       file.string().c_str());
            return false;
        }
    }
    return true;
}

} // namespace Zipper
