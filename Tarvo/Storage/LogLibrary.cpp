// The log library's object, its index file and the operations on device and
// log entries, upload states and sync times.
#include "Tarvo/Storage/LogLibrary.h"

#include "Tarvo/Common/FileUtils.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/DateTimeUtils.h"
#include "Tarvo/Storage/FolderLock.h"
#include "Tarvo/Storage/LogLibraryDetail.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sstream>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace bpt = boost::posix_time;
using namespace Tarvo::LibraryDetail;
using Tarvo::LibraryDetail::PackedLogs;

namespace Tarvo {

namespace {

using ptree = boost::property_tree::ptree;

struct GroupKey {
    int bit;
    const char* word;
};
constexpr GroupKey kSyncGroups[] = {
    {LogLibrary::SYNC_GROUP_MOVE, "Move"},
    {LogLibrary::SYNC_GROUP_SETTINGS, "Settings"},
    {LogLibrary::SYNC_GROUP_SGEE, "Sgee"},
    {LogLibrary::SYNC_GROUP_GLONASS, "Glonass"},
    {LogLibrary::SYNC_GROUP_TIMELINE, "Timeline"},
};

std::string syncTimePath(const char* word, bool success)
{
    return std::string("PvSync.") + word + ".Last" + (success ? "Successful" : "Failed") + "Time";
}

bool matchesStatus(bool synced, std::string_view status, int mask)
{
    if (synced)
        return (mask & LogLibrary::LOG_STATUS_SYNCED) != 0;
    return ((mask & LogLibrary::LOG_STATUS_PENDING) && (status.empty() || status == "valid")) ||
           ((mask & LogLibrary::LOG_STATUS_SUSPICIOUS) && status == "suspicious") ||
           ((mask & LogLibrary::LOG_STATUS_INVALID) && status == "invalid");
}

bool matchesStatus(const ptree& entry, int mask)
{
    // Plain child lookups: run over every log of the index, where path
    // objects and copied texts would cost more than the test.
    const bool synced = entry.find("PVSyncTime") != entry.not_found();
    const auto content = entry.find("ContentStatus");
    return matchesStatus(synced, content == entry.not_found() ? std::string_view("valid")
                                                               : std::string_view(content->second.data()),
                         mask);
}

// The same for a packed log, given the numbers of the two keys.
bool matchesStatus(const PackedLogs::Log& log, long syncKey, long statusKey, int mask)
{
    bool synced = false;
    std::string_view status = "valid";
    for (const PackedLogs::Field& field : log) {
        if (field.key == syncKey)
            synced = true;
        else if (field.key == statusKey)
            status = field.value;
    }
    return matchesStatus(synced, status, mask);
}

// Whether a log entry's "LogTime" (empty when it has none) is `time`. Asked
// of every log of a device for each log a sync enters or marks: a plain
// child lookup, without the path object and copied text of get().
bool hasLogTime(const ptree& log, const std::string& time)
{
    const auto found = log.find("LogTime");
    return found == log.not_found() ? time.empty() : found->second.data() == time;
}

bool isBlank(std::string_view text)
{
    return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

void syncDirectory(const std::string& dir)
{
    // Makes a rename durable; Util::writeFileAtomically does the same for its own.
    FILE* d = std::fopen(dir.c_str(), "r");
    if (d) {
        ::fsync(fileno(d));
        std::fclose(d);
    }
}

} // namespace

LogLibrary::LogLibrary()
    : m_packed(std::make_unique<PackedLogs>()), m_packedTexts(std::make_unique<PackedTexts>())
{
}

LogLibrary::LogLibrary(const std::string& dataDirectory)
    : m_dataDirectory(dataDirectory), m_packed(std::make_unique<PackedLogs>()),
      m_packedTexts(std::make_unique<PackedTexts>())
{
}

LogLibrary::~LogLibrary()
{
    try {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        if (!m_dataDirectory.empty())
            flushLocked();
    } catch (const std::exception& e) {
        TLOG_ERROR("LogLibrary: exception catched when saving at exit: %s", e.what());
    }
    dropJournalLock();
    releaseDataDirectory();
}

void LogLibrary::setDataDirectory(const std::string& path)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // What waits for a save belongs to the index of the directory before.
    if (path != m_dataDirectory && !m_dataDirectory.empty() && (m_savePending || !m_convertedSources.empty()))
        flushLocked();
    if (path != m_dataDirectory) {
        dropJournalLock();
        releaseDataDirectory();
        m_claimRefused = false;
    }
    m_dataDirectory = path;
}

LogLibrary::Claim LogLibrary::claimDataDirectory()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_ownerLockFd >= 0 || m_ownerFileHeld)
        return Claim::Held;
    const std::string path = buildLogFilename(kOwnerLockFileName);
    m_claimRefused = true;
    m_claimFailure.clear();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return claimFailed("cannot open " + path, errno);
    // The file itself stays: removing it would race with its next holder.
    if (FolderLock::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        m_ownerLockFd = fd;
    } else {
        const int flockError = errno;
        ::close(fd);
        if (flockError == EWOULDBLOCK)
            return Claim::OtherProgram;
        if (!FolderLock::lockingUnsupported(flockError))
            return claimFailed("cannot lock " + path, flockError);
        // A home on NFS without a lock service: before the lock such a
        // directory synced, and it still does, held by the owner file.
        TLOG_INFO("LogLibrary: %s cannot be locked here (%s); the directory is held by %s", path.c_str(),
                  std::strerror(flockError), buildLogFilename(kOwnerFileName).c_str());
    }
    // Taken whatever flock answered: a home on NFS used from two machines
    // may give flock on one and refuse it on the other, or give it on each
    // without either seeing the other's lock. Two programs that each hold
    // the directory by flock alone save indexes that drop each other's logs.
    const std::string owner = buildLogFilename(kOwnerFileName);
    const FolderLock::OwnerFileClaim taken = FolderLock::takeOwnerFile(owner);
    switch (taken.outcome) {
    case FolderLock::OwnerFileClaim::Outcome::Taken:
        m_ownerFileHeld = true;
        break;
    case FolderLock::OwnerFileClaim::Outcome::HeldByOther:
        releaseDataDirectory();
        // A holder on another host is never judged stale from here, so
        // its file may outlive a crash there: the user is the one who
        // can tell, and needs the file's name and what it says.
        m_claimFailure = "held by " + taken.holder + ", as " + owner +
                         " says; remove that file only if that program is gone";
        TLOG_ERROR("LogLibrary: %s is %s", m_dataDirectory.c_str(), m_claimFailure.c_str());
        return Claim::OtherProgram;
    case FolderLock::OwnerFileClaim::Outcome::NoLinks:
        // A file system without hard links (a FAT stick) cannot publish
        // the file whole; where flock holds, it holds the directory alone,
        // as it did before the file was taken everywhere.
        if (m_ownerLockFd >= 0) {
            TLOG_INFO("LogLibrary: %s; the directory is held by its lock alone", taken.failure.c_str());
            break;
        }
        [[fallthrough]];
    case FolderLock::OwnerFileClaim::Outcome::Failed:
        releaseDataDirectory();
        m_claimFailure = taken.failure;
        TLOG_ERROR("LogLibrary: %s", m_claimFailure.c_str());
        return Claim::Failed;
    }
    // A lock on a directory that takes no file (read-only, or not this
    // user's) would only start an engine that can store nothing.
    if (const int error = FolderLock::probeWrite(m_dataDirectory)) {
        releaseDataDirectory();
        return claimFailed("cannot write in " + m_dataDirectory, error);
    }
    m_claimRefused = false;
    return Claim::Held;
}

LogLibrary::Claim LogLibrary::claimFailed(const std::string& what, int error)
{
    m_claimFailure = what + ": " + std::strerror(error);
    TLOG_ERROR("LogLibrary: %s", m_claimFailure.c_str());
    return Claim::Failed;
}

