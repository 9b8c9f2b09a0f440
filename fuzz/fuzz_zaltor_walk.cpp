// The dive computer's log walk over arbitrary file bytes and listing names.
// Input: one byte giving the number of names (modulo 8), the names each ended
// by a line feed, then the bytes of the log file. Every name goes through the
// stored-name function, which must give "" or a safe file name; the file
// bytes (under "0001.LOG" and under each name the FAT volume takes) are
// walked from an image volume into a log library in a temporary directory.
// Nothing may throw out of the walk, and every file the walk writes lies in
// that directory under a safe name.
#include "FuzzTarget.h"
#include "Tarvo/Common/FileUtils.h"
#include "Tarvo/Device/Zaltor/ZaltorDevice.h"
#include "Tarvo/Filesystem/Fat/Fat.h"
#include "Tarvo/Storage/LogLibrary.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace fuzz_zaltor_walk {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kVolumeSize = 512 * 1024;

// The run's folder, gone when the program ends (a fuzzing run or the
// corpus replay), so that runs leave no folder behind each. A run stopped
// by a signal (Ctrl-C ends a fuzzing run without its destructors) leaves
// it to a helper process, which removes it once the run's end closes the
// pipe only the run holds.
class WorkDirectory {
public:
    WorkDirectory() : m_path(fs::temp_directory_path() / ("fuzz-zaltor-" + std::to_string(::getpid())))
    {
        // The remover first: a stop that comes once the folder exists then
        // always finds someone to remove it.
        startRemover();
        fs::create_directories(m_path / "library");
        // The library is made here, before this object is complete, so it
        // outlives it: its last save cannot make the folder again.
        Tarvo::LogLibrary::appInstance().setDataDirectory((m_path / "library").string());
    }
    ~WorkDirectory()
    {
        Tarvo::LogLibrary::appInstance().setDataDirectory("");
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    const fs::path& path() const { return m_path; }

private:
    // The helper keeps the run's output open until it is done, so that
    // whoever reads that output to its end finds the folder gone.
    void startRemover()
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return;
        const std::string path = m_path.string();
        const char* const argv[] = {"rm", "-rf", "--", path.c_str(), nullptr};
        // The stop signals are held back across the fork, so that one sent
        // to the group just then cannot end the helper before it ignores
        // them (a signal held back and then ignored is dropped).
        sigset_t stops, before;
        sigemptyset(&stops);
        for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            sigaddset(&stops, number);
        ::pthread_sigmask(SIG_BLOCK, &stops, &before);
        const pid_t pid = ::fork();
        if (pid == 0) {
            // A fuzzing run has threads: only async-signal-safe calls here.
            // The signals that stop the run (a terminal sends them to the
            // whole group) must not stop the helper.
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
                ::sigaction(number, &ignore, nullptr);
            ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
            ::close(ends[1]);
            char byte;
            while (::read(ends[0], &byte, 1) < 0 && errno == EINTR) {
            }
            ::execv("/bin/rm", const_cast<char* const*>(argv));
            ::_exit(127);
        }
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        ::close(ends[0]);
        if (pid < 0)
            ::close(ends[1]);
        // Otherwise the write end stays open for the rest of the run.
    }

    fs::path m_path;
};

const fs::path& workDirectory()
{
    static const WorkDirectory directory;
    return directory.path();
}

} // namespace

TARVO_FUZZ_TARGET(zaltor_walk)
{
    const fs::path& work = workDirectory();
    std::size_t at = 0;
    const unsigned count = size > 0 ? data[at++] % 8 : 0;
    std::vector<std::string> names;
    for (unsigned i = 0; i < count && at < size; ++i) {
        std::string name;
        while (at < size && data[at] != '\n')
            name.push_back(char(data[at++]));
        ++at;
        names.push_back(name);
    }
    const std::vector<uint8_t> bytes(data + std::min(at, size), data + size);

    for (const std::string& name : names) {
        const std::string stored = ZaltorDevice::storedLogName("dive", name, name, "2016-03-01T09:15:00");
        if (!stored.empty() && !Util::isSafeFileName(stored))
            std::abort();
    }

    const std::string image = (work / "volume.img").string();
    {
        Tarvo::FatFS volume(kVolumeSize);
        if (!volume.format() || !volume.mkdir("dives"))
            std::abort();
        names.insert(names.begin(), "0001.LOG");
        for (const std::string& name : names) {
            if (auto file = volume.create("dives/" + name)) {
                if (!bytes.empty())
                    file->write(bytes.data(), uint32_t(bytes.size()));
                file->close();
            }
        }
        if (!volume.save(image))
            std::abort();
    }

    DizExtendedDeviceInfo info;
    info.setName("ZALTOR");
    info.setSerial("ZA0000000000FUZZ");
    ZaltorDevice device(info, nullptr);
    if (!device.setImageFile(image))
        std::abort();
    device.processLogDirectory("0:/dives", "dive");
    device.setImageFile("");

    // What the walk wrote: safe names inside the library's directory.
    for (const auto& entry : fs::directory_iterator(work / "library")) {
        const std::string name = entry.path().filename().string();
        if (!Util::isSafeFileName(name))
            std::abort();
        fs::remove(entry.path());
    }
    Tarvo::LogLibrary::appInstance().load();
    return 0;
}
} // namespace fuzz_zaltor_walk
