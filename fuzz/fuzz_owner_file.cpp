// Feeds arbitrary text through the reader of the data directory's owner
// file (a file any program or person may have left there). What it takes
// must name a host and a process id that a signal may be sent to, and read
// back the same when written as the library writes it.
#include "FuzzTarget.h"
#include "Tarvo/Storage/FolderLock.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace fuzz_owner_file {
TARVO_FUZZ_TARGET(owner_file)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    Tarvo::FolderLock::OwnerText owner;
    if (!Tarvo::FolderLock::readOwnerText(text, owner))
        return 0;
    if (owner.host.empty() || owner.pid <= 0 || owner.pid > 0x7fffffff)
        std::abort();
    Tarvo::FolderLock::OwnerText again;
    const std::string written = owner.host + " " + std::to_string(owner.pid) + " " + owner.startTime + "\n";
    if (!Tarvo::FolderLock::readOwnerText(written, again) || again.host != owner.host || again.pid != owner.pid ||
        again.startTime != owner.startTime)
        std::abort();
    return 0;
}
} // namespace fuzz_owner_file