std::string LogLibrary::claimFailure() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_claimFailure;
}

void LogLibrary::releaseDataDirectory()
{
    if (m_ownerFileHeld) {
        FolderLock::releaseOwnerFile(buildLogFilename(kOwnerFileName));
        m_ownerFileHeld = false;
    }
    if (m_ownerLockFd < 0)
        return;
    ::close(m_ownerLockFd);
    m_ownerLockFd = -1;
}

std::string LogLibrary::getDataDirectory() const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_dataDirectory;
}

std::string LogLibrary::buildLogFilename(const std::string& name) const
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return (fs::path(m_dataDirectory) / name).string();
}

// ---------------------------------------------------------------- index file

LogLibrary::IndexRead LogLibrary::readIndexFile(const std::string& path, ptree& out,
                                               PackedLogs& packed, FileText& file)
{
    // Only content that does not parse is damaged. A file that cannot be read
    // may be perfectly good (a permission changed, a disk that failed once):
    // it is never moved aside or replaced for that.
    if (const int error = file.read(path)) {
        TLOG_ERROR("LogLibrary: cannot read %s: %s", path.c_str(), std::strerror(error));
        return IndexRead::Unreadable;
    }
    // Every index this library writes carries at least the XML declaration; an
    // empty file is what a crash of an older in-place writer leaves, and the
    // XML reader would take it for a valid, empty index.
    const std::string_view text = file.view();
    if (isBlank(text)) {
        TLOG_ERROR("LogLibrary: exception catched when reading xml: %s is empty", path.c_str());
        return IndexRead::Damaged;
    }
    try {
        indexReader()(text, out, packed);
    } catch (const boost::property_tree::xml_parser_error& e) {
        TLOG_ERROR("LogLibrary: exception catched when reading xml: %s", e.what());
        return IndexRead::Damaged;
    } catch (const std::bad_alloc&) {
        // Says nothing of the file: one that is too large for this moment's
        // memory is left as it is, like one that cannot be read.
        TLOG_ERROR("LogLibrary: out of memory when reading %s", path.c_str());
        return IndexRead::Unreadable;
    } catch (const std::exception& e) {
        // Whatever else the reader raises comes of what the file holds.
        TLOG_ERROR("LogLibrary: exception catched when reading xml: %s", e.what());
        return IndexRead::Damaged;
    }
    return IndexRead::Loaded;
}

void LogLibrary::removeLeftoverTemporaries()
{
    // A save killed between writing its temporary file and renaming it leaves
    // the file for good: its name carries the writer's process id, which no
    // later run reuses for its own saves. The same holds for a log's ZML
    // document whose conversion was killed, and for every other file that
    // the application writes here through a temporary (a log read from a
    // device among them): a temporary was never whole, so nothing is lost.
    const std::string targets[] = {kIndexFileName, kIndexBackupFileName};
    const std::string linkName = std::string(kIndexBackupFileName) + ".tmp";
    static const std::string kTemporary = ".tmp.";
    std::error_code ec;
    fs::directory_iterator it(m_dataDirectory, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        long pid = 0;
        bool ours = name == linkName;
        for (const std::string& target : targets)
            ours = ours || isTemporaryOf(name, target, pid);
        const auto temporary = name.rfind(kTemporary);
        ours = ours || (temporary != std::string::npos && temporary > 0 &&
                        isTemporaryOf(name, name.substr(0, temporary), pid));
        if (!ours)
            continue;
        // Another process saving into this directory right now, unless
        // this library holds the directory: then no other writer lives,
        // and the pid is a reused one.
        if (m_ownerLockFd < 0 && !m_ownerFileHeld && pid > 0 && pid != static_cast<long>(::getpid()) &&
            (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM))
            continue;
        std::error_code statusError;
        if (!fs::is_regular_file(fs::symlink_status(it->path(), statusError)))
            continue;
        std::error_code removeError;
        if (fs::remove(it->path(), removeError))
            TLOG_INFO("LogLibrary: removed leftover temporary file %s", name.c_str());
        else if (removeError)
            TLOG_ERROR("LogLibrary: cannot remove leftover temporary file %s: %s", name.c_str(),
                       removeError.message().c_str());
    }
}

bool LogLibrary::moveDamagedIndexAside(const std::string& indexPath)
{
    const std::string stamp = Util::TimeToString(localNow(), false);
    std::string compact;
    for (char c : stamp)
        if (c != '-' && c != ':')
            compact += c;
    std::string target = indexPath + ".damaged-" + compact;
    for (int n = 1; fs::exists(target) && n < 1000; ++n)
        target = indexPath + ".damaged-" + compact + "-" + std::to_string(n);
    if (std::rename(indexPath.c_str(), target.c_str()) != 0) {
        TLOG_ERROR("LogLibrary: cannot move damaged %s aside: %s", indexPath.c_str(),
                   std::strerror(errno));
        m_damagedIndexInPlace = true;
        return false;
    }
    syncDirectory(m_dataDirectory);
    TLOG_ERROR("LogLibrary: damaged %s kept as %s", indexPath.c_str(), target.c_str());
    m_damagedIndexInPlace = false;
    return true;
}

bool LogLibrary::load()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!loadIndexFile())
        return false;
    takeOverJournal();
    return true;
}

bool LogLibrary::loadIndexFile()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_logDefinitionCache.clear();
    const std::string path = buildLogFilename(kIndexFileName);
    const std::string backupPath = buildLogFilename(kIndexBackupFileName);

    // Examining the path may raise the file system's error (a data directory
    // that cannot be searched); it goes to the caller with nothing changed.
    const bool indexExists = fs::exists(path);
    const bool backupExists = fs::exists(backupPath);
    removeLeftoverTemporaries();

    ptree tree;
    PackedLogs packed;
    if (indexExists) {
        TLOG_DEBUG("LogLibrary: loading data from %s", path.c_str());
        FileText text;
        IndexRead read = readIndexFile(path, tree, packed, text);
        if (read == IndexRead::Loaded && !tree.get_child_optional("Devices") && backupExists &&
            backupHoldsDevices(backupPath)) {
            // Devices are never taken out of the index, so no save leaves it
            // without any while its previous copy has some: this is an index
            // cut off right after its declaration.
            TLOG_ERROR("LogLibrary: %s holds no devices while its previous copy does; taken as cut "
                       "off",
                       path.c_str());
            read = IndexRead::Damaged;
        }
        switch (read) {
        case IndexRead::Loaded:
            m_index.swap(tree);
            m_logTimes.clear();
            *m_packed = std::move(packed);
            rememberGoodText(text);
            m_indexFileIsGood = true;
            m_damagedIndexInPlace = false;
            m_indexUnread = false;
            return true;
        case IndexRead::Unreadable:
            m_indexUnread = true;
            TLOG_ERROR("LogLibrary: the index %s was not loaded; it is left as it is and not "
                       "saved over",
                       path.c_str());
            return false;
        case IndexRead::Damaged:
            m_indexFileIsGood = false;
            moveDamagedIndexAside(path);
            break;
        }
    } else if (!backupExists) {
        TLOG_DEBUG("LogLibrary: existing data not found.");
        m_indexUnread = false;
        return true;
    }

    // The index is damaged or missing while its previous copy is there (a
    // crash right after a damaged index was moved aside): go on from the copy.
    m_indexUnread = false;
    if (backupExists) {
        FileText text;
        switch (readIndexFile(backupPath, tree, packed, text)) {
        case IndexRead::Loaded:
            TLOG_ERROR("LogLibrary: loaded the previous copy of the index from %s",
                       backupPath.c_str());
            m_index.swap(tree);
            m_logTimes.clear();
            *m_packed = std::move(packed);
            rememberGoodText(text);
            return true;
        case IndexRead::Unreadable:
            // The copy may be the only one left: nothing may replace it.
            m_indexUnread = true;
            TLOG_ERROR("LogLibrary: the previous copy %s was not loaded; it is left as it is and "
                       "the index is not saved",
                       backupPath.c_str());
            return false;
        case IndexRead::Damaged:
            break;
        }
    }
    TLOG_ERROR("LogLibrary: no usable copy of the index; going on with the index in memory");
    return true;
}

