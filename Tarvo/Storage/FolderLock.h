#pragma once

// The locks that keep a data directory one program's: flock(2) where the
// file system gives it, and a lock file that names its holder beside it.
// flock alone is not enough: a home on NFS used from two machines may give
// it on one and answer ENOLCK on the other, or give it on each without
// either seeing the other's, so the file is taken whatever flock answers.
//
// Every flock of the log library goes through flock() here, so that a test
// can stand in for a file system without it.

#include <string>

namespace Tarvo {
namespace FolderLock {

// flock(2) with the same contract: 0, or -1 with errno set. An interrupted
// call is made again.
int flock(int fd, int operation);

// The call flock() makes; nullptr puts the system's back. Process-wide: set
// it before any thread locks, and put it back when done.
using FlockCall = int (*)(int fd, int operation);
void setFlockCall(FlockCall call);

// The errno of a flock that says the file system has no such locks, as
// opposed to a lock that is held (EWOULDBLOCK) or a failure of the call.
bool lockingUnsupported(int error);

// A lock file that names its holder by host, process id and the process's
// start time, made whole beside it and published with link(2), which is
// atomic on NFS too. A file of a process of this host that has ended, or
// whose id now belongs to another process, is stale and is taken over; a
// file of another host is never judged, since its process cannot be seen
// from here.
// NoLinks: the file system makes no hard links (a FAT stick, a share
// without them), so no file can be published whole here; nothing is left.
struct OwnerFileClaim {
    enum class Outcome { Taken, HeldByOther, Failed, NoLinks };
    Outcome outcome = Outcome::Failed;
    // HeldByOther: the holder as the file names it ("host 1234").
    std::string holder;
    // Failed: what could not be done, with the system's words.
    std::string failure;
};
OwnerFileClaim takeOwnerFile(const std::string& path);
// An owner file's text: "<host> <pid> <start time>" and a line end. False
// for any other text (one this program never writes whole).
struct OwnerText {
    std::string host;
    long pid = 0;
    std::string startTime; // empty when the holder's could not be read
};
bool readOwnerText(const std::string& text, OwnerText& out);
// Removes the file if this process holds it; a file that names another
// holder stays.
void releaseOwnerFile(const std::string& path);

// 0 when a file can be made (and removed again) in the directory, else the
// errno of the failure. The file is named as the directory's temporaries
// are, so one that a kill leaves is removed at the next start.
int probeWrite(const std::string& directory);

} // namespace FolderLock
} // namespace Tarvo