bool LogLibrary::backupHoldsDevices(const std::string& backupPath)
{
    ptree tree;
    PackedLogs packed;
    FileText text;
    return readIndexFile(backupPath, tree, packed, text) == IndexRead::Loaded &&
           tree.get_child_optional("Devices");
}

bool LogLibrary::keepBackupOfIndex(const std::string& indexPath)
{
    // A hard link keeps the file on disk (which was read or written by us, so
    // known to be good) as the backup without copying it; the new index then
    // replaces only the name "library.xml".
    const std::string backupPath = buildLogFilename(kIndexBackupFileName);
    const std::string linkPath = backupPath + ".tmp";
    ::unlink(linkPath.c_str());
    if (::link(indexPath.c_str(), linkPath.c_str()) == 0 &&
        std::rename(linkPath.c_str(), backupPath.c_str()) == 0)
        return true;
    ::unlink(linkPath.c_str());
    if (!m_lastGoodText.empty() && Util::writeFileAtomically(backupPath, m_lastGoodText))
        return true;
    if (m_lastGoodKeptAsHash) {
        // The text loaded is not kept: it is the file on disk, unless
        // something else has changed that since.
        std::string onDisk;
        if (readWholeFileOrErrno(indexPath, onDisk) == 0 && isLastGoodText(onDisk) &&
            Util::writeFileAtomically(backupPath, onDisk))
            return true;
    }
    TLOG_ERROR("LogLibrary: cannot keep the previous index as %s", backupPath.c_str());
    return false;
}

bool LogLibrary::save()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return saveLocked();
}

bool LogLibrary::savesDeferredHere() const
{
    return m_deferDepth > 0 && m_deferThread == std::this_thread::get_id();
}

bool LogLibrary::saveLocked()
{
    if (savesDeferredHere()) {
        m_savePending = true;
        return true;
    }
    return flushLocked();
}

bool LogLibrary::flushLocked()
{
    m_savePending = false;
    if (!saveNowLocked()) {
        m_savePending = true;
        return false;
    }
    if (m_convertedSources.empty())
        return true;
    // The saved index names each log's ZML document: only now may the
    // sources go, and the index then forgets them. That change waits for the
    // next save: an index on disk that still names a removed source costs
    // nothing (finishConversions clears such names), while one more write of
    // the whole index costs as much as the save above.
    std::vector<ConvertedSource> sources;
    sources.swap(m_convertedSources);
    for (const ConvertedSource& source : sources)
        removeConvertedSource(source);
    return true;
}

LogLibrary::DeferredSave::DeferredSave(LogLibrary& library) : m_library(library)
{
    std::lock_guard<std::recursive_mutex> guard(m_library.m_lock);
    if (m_library.m_deferDepth > 0 && m_library.m_deferThread != std::this_thread::get_id())
        return;
    m_library.m_deferThread = std::this_thread::get_id();
    ++m_library.m_deferDepth;
    m_active = true;
}

LogLibrary::DeferredSave::~DeferredSave()
{
    if (!m_active)
        return;
    std::lock_guard<std::recursive_mutex> guard(m_library.m_lock);
    // An enclosing scope saves what this one put off, where its owner needs
    // it on disk: each save costs a write of the whole index.
    if (m_library.m_deferDepth == 1 && m_saveAtEnd) {
        try {
            if (!flush())
                TLOG_ERROR("LogLibrary: the index could not be saved at the end of a deferred save");
        } catch (const std::exception& e) {
            TLOG_ERROR("LogLibrary: exception catched when saving: %s", e.what());
        }
    }
    if (--m_library.m_deferDepth == 0)
        m_library.m_deferThread = std::thread::id();
}

bool LogLibrary::savePending()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!m_savePending && m_convertedSources.empty())
        return true;
    return flushLocked();
}

bool LogLibrary::DeferredSave::flush()
{
    std::lock_guard<std::recursive_mutex> guard(m_library.m_lock);
    if (!m_library.m_savePending && m_library.m_convertedSources.empty())
        return true;
    return m_library.flushLocked();
}

bool LogLibrary::saveNowLocked()
{
    if (m_dataDirectory.empty()) {
        TLOG_ERROR("LogLibrary: no data directory set; index not saved");
        return false;
    }
    const std::string path = buildLogFilename(kIndexFileName);
    if (m_claimRefused) {
        TLOG_ERROR("LogLibrary: index not saved; another program holds %s", m_dataDirectory.c_str());
        return false;
    }
    TLOG_DEBUG("LogLibrary: saving data to %s", path.c_str());
    // The index changes little between saves: the last text's length, with
    // room to grow, saves the copies of a growing buffer.
    const std::size_t lastSize = m_lastGoodKeptAsHash ? m_lastGoodSize : m_lastGoodText.size();
    PackedTexts written;
    TextPieces& text = m_packedTexts->next;
    treeToXmlPieces(text, m_index, lastSize + lastSize / 16 + 4096, m_packed.get(), m_packedTexts.get(),
                    m_lastGoodText, &written);
    const bool reused = text.reusesPrevious();

    if (m_indexUnread) {
        TLOG_ERROR("LogLibrary: index not saved; %s could not be read when it was loaded",
                   path.c_str());
        return false;
    }
    // A damaged index must survive for inspection; it is never replaced.
    if (m_damagedIndexInPlace && !moveDamagedIndexAside(path)) {
        TLOG_ERROR("LogLibrary: index not saved; damaged %s is still in place", path.c_str());
        return false;
    }
    // An unchanged index keeps the older copy, which then still differs from
    // the current one.
    // Without a run of the text before, the own bytes are the whole text.
    if (m_indexFileIsGood && !(reused ? text.equals(m_lastGoodText) : isLastGoodText(text.own)))
        keepBackupOfIndex(path);
    if (!Util::writeFileAtomically(path, text.views(m_lastGoodText))) {
        TLOG_ERROR("LogLibrary: failed to save data to %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    // Only now, with the file in place, does the text before become the new
    // one. Without a run of it, the text before becomes the memory of the
    // next save's own bytes.
    if (reused) {
        text.assembleInto(m_lastGoodText);
        text.own.clear();
    } else {
        m_lastGoodText.swap(text.own);
    }
    text.pieces.clear();
    m_packedTexts->spans.swap(written.spans);
    m_lastGoodKeptAsHash = false;
    m_indexFileIsGood = true;
    // What the journal lists is in the index on disk now.
    clearJournal();
    return true;
}

void LogLibrary::rememberGoodText(FileText& file)
{
    // The packed store was replaced with the text: its entries are new.
    m_packedTexts->clear();
    m_lastGoodKeptAsHash = !file.inString();
    if (m_lastGoodKeptAsHash) {
        const std::string_view text = file.view();
        m_lastGoodSize = text.size();
        m_lastGoodHash = std::hash<std::string_view>()(text);
        m_lastGoodText = std::string();
    } else {
        m_lastGoodText = std::move(file.text());
    }
}

bool LogLibrary::isLastGoodText(std::string_view text) const
{
    if (!m_lastGoodKeptAsHash)
        return text == m_lastGoodText;
    return text.size() == m_lastGoodSize && std::hash<std::string_view>()(text) == m_lastGoodHash;
}

// ---------------------------------------------------------------- journal

// A log's files are written before the index names them, and during a sync
// the index is saved once at its end: a crash in between would leave the
// files named by nothing, and the next sync would store the same logs again
// under other names. So every entered log, and the name of each document
// written for it, is appended to the journal first; the journal goes once
// an index that holds them is saved, and the next load takes over what it
// lists and the index lacks. A log whose file is written through
// writeLogFile is noted before the write, so that not even a kill between
// the write and the entry leaves a file named by nothing.
//
// A record is "R <writer's process id> <size>\n", the record's XML text of
// that size, and "\n"; a record cut short by a crash ends the journal. A
// journal that a live library (this process's included) still writes is its
// own: its writer holds the lock on the data directory.
void LogLibrary::appendToJournal(const ptree& record)
{
    if (m_dataDirectory.empty())
        return;
    holdJournalLock();
    std::ostringstream xml;
    try {
        boost::property_tree::write_xml(xml, record);
    } catch (const std::exception& e) {
        TLOG_ERROR("LogLibrary: journal record not written: %s", e.what());
        return;
    }
    const std::string body = xml.str();
    const std::string text =
        "R " + std::to_string(::getpid()) + " " + std::to_string(body.size()) + "\n" + body + "\n";
    const std::string path = buildLogFilename(kJournalFileName);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        TLOG_ERROR("LogLibrary: cannot open %s: %s", path.c_str(), std::strerror(errno));
        return;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            TLOG_ERROR("LogLibrary: cannot write %s: %s", path.c_str(), std::strerror(errno));
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::fdatasync(fd);
    ::close(fd);
    m_journalWritten = true;
}

void LogLibrary::journalLog(const ptree& identityTree, const ptree& entry)
{
    ptree record;
    record.put_child("Log.identity", identityTree);
    record.put_child("Log.entry", entry);
    appendToJournal(record);
}

void LogLibrary::journalDocument(const std::string& serial, const std::string& logTime, const std::string& name)
{
    ptree record;
    record.put("Document.serial", serial);
    record.put("Document.LogTime", logTime);
    record.put("Document.name", name);
    appendToJournal(record);
}

void LogLibrary::clearJournal()
{
    if (!m_journalWritten || m_dataDirectory.empty())
        return;
    std::error_code ec;
    fs::remove(buildLogFilename(kJournalFileName), ec);
    if (ec) {
        TLOG_ERROR("LogLibrary: cannot remove %s: %s", kJournalFileName, ec.message().c_str());
        return;
    }
    m_journalWritten = false;
    // A log whose file is being written (or was) while the index was saved
    // is not in it yet: the fresh journal keeps it.
    for (const ptree& record : m_logsToEnter)
        appendToJournal(record);
    settleJournalLock();
}

bool LogLibrary::holdJournalLock()
{
    if (m_journalLockFd >= 0)
        return true;
    const int fd = ::open(m_dataDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Never waits: an exclusive holder is a start-up of this very process
    // that keeps the lock while its journal stays.
    if (FolderLock::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    m_journalLockFd = fd;
    return true;
}

LogLibrary::JournalWriter LogLibrary::lockOutJournalWriters()
{
    if (m_journalLockFd >= 0)
        return JournalWriter::Live;
    // The directory itself is locked: a lock file would be one more file
    // beside the logs, and one whose removal races with its next holder.
    const int fd = ::open(m_dataDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        TLOG_ERROR("LogLibrary: cannot open %s to lock it: %s", m_dataDirectory.c_str(), std::strerror(errno));
        return JournalWriter::Unknown;
    }
    if (FolderLock::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        m_journalLockFd = fd;
        return JournalWriter::Gone;
    }
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK)
        return JournalWriter::Live;
    // Held by its owner file, the directory has no other writer: a journal
    // not of this library's is a dead one's, whatever process has its id
    // now (in a pid namespace, this very program restarted).
    if (m_ownerFileHeld && FolderLock::lockingUnsupported(error))
        return m_journalWritten ? JournalWriter::Live : JournalWriter::Gone;
    TLOG_ERROR("LogLibrary: cannot lock %s (%s); the writer of %s is told by its process id alone",
               m_dataDirectory.c_str(), std::strerror(error), kJournalFileName);
    return JournalWriter::Unknown;
}

void LogLibrary::settleJournalLock()
{
    if (!m_journalWritten)
        dropJournalLock();
}

void LogLibrary::dropJournalLock()
{
    if (m_journalLockFd < 0)
        return;
    ::close(m_journalLockFd);
    m_journalLockFd = -1;
}

bool LogLibrary::writeLogFile(const ptree& identityTree, const ptree& logEntry, const std::string& content)
{
    const std::string serial = identityTree.get<std::string>("serial", "");
    const std::string fileName = logEntry.get<std::string>("Filename", "");
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!Util::isSafeFileName(fileName)) {
        TLOG_ERROR("LogLibrary: refused unsafe file name \"%s\"", cutAtNul(fileName).c_str());
        return false;
    }
    ptree record;
    record.put_child("Pending.identity", identityTree);
    record.put_child("Pending.entry", logEntry);
    appendToJournal(record);
    m_logsToEnter.push_back(record);
    if (writeFile(fileName, content.data(), content.size()))
        return true;
    forgetLogToEnter(serial, fileName);
    return false;
}

void LogLibrary::forgetLogToEnter(const std::string& serial, const std::string& fileName)
{
    m_logsToEnter.erase(std::remove_if(m_logsToEnter.begin(), m_logsToEnter.end(),
                                       [&](const ptree& record) {
                                           return record.get<std::string>("Pending.identity.serial", "") == serial &&
                                                  record.get<std::string>("Pending.entry.Filename", "") == fileName;
                                       }),
                        m_logsToEnter.end());
}

bool LogLibrary::takesOverNotedFile(const std::string& fileName)
{
    const auto dot = fileName.rfind('.');
    const std::string extension = dot == std::string::npos ? std::string() : fileName.substr(dot);
    if (extension != ".xml" && extension != ".zml")
        return true;
    ptree content;
    switch (rawLogOutcome(buildLogFilename(fileName), content, false)) {
    case LoadOutcome::Loaded:
        return true;
    case LoadOutcome::ContentFault: {
        std::error_code ec;
        fs::remove(buildLogFilename(fileName), ec);
        const std::string outcome = ec ? "not removed: " + ec.message() : std::string("removed");
        TLOG_ERROR("LogLibrary: %s, written before a crash and named by no log, does not read; %s", fileName.c_str(),
                   outcome.c_str());
        return false;
    }
    default:
        TLOG_ERROR("LogLibrary: %s, written before a crash and named by no log, could not be read; not taken over",
                   fileName.c_str());
        return false;
    }
}

int LogLibrary::takeOverUnnamedMoves()
{
    // A move is written as "binlog_<serial>-<start, ':' as '_'>[-<n>].bin"
    // and then entered: a crash in between leaves a whole file (it was
    // renamed into place) that neither the index nor the journal names. Its
    // device was never told of it. It is entered as the device enters it,
    // under its start, unless a log of that start is stored already (a
    // file an older version left beside it, which is left as it is).
    auto devices = m_index.get_child_optional("Devices");
    if (!devices)
        return 0;
    static const std::string kPrefix = "binlog_";
    static const std::string kExtension = ".bin";
    int taken = 0;
    std::error_code ec;
    fs::directory_iterator it(m_dataDirectory, ec);
    std::vector<std::string> names;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code statusError;
        if (name.size() > kPrefix.size() + kExtension.size() && name.compare(0, kPrefix.size(), kPrefix) == 0 &&
            name.compare(name.size() - kExtension.size(), kExtension.size(), kExtension) == 0 &&
            fs::is_regular_file(fs::symlink_status(it->path(), statusError)))
            names.push_back(name);
    }
    for (const std::string& name : names) {
        if (namesFile(name))
            continue;
        const std::string stem = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kExtension.size());
        for (auto& device : *devices) {
            const std::string serial = device.second.get<std::string>("Serial", "");
            constexpr std::size_t kStampSize = 19; // YYYY-MM-DDTHH_MM_SS
            if (serial.empty() || stem.size() < serial.size() + 1 + kStampSize ||
                stem.compare(0, serial.size() + 1, serial + "-") != 0)
                continue;
            std::string time = stem.substr(serial.size() + 1, kStampSize);
            const std::string rest = stem.substr(serial.size() + 1 + kStampSize);
            bool shape = rest.empty() ||
                         (rest.size() > 1 && rest[0] == '-' && rest.find_first_not_of("0123456789", 1) == std::string::npos);
            for (std::size_t i = 0; shape && i < time.size(); ++i) {
                const char c = time[i];
                shape = (i == 4 || i == 7) ? c == '-' : i == 10 ? c == 'T' : (i == 13 || i == 16) ? c == '_'
                                                                                                   : std::isdigit(static_cast<unsigned char>(c)) != 0;
            }
            if (!shape)
                continue;
            time[13] = ':';
            time[16] = ':';
            if (findLogNode(serial, time)) {
                TLOG_INFO("LogLibrary: %s is named by no log, and a log of %s starting %s is stored; left as it is",
                          name.c_str(), serial.c_str(), time.c_str());
                break;
            }
            ptree& entry = device.second;
            std::string software = entry.get<std::string>("Descriptors.SwVersion", "");
            if (auto logs = entry.get_child_optional("Logs")) {
                m_packed->unpack(*logs);
                for (const auto& log : *logs)
                    if (auto version = log.second.get_optional<std::string>("SwVersion"))
                        software = *version;
            }
            ptree identity;
            identity.put("serial", serial);
            identity.put("name", entry.get<std::string>("Name", ""));
            identity.put("model", entry.get<std::string>("Model", ""));
            identity.put("version.software", software);
            identity.put("version.hardware", entry.get<std::string>("HwVersion", ""));
            ptree log;
            log.put("LogTime", time);
            log.put("SyncedTime", Util::TimeToString(localNow(), false));
            log.put("Filename", name);
            log.put("MarkedToDevice", "false");
            try {
                addDeviceLog(identity, log);
            } catch (const std::exception& e) {
                TLOG_ERROR("LogLibrary: %s not taken over: %s", name.c_str(), e.what());
                break;
            }
            if (findLogNode(serial, time)) {
                TLOG_INFO("LogLibrary: took over %s, a move of %s starting %s that a crash left unnamed",
                          name.c_str(), serial.c_str(), time.c_str());
                ++taken;
            }
            break;
        }
    }
    return taken;
}

void LogLibrary::takeOverJournal()
{
    if (m_dataDirectory.empty())
        return;
    // Locked before it is read: a writer may not add to it between the read
    // and its removal.
    const JournalWriter writer = lockOutJournalWriters();
    if (writer == JournalWriter::Live)
        return;
    takeOverJournalLocked(writer == JournalWriter::Unknown);
    settleJournalLock();
}

void LogLibrary::takeOverJournalLocked(bool byProcessId)
{
    const std::string path = buildLogFilename(kJournalFileName);
    std::string text;
    if (const int error = readWholeFileOrErrno(path, text)) {
        if (error != ENOENT) {
            TLOG_ERROR("LogLibrary: cannot read %s: %s", path.c_str(), std::strerror(error));
            return;
        }
        // No journal: a move written right before a crash may still be
        // there, named by nothing.
        if (takeOverUnnamedMoves() > 0 && !saveNowLocked())
            TLOG_ERROR("LogLibrary: the index naming what was taken over was not saved");
        return;
    }
    std::vector<ptree> records;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto newline = text.find('\n', at);
        if (newline == std::string::npos || text.compare(at, 2, "R ") != 0)
            break;
        const std::string head = text.substr(at + 2, newline - at - 2);
        const auto blank = head.find(' ');
        const std::string pidText = head.substr(0, blank);
        const std::string sizeText = blank == std::string::npos ? std::string() : head.substr(blank + 1);
        const auto isNumber = [](const std::string& t) {
            return !t.empty() && t.size() <= 12 && t.find_first_not_of("0123456789") == std::string::npos;
        };
        if (!isNumber(pidText) || !isNumber(sizeText))
            break;
        const long pid = std::stol(pidText);
        if (byProcessId &&
            (pid == static_cast<long>(::getpid()) || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM))
            return;
        const std::size_t size = std::stoull(sizeText);
        if (size > text.size() - newline - 1)
            break;
        ptree record;
        try {
            std::istringstream in(text.substr(newline + 1, size));
            boost::property_tree::read_xml(in, record);
        } catch (const std::exception& e) {
            TLOG_ERROR("LogLibrary: %s ends in a record that does not read: %s", path.c_str(), e.what());
            break;
        }
        records.push_back(std::move(record));
        at = newline + 1 + size + 1;
    }

    // The journal is this library's to remove now.
    m_journalWritten = true;

    // Documents written for a log that the index lacks are written anew.
    std::multimap<std::pair<std::string, std::string>, std::string> documents;
    for (const ptree& record : records)
        if (auto document = record.get_child_optional("Document"))
            documents.emplace(std::make_pair(document->get<std::string>("serial", ""),
                                             document->get<std::string>("LogTime", "")),
                              document->get<std::string>("name", ""));

    int taken = 0;
    // The logs entered ("Log") first, with what their conversion left; then
    // the logs noted before their file was written ("Pending") that are
    // still named by nothing: a kill came between the write and the entry,
    // before any document was asked for.
    for (const char* kind : {"Log", "Pending"}) {
        const bool noted = std::string(kind) == "Pending";
        for (const ptree& record : records) {
            auto log = record.get_child_optional(kind);
            if (!log)
                continue;
            const ptree identity = log->get_child("identity", ptree());
            const ptree entry = log->get_child("entry", ptree());
            const std::string serial = identity.get<std::string>("serial", "");
            const std::string logTime = entry.get<std::string>("LogTime", "");
            const std::string file = entry.get<std::string>("Filename", "");
            if (serial.empty())
                continue;
            std::error_code ec;
            if (noted) {
                // Entered after all, or killed before its file was in place
                // (what a write leaves before that is a temporary, removed).
                if (!Util::isSafeFileName(file) || findNodeForFile(file, LOG_NODE) ||
                    !fs::is_regular_file(buildLogFilename(file), ec) || !takesOverNotedFile(file))
                    continue;
            } else {
                if (findLogNode(serial, logTime))
                    continue;
                if (!Util::isSafeFileName(file) || !fs::is_regular_file(buildLogFilename(file), ec)) {
                    TLOG_ERROR("LogLibrary: the log %s of %s listed in %s has no file %s; not taken over",
                               cutAtNul(logTime).c_str(), cutAtNul(serial).c_str(), kJournalFileName,
                               cutAtNul(file).c_str());
                    continue;
                }
            }
            // A noted log that was entered too has no record of its own:
            // what its conversion left is written anew like an entered one's.
            const auto range = documents.equal_range({serial, logTime});
            for (auto it = range.first; it != range.second; ++it) {
                const std::string& document = it->second;
                if (document == file || !Util::isSafeFileName(document) || findNodeForFile(document, LOG_NODE))
                    continue;
                fs::remove(buildLogFilename(document), ec);
                if (ec)
                    TLOG_ERROR("LogLibrary: cannot remove %s: %s", document.c_str(), ec.message().c_str());
            }
            try {
                addDeviceLog(identity, entry);
            } catch (const std::exception& e) {
                TLOG_ERROR("LogLibrary: the log %s of %s not taken over: %s", cutAtNul(logTime).c_str(),
                           cutAtNul(serial).c_str(), e.what());
                continue;
            }
            if (findLogNode(serial, logTime)) {
                TLOG_INFO("LogLibrary: took over %s, the log %s of %s that a crash left unnamed", file.c_str(),
                          cutAtNul(logTime).c_str(), cutAtNul(serial).c_str());
                ++taken;
            }
        }
    }
    taken += takeOverUnnamedMoves();
    // Everything listed is now in the index, or cannot be: the journal goes
    // with the save.
    if (!saveNowLocked())
        TLOG_ERROR("LogLibrary: %s kept; the index was not saved", kJournalFileName);
    (void)taken;
}

// ---------------------------------------------------------------- devices

void LogLibrary::unpackDevice(ptree& device)
{
    if (m_packed->empty())
        return;
    for (auto& child : device)
        if (child.first == "Logs")
            m_packed->unpack(child.second);
}

LogLibrary::ptree LogLibrary::expandedCopy(const ptree& tree) const
{
    if (m_packed->empty())
        return tree;
    // Packed "Logs" sit two levels down ("Device.Logs"); a device without
    // them is copied whole.
    ptree copy(tree.data());
    for (const auto& device : tree) {
        bool packed = false;
        for (const auto& child : device.second)
            packed = packed || (child.first == "Logs" && m_packed->find(&child.second));
        if (!packed) {
            copy.push_back(device);
            continue;
        }
        ptree& deviceCopy =
            copy.push_back(ptree::value_type(device.first, ptree(device.second.data())))->second;
        for (const auto& child : device.second) {
            const PackedLogs::Entry* entry =
                child.first == "Logs" ? m_packed->find(&child.second) : nullptr;
            if (!entry) {
                deviceCopy.push_back(child);
                continue;
            }
            m_packed->expand(*entry,
                             deviceCopy.push_back(ptree::value_type(child.first, ptree()))->second);
        }
    }
    return copy;
}

LogLibrary::ptree* LogLibrary::findDeviceNode(const std::string& serialText)
{
    const std::string serial = cutAtNul(serialText);
    if (serial.empty())
        return nullptr;
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    auto devices = m_index.get_child_optional("Devices");
    if (!devices)
        return nullptr;
    for (auto& child : *devices) {
        auto s = child.second.get_child_optional("Serial");
        if (s && s->data() == serial) {
            // Whoever asks for a device may read or change its logs.
            unpackDevice(child.second);
            return &child.second;
        }
    }
    return nullptr;
}

bool LogLibrary::hasDevice(const std::string& serial)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return findDeviceNode(serial) != nullptr;
}

void LogLibrary::addDevice(const ptree& identityTree)
{
    const std::string serial = cutAtNul(identityTree.get<std::string>("serial", ""));
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (serial.empty() || findDeviceNode(serial))
        return;
    const std::string realSerial = cutAtNul(identityTree.get<std::string>("realserial", ""));
    ptree entry;
    entry.put("Name", cutAtNul(identityTree.get<std::string>("name", "")));
    entry.put("Serial", serial);
    if (!realSerial.empty())
        entry.put("RealSerial", realSerial);
    entry.put("Model", cutAtNul(identityTree.get<std::string>("model", "")));
    entry.put("HwVersion", cutAtNul(identityTree.get<std::string>("version.hardware", "")));

    auto devices = m_index.get_child_optional("Devices");
    ptree& parent = devices ? *devices : m_index.add_child("Devices", ptree());
    parent.push_back(ptree::value_type("Device", entry));
}

LogLibrary::ptree LogLibrary::getDeviceInfo(const std::string& serial)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    ptree info;
    const ptree* device = findDeviceNode(serial);
    if (!device)
        return info;
    info.put("name", device->get<std::string>("Name", ""));
    info.put("model", device->get<std::string>("Model", ""));
    info.put("serial", device->get<std::string>("Serial", ""));
    info.put("version.software", device->get<std::string>("Descriptors.SwVersion", ""));
    info.put("version.hardware", device->get<std::string>("HwVersion", ""));
    return info;
}

LogLibrary::ptree LogLibrary::getTimelinePartInfo(const std::string& serial)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const ptree* device = findDeviceNode(serial);
    if (!device)
        return ptree();
    return device->get_child("TimelineParts", ptree());
}

LogLibrary::ptree LogLibrary::getDeviceData(const std::string& serial)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const ptree* device = findDeviceNode(serial);
    return device ? *device : ptree();
}

std::vector<std::string> LogLibrary::getDevices()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    std::vector<std::string> serials;
    auto devices = m_index.get_child_optional("Devices");
    if (!devices)
        return serials;
    for (const auto& child : *devices) {
        const std::string serial = child.second.get<std::string>("Serial", "");
        if (!serial.empty())
            serials.push_back(serial);
    }
    return serials;
}

LogLibrary::ptree LogLibrary::getDevicesTree()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    auto devices = m_index.get_child_optional("Devices");
    return devices ? expandedCopy(*devices) : ptree();
}

LogLibrary::ptree LogLibrary::getDeviceLogs()
{
    return getDevicesTree();
}

// ---------------------------------------------------------------- logs

void LogLibrary::addDeviceLog(const ptree& identityTree, const ptree& logEntry)
{
    // Both keys are required; a missing one raises the data tree's bad-path
    // error before anything changes.
    const std::string serial = identityTree.get<std::string>("serial");
    const std::string swVersion = identityTree.get<std::string>("version.software");
    if (const EntryObserver observer = entryObserver())
        observer(identityTree, logEntry);

    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // Entered or refused here: in either case no longer the journal's to
    // keep across saves. The note writeLogFile journaled already lets the
    // next load enter it, so the entry needs a record of its own only when
    // it is entered under another time than the note gives.
    const std::size_t notedBefore = m_logsToEnter.size();
    if (!m_logsToEnter.empty())
        forgetLogToEnter(serial, logEntry.get<std::string>("Filename", ""));
    const bool noted = m_logsToEnter.size() < notedBefore;
    ptree* device = findDeviceNode(serial);
    if (!device) {
        addDevice(identityTree);
        device = findDeviceNode(serial);
    }
    if (!device) {
        TLOG_ERROR("LogLibrary::addDeviceLog: failed to add device node");
        return;
    }
    ptree entry = logEntry;
    sanitizeForIndex(entry, "addDeviceLog");

    // A log is known by its serial and start time alone, so a second log of
    // one time (a log book may list two moves with one time) cannot share
    // its entry's time: it is entered under a time text of its own, the
    // time followed by "#" and its number, which no device gives. Its file
    // is then named by the index, converted, uploaded and swept like any
    // other. The same file entered again is no second log.
    std::string logTime = entry.get<std::string>("LogTime", "");
    if (const ptree* known = findLogNode(serial, logTime)) {
        const std::string knownFile = known->get_child_optional("ZmlFilename")
                                          ? known->get<std::string>("ZmlFilename")
                                          : known->get<std::string>("Filename", "");
        const std::string file = entry.get<std::string>("Filename", "");
        if (file.empty() || file == known->get<std::string>("Filename", "") ||
            file == known->get<std::string>("ZmlFilename", "")) {
            TLOG_ERROR("LogLibrary::addDeviceLog: %s of %s starts at %s like the stored log %s; not entered",
                       cutAtNul(file).c_str(), cutAtNul(serial).c_str(), logTime.c_str(), knownFile.c_str());
            return;
        }
        std::string own;
        for (int n = 2; own.empty() || findLogNode(serial, own); ++n)
            own = logTime + "#" + std::to_string(n);
        TLOG_ERROR("LogLibrary::addDeviceLog: %s of %s starts at %s like the stored log %s; entered as %s",
                   cutAtNul(file).c_str(), cutAtNul(serial).c_str(), logTime.c_str(), knownFile.c_str(),
                   own.c_str());
        logTime = own;
        entry.put("LogTime", logTime);
    }

    auto logs = device->get_child_optional("Logs");
    ptree& parent = logs ? *logs : device->add_child("Logs", ptree());
    ptree& added = parent.push_back(ptree::value_type("Log", entry))->second;
    // Known to be the only log of its time: its lookup takes it as it is.
    const auto lookup = m_logTimes.find(&parent);
    if (lookup != m_logTimes.end() && lookup->second.size + 1 == parent.size()) {
        lookup->second.first.emplace(logTime, &added);
        ++lookup->second.size;
    }
    added.put("SwVersion", cutAtNul(swVersion));
    // Only a log that comes with a file leaves one behind.
    if (added.get_child_optional("Filename") && (!noted || logTime != logEntry.get<std::string>("LogTime", "")))
        journalLog(identityTree, added);
    storeZmlLog(identityTree, added);
}

LogLibrary::ptree* LogLibrary::findLogNode(const std::string& serial, const std::string& logTime)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    auto devices = m_index.get_child_optional("Devices");
    if (!devices)
        return nullptr;
    for (auto& device : *devices) {
        auto s = device.second.get_child_optional("Serial");
        auto logs = device.second.get_child_optional("Logs");
        if (!s || !logs || s->data() != serial)
            continue;
        m_packed->unpack(*logs);
        if (ptree* log = findLogIn(*logs, logTime))
            return log;
    }
    return nullptr;
}

LogLibrary::ptree* LogLibrary::findLogIn(ptree& logs, const std::string& logTime)
{
    // A short list is walked: its lookup would cost more than the walk.
    constexpr std::size_t kWalkedLogs = 32;
    if (logs.size() < kWalkedLogs) {
        for (auto& log : logs)
            if (hasLogTime(log.second, logTime))
                return &log.second;
        return nullptr;
    }
    LogTimes& times = m_logTimes[&logs];
    if (times.size != logs.size() || times.first.empty()) {
        times.first.clear();
        times.first.reserve(logs.size());
        for (auto& log : logs) {
            const auto time = log.second.find("LogTime");
            times.first.emplace(time == log.second.not_found() ? std::string() : time->second.data(), &log.second);
        }
        times.size = logs.size();
    }
    const auto found = times.first.find(logTime);
    if (found == times.first.end())
        return nullptr;
    if (hasLogTime(*found->second, logTime))
        return found->second;
    // A time changed in place: looked up afresh next time.
    times.first.clear();
    for (auto& log : logs)
        if (hasLogTime(log.second, logTime))
            return &log.second;
    return nullptr;
}

bool LogLibrary::hasLog(const ptree& identityTree, const bpt::ptime& startTime)
{
    return hasLog(identityTree, Util::TimeToString(startTime, true));
}

bool LogLibrary::hasLog(const ptree& identityTree, const std::string& logTime)
{
    return hasLog(identityTree.get<std::string>("serial", ""), logTime);
}

bool LogLibrary::hasLog(const std::string& serial, const std::string& logTime)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return findStoredLog(serial, logTime) != nullptr;
}

LogLibrary::ptree LogLibrary::getDeviceLog(const std::string& serial, const std::string& logTime)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const ptree* log = findStoredLog(serial, logTime);
    return log ? *log : ptree();
}

const LogLibrary::ptree* LogLibrary::findStoredLog(const std::string& serial, const std::string& logTime)
{
    // Asked once or more per log of a device's log book while its logs are
    // loaded: a look at the entries in place, not a copy of all of them.
    ptree* device = findDeviceNode(serial);
    if (!device)
        return nullptr;
    const auto logs = device->find("Logs");
    if (logs == device->not_found())
        return nullptr;
    if (!logTime.empty())
        return findLogIn(logs->second, logTime);
    for (const auto& child : logs->second) {
        const auto time = child.second.find("LogTime");
        if (time != child.second.not_found() && time->second.data() == logTime)
            return &child.second;
    }
    return nullptr;
}

LogLibrary::ptree LogLibrary::getDeviceInfoForLog(const std::string& serial,
                                                  const std::string& logTime)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    ptree info;
    const ptree* device = findDeviceNode(serial);
    const ptree* log = findLogNode(serial, logTime);
    if (!device || !log)
        return info;
    info.put("name", device->get<std::string>("Name", ""));
    info.put("model", device->get<std::string>("Model", ""));
    info.put("serial", device->get<std::string>("Serial", ""));
    info.put("version.software", log->get<std::string>("SwVersion", ""));
    info.put("version.hardware", device->get<std::string>("HwVersion", ""));
    return info;
}

LogLibrary::ptree LogLibrary::getDeviceLogsAt(const std::string& serial, const std::string& logTime)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    ptree out;
    if (const ptree* first = findLogNode(serial, logTime))
        out.add_child("Log", *first);
    for (int n = 2;; ++n) {
        const ptree* twin = findLogNode(serial, logTime + "#" + std::to_string(n));
        if (!twin)
            break;
        out.add_child("Log", *twin);
    }
    return out;
}

LogLibrary::ptree LogLibrary::getDeviceLogs(const std::string& serial)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const ptree* device = findDeviceNode(serial);
    if (!device)
        return ptree();
    return device->get_child("Logs", ptree());
}

LogLibrary::ptree LogLibrary::getDeviceLogs(const ptree& identityTree)
{
    return getDeviceLogs(identityTree.get<std::string>("serial", ""));
}

bool LogLibrary::updateDeviceLogInfo(const std::string& serial, const std::string& logTime,
                                     const ptree& setTree, const ptree& removeTree, bool saveNow)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    ptree* device = findDeviceNode(serial);
    if (!device)
        return false;
    auto logs = device->get_child_optional("Logs");
    if (!logs)
        return false;
    ptree* entry = findLogIn(*logs, logTime);
    if (!entry)
        return false;

    for (const auto& child : setTree) {
        const std::string& key = child.first;
        if (key == "LogTime")
            continue;
        if (!isXmlPath(key)) {
            TLOG_ERROR("LogLibrary::updateDeviceLogInfo: dropped key \"%s\" that cannot be stored",
                       cutAtNul(key).c_str());
            continue;
        }
        entry->put(key, cutAtNul(child.second.data()));
        if (key == "PVSyncTime" && !entry->get<std::string>("PVSyncTime", "").empty() &&
            entry->get<std::string>("ContentStatus", "valid") != "valid")
            entry->put("ContentStatus", "valid");
    }
    for (const auto& child : removeTree) {
        if (child.first != "LogTime")
            entry->erase(child.first);
    }
    // The result also says whether a requested save reached the disk, so a
    // caller never takes an unsaved mark for a stored one.
    return saveNow ? saveLocked() : true;
}

bool LogLibrary::updateDeviceLogInfo(const ptree& identityTree, const ptree& logTree, bool saveNow)
{
    auto logTime = logTree.get_optional<std::string>("LogTime");
    if (!logTime)
        return false;
    return updateDeviceLogInfo(identityTree.get<std::string>("serial", ""), *logTime, logTree,
                               ptree(), saveNow);
}

int LogLibrary::getNumberOfLogsByStatus(int mask)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    int count = 0;
    auto devices = m_index.get_child_optional("Devices");
    if (!devices)
        return 0;
    const long syncKey = m_packed->findKey("PVSyncTime");
    const long statusKey = m_packed->findKey("ContentStatus");
    for (const auto& device : *devices) {
        auto logs = device.second.get_child_optional("Logs");
        if (!logs)
            continue;
        if (const PackedLogs::Entry* entry = m_packed->find(&*logs)) {
            m_packed->forEach(*entry, [&](const PackedLogs::Log& log) {
                if (matchesStatus(log, syncKey, statusKey, mask))
                    ++count;
            });
            continue;
        }
        for (const auto& log : *logs)
            if (log.first == "Log" && matchesStatus(log.second, mask))
                ++count;
    }
    return count;
}

LogLibrary::ptree LogLibrary::getDeviceLogsByStatus(int mask)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    ptree result;
    bool anyMatch = false;
    auto devices = m_index.get_child_optional("Devices");
    if (!devices)
        return result;
    for (const auto& device : *devices) {
        if (device.first != "Device")
            continue;
        auto logs = device.second.get_child_optional("Logs");
        if (!logs)
            continue;
        ptree entry;
        if (auto serial = device.second.get_child_optional("Serial"))
            entry.put("Serial", serial->data());
        if (auto model = device.second.get_child_optional("Model"))
            entry.put("Model", model->data());
        ptree& matches = entry.add_child("Logs", ptree());
        if (const PackedLogs::Entry* packed = m_packed->find(&*logs)) {
            const long syncKey = m_packed->findKey("PVSyncTime");
            const long statusKey = m_packed->findKey("ContentStatus");
            m_packed->forEach(*packed, [&](const PackedLogs::Log& log) {
                if (matchesStatus(log, syncKey, statusKey, mask)) {
                    m_packed->expandLog(log, matches);
                    anyMatch = true;
                }
            });
            result.push_back(ptree::value_type("Device", entry));
            continue;
        }
        for (const auto& log : *logs) {
            if (log.first == "Log" && matchesStatus(log.second, mask)) {
                matches.push_back(log);
                anyMatch = true;
            }
        }
        result.push_back(ptree::value_type("Device", entry));
    }
    return anyMatch ? result : ptree();
}

bool LogLibrary::removeStoredFile(const std::string& fileName)
{
    std::error_code ec;
    fs::remove(buildLogFilename(fileName), ec);
    if (ec) {
        TLOG_ERROR("LogLibrary: cannot remove %s: %s", fileName.c_str(), ec.message().c_str());
        return false;
    }
    return true;
}

bool LogLibrary::deleteLog(const std::string& fileName)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // The name comes from the index, which is a file on disk: it must stay a
    // name inside the data directory.
    if (!Util::isSafeFileName(fileName)) {
        TLOG_ERROR("LogLibrary::deleteLog: refused unsafe file name \"%s\"",
                   cutAtNul(fileName).c_str());
        return false;
    }
    // A file that is already gone counts as deleted: a kill or a failed save
    // after an earlier removal leaves an entry that still names it, and the
    // entry must still be cleared, or no purge would ever clear it.
    std::error_code ec;
    if (fs::exists(fs::symlink_status(buildLogFilename(fileName), ec)) &&
        !removeStoredFile(fileName))
        return false;

    ptree* entry = findNodeForFile(fileName, LOG_NODE);
    if (entry && entry->get_child_optional("ZmlFilename")) {
        const std::string zml = entry->get<std::string>("ZmlFilename");
        bool gone = true;
        if (!Util::isSafeFileName(zml)) {
            TLOG_ERROR("LogLibrary::deleteLog: refused unsafe file name \"%s\"",
                       cutAtNul(zml).c_str());
            gone = false;
        } else if (fs::exists(fs::symlink_status(buildLogFilename(zml), ec))) {
            gone = removeStoredFile(zml);
        }
        // A ZML file that is still there stays named, so it is never orphaned.
        if (gone) {
            entry->erase("ZmlFilename");
            saveLocked();
        }
    }
    return true;
}

void LogLibrary::removeDeviceLog(const std::string& serial, const std::string& logTime)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    ptree* device = findDeviceNode(serial);
    if (!device)
        return;
    auto logs = device->get_child_optional("Logs");
    if (!logs)
        return;
    for (auto it = logs->begin(); it != logs->end(); ++it) {
        auto time = it->second.get_optional<std::string>("LogTime");
        if (!time || *time != logTime)
            continue;
        std::string name = it->second.get<std::string>("ZmlFilename", "");
        if (!it->second.get_child_optional("ZmlFilename"))
            name = it->second.get<std::string>("Filename", "");
        if (!name.empty())
            deleteLog(name);
        m_logTimes.erase(&*logs);
        logs->erase(it);
        saveLocked();
        return;
    }
}

void LogLibrary::deleteSyncedLogFiles(int hours)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    auto devices = m_index.get_child_optional("Devices");
    if (!devices)
        return;
    const bpt::ptime now = localNow();
    const long syncKey = m_packed->findKey("PVSyncTime");
    const long fileKey = m_packed->findKey("Filename");
    for (auto& device : *devices) {
        auto logs = device.second.get_child_optional("Logs");
        if (!logs)
            continue;
        // Packed logs stay packed unless one of them may lose its file.
        if (const PackedLogs::Entry* entry = m_packed->find(&*logs)) {
            bool candidate = false;
            m_packed->forEach(*entry, [&](const PackedLogs::Log& log) {
                bool synced = false, named = false;
                for (const PackedLogs::Field& field : log) {
                    synced = synced || field.key == syncKey;
                    named = named || field.key == fileKey;
                }
                candidate = candidate || (synced && named);
            });
            if (!candidate)
                continue;
            m_packed->unpack(*logs);
        }
        for (auto& log : *logs) {
            if (log.first != "Log")
                continue;
            auto synced = log.second.get_optional<std::string>("PVSyncTime");
            auto fileName = log.second.get_optional<std::string>("Filename");
            if (!synced || !fileName)
                continue;
            bpt::ptime syncedAt;
            try {
                syncedAt = Util::StringToTime(*synced);
            } catch (const std::exception& e) {
                TLOG_ERROR("LogLibrary::deleteSyncedLogFiles: skipped log with PVSyncTime \"%s\": %s",
                           synced->c_str(), e.what());
                continue;
            }
            if (syncedAt + bpt::hours(hours) < now && deleteLog(*fileName))
                log.second.erase("Filename");
        }
    }
    saveLocked();
}

// ---------------------------------------------------------------- sync times

void LogLibrary::setLastSyncStatus(const std::string& serial, int groupMask, bool success,
                                   const std::string& time)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (ptree* device = findDeviceNode(serial)) {
        const std::string text = time.empty() ? Util::TimeToString(utcNow(), false) : cutAtNul(time);
        for (const auto& group : kSyncGroups)
            if (groupMask & group.bit)
                device->put(syncTimePath(group.word, success), text);
    }
    saveLocked();
}

void LogLibrary::setLastSyncStatus(const std::string& serial, const std::string& groupName,
                                   bool success, const std::string& time)
{
    int mask = 0;
    if (groupName == "Move")
        mask = SYNC_GROUP_MOVE;
    else if (groupName == "Settings")
        mask = SYNC_GROUP_SETTINGS;
    else if (groupName == "Sgee")
        mask = SYNC_GROUP_SGEE;
    if (mask == 0) {
        TLOG_ERROR("LogLibrary::setLastSyncStatus: unknown syncGroup (%s)", groupName.c_str());
        return;
    }
    setLastSyncStatus(serial, mask, success, time);
}

void LogLibrary::getLastSyncStatus(const std::string& serial, int group, bool success,
                                   std::string& out)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const char* word = nullptr;
    for (const auto& g : kSyncGroups)
        if (g.bit == group)
            word = g.word;
    if (!word) {
        TLOG_ERROR("LogLibrary::getLastSyncStatus: unknown syncGroup (%d)", group);
        return;
    }
    if (const ptree* device = findDeviceNode(serial))
        out = device->get<std::string>(syncTimePath(word, success), "");
}

} // namespace Tarvo
