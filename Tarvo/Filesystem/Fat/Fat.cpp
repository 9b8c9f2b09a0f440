/*
 * Binds a FAT image, held either in an open file or in a memory buffer, to one drive of the FAT
 * module so that the module's sector-level disk calls reach it. Each constructor sets up the
 * backing store and size, then init claims the first free slot of the process-wide table and hands
 * a fresh work area to the module for that drive; the destructor unmounts it and frees the slot.
 * The disk functions at the end map a drive number back to its volume through volumeOfDrive and
 * forward to rawRead, rawWrite and ioctl, which bound every transfer by mSize. File and iterator
 * wrap the module's file and directory objects.
 */
#include "Tarvo/Filesystem/Fat/Fat.h"

#include "Tarvo/Common/FileUtils.h"
#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/Filesystem/Fat/diskio.h"

#include <cstring>
#include <mutex>
#include <sys/types.h>

namespace Tarvo {

namespace {

// One volume per drive; an empty entry is a free slot. Guarded by the
// module's drive-table mutex.
FatFS* sInstances[FatFS::kMaxVolumes] = {};

// Returned by value: guaranteed copy elision allows this although lock_guard can be neither copied
// nor moved, and the lock stays held until the caller's variable goes out of scope.
std::lock_guard<std::recursive_mutex> lockTables()
{
    return std::lock_guard<std::recursive_mutex>(ff::driveTableMutex());
}

} // namespace

FatFS::FatFS(const std::string& path) : mPath(path)
{
    // "rb+" needs the file to exist and does not truncate it, so this constructor never creates or
    // empties an image.
    mpFile = std::fopen(path.c_str(), "rb+");
    if (!mpFile) {
        // A read-only image can still be read; its writes fail as disk errors.
        mpFile = std::fopen(path.c_str(), "rb");
    }
    if (!mpFile)
        throw AssertException("Assert failed: Tarvo/Filesystem/Fat/Fat(123) 'mpFile'");
    // mSize is the file length at open; the sector-count query in ioctl measures it again. A
    // failed seek leaves it 0, so every transfer is refused.
    if (fseeko(mpFile, 0, SEEK_END) == 0) {
        const off_t end = ftello(mpFile);
        mSize = end > 0 ? uint64_t(end) : 0;
    }
    // The destructor does not run for a constructor that throws, so the file is closed here before
    // init's exception is passed on.
    try {
        init();
    } catch (...) {
        std::fclose(mpFile);
        throw;
    }
}

// A null buffer forces the size to 0, so inImage refuses every sector and each transfer fails as a
// disk error.
FatFS::FatFS(uint8_t* buffer, uint64_t size) : mpBuffer(buffer), mSize(buffer ? size : 0)
{
    init();
}

FatFS::FatFS(uint64_t size) : mSize(size), mOwned(size, 0)
{
    // The zero-filled vector is the image; mpBuffer must follow its storage whenever mOwned is
    // replaced, as load does.
    mpBuffer = mOwned.data();
    init();
}

void FatFS::init()
{
    auto lock = lockTables();
    // First-fit search under the table lock; the slot index becomes the drive number, so each
    // drive carries at most one volume.
    unsigned slot = 0;
    while (slot < kMaxVolumes && sInstances[slot])
        ++slot;
    if (slot == kMaxVolumes) {
        TLOG_ERROR("FatFS: all %u drives are in use", kMaxVolumes);
        throw TarvoException("FatFS: no free drive for another volume");
    }
    mDrive = uint8_t(slot);
    mpWorkArea = std::make_unique<ff::FATFS>();
    // The volume is registered before f_mount, so disk_initialize already finds it when the module
    // first mounts this drive. f_mount only records the work area and marks it unmounted; the boot
    // sector is read on first use.
    sInstances[slot] = this;
    ff::f_mount(mDrive, mpWorkArea.get());
}

FatFS::~FatFS()
{
    {
        // Unmounting and clearing the slot happen under one lock, so volumeOfDrive never returns a
        // volume whose work area is already unregistered.
        auto lock = lockTables();
        ff::f_mount(mDrive, nullptr);
        sInstances[mDrive] = nullptr;
    }
    if (mpFile)
        std::fclose(mpFile);
}

std::unique_ptr<FatFS> FatFS::load(const std::string& path)
{
    std::vector<uint8_t> data;
    if (!Util::readFileToBuffer(path, data))
        return nullptr;
    // Built with size 0 so init still claims a drive; the file's bytes then replace the empty
    // owned buffer. Because mounting is lazy, the module first reads the boot sector after the
    // real bytes and size are in place.
    std::unique_ptr<FatFS> volume(new FatFS(uint64_t(0)));
    volume->mOwned = std::move(data);
    volume->mpBuffer = volume->mOwned.data();
    volume->mSize = volume->mOwned.size();
    volume->mPath = path;
    return volume;
}

bool FatFS::save(const std::string& path) const
{
    if (!mpBuffer) {
        TLOG_ERROR("FatFS::save: %s is a file-image volume; there is no memory image to save",
                   mPath.c_str());
        return false;
    }
    // Only mpBuffer is written: data still buffered in open files or in the module's sector window
    // is not part of it until those files are synced or closed.
    if (!Util::writeFileAtomically(path, mpBuffer, size_t(mSize))) {
        TLOG_ERROR("FatFS::save: failed to write %s", path.c_str());
        return false;
    }
    return true;
}

bool FatFS::format()
{
    // Rule 1 puts the boot sector at sector 0 with no partition table, and a cluster size of 0
    // lets f_mkfs choose one from the volume size.
    const int res = ff::f_mkfs(mDrive, 1, 0);
    if (res != ff::FAT_OK) {
        TLOG_ERROR("FatFS::format: drive %u: %s", unsigned(mDrive), ff::resultName(res));
        return false;
    }
    // f_mkfs leaves the work area unmounted; registering it again keeps the drive bound, and the
    // next access reads the new boot sector.
    ff::f_mount(mDrive, mpWorkArea.get());
    return true;
}

std::string FatFS::buildFilename(const std::string& path) const
{
    std::string name(1, char('0' + mDrive));
    name += ':';
    // A caller's own drive prefix is replaced with this volume's, so the path always lands on this
    // drive; the rest is kept as given. Example on drive 3: "0:LOG" becomes "3:LOG" with no slash
    // added.
    if (path.size() >= 2 && path[0] >= '0' && path[0] <= '9' && path[1] == ':') {
        name += path.substr(2);
    } else {
        if (path.empty() || path[0] != '/')
            name += '/';
        name += path;
    }
    return name;
}

std::unique_ptr<FatFS::File> FatFS::open(const std::string& path)
{
    const std::string name = buildFilename(path);
    std::unique_ptr<File> file(new File());
    file->mpFile = std::make_unique<ff::FIL>();
    int res = ff::f_open(file->mpFile.get(), name.c_str(), ff::FA_READ | ff::FA_WRITE);
    // FAT_DENIED here means a read-only entry. The retry opens it for reading only, and f_write
    // then refuses it with FAT_DENIED, which File::write reports as 0 bytes.
    if (res == ff::FAT_DENIED) {
        // A read-only file can still be read.
        res = ff::f_open(file->mpFile.get(), name.c_str(), ff::FA_READ);
    }
    if (res != ff::FAT_OK) {
        TLOG_DEBUG("FatFS::open: %s: %s", name.c_str(), ff::resultName(res));
        return nullptr;
    }
    return file;
}

std::unique_ptr<FatFS::File> FatFS::create(const std::string& path)
{
    const std::string name = buildFilename(path);
    std::unique_ptr<File> file(new File());
    file->mpFile = std::make_unique<ff::FIL>();
    // No FA_READ bit: a created file is write-only, and File::read on it returns 0.
    const int res =
        ff::f_open(file->mpFile.get(), name.c_str(), ff::FA_WRITE | ff::FA_CREATE_ALWAYS);
    if (res != ff::FAT_OK) {
        TLOG_DEBUG("FatFS::create: %s: %s", name.c_str(), ff::resultName(res));
        return nullptr;
    }
    return file;
}

bool FatFS::mkdir(const std::string& path)
{
    return ff::f_mkdir(buildFilename(path).c_str()) == ff::FAT_OK;
}

FatFS::iterator FatFS::readDir(const std::string& path)
{
    return iterator(buildFilename(path));
}

bool FatFS::inImage(uint32_t sector, uint32_t count) const
{
    // Both products are 64-bit, so neither overflows; subtracting only after begin <= mSize keeps
    // the second test from wrapping. Example with a 2048-sector image: sector 2047 count 1 passes,
    // sector 2047 count 2 fails, count 0 at sector 2048 passes.
    const uint64_t begin = uint64_t(sector) * ff::kSectorSize;
    const uint64_t length = uint64_t(count) * ff::kSectorSize;
    return begin <= mSize && length <= mSize - begin;
}

bool FatFS::rawRead(uint8_t* buffer, uint32_t sector, uint32_t count)
{
    if (!inImage(sector, count))
        return false;
    const uint64_t offset = uint64_t(sector) * ff::kSectorSize;
    const size_t length = size_t(count) * ff::kSectorSize;
    if (mpBuffer) {
        std::memcpy(buffer, mpBuffer + offset, length);
        return true;
    }
    // A file image seeks before every transfer because the stream position is shared with the size
    // query in ioctl.
    if (!mpFile || fseeko(mpFile, off_t(offset), SEEK_SET) != 0)
        return false;
    // Counting whole sectors means a short read at the end of the file fails rather than returning
    // part of a sector.
    return std::fread(buffer, ff::kSectorSize, count, mpFile) == count;
}

bool FatFS::rawWrite(const uint8_t* buffer, uint32_t sector, uint32_t count)
{
    if (!inImage(sector, count))
        return false;
    const uint64_t offset = uint64_t(sector) * ff::kSectorSize;
    const size_t length = size_t(count) * ff::kSectorSize;
    if (mpBuffer) {
        std::memcpy(mpBuffer + offset, buffer, length);
        return true;
    }
    if (!mpFile || fseeko(mpFile, off_t(offset), SEEK_SET) != 0)
        return false;
    const bool written = std::fwrite(buffer, ff::kSectorSize, count, mpFile) == count;
    // The failure goes back as false; the stream's error indicator is reset so it does not stay
    // set after this call.
    if (!written)
        std::clearerr(mpFile);
    return written;
}

int FatFS::ioctl(uint8_t command, void* result)
{
    switch (command) {
    case ff::CTRL_SYNC:
        // Data that never reached the image file must not pass as synced.
        if (mpFile && std::fflush(mpFile) != 0) {
            std::clearerr(mpFile);
            return 1;
        }
        break;
    case ff::GET_SECTOR_COUNT: {
        // The file is measured again because f_mkfs takes the volume size from this query; a
        // memory image keeps the size it was built with.
        if (mpFile && fseeko(mpFile, 0, SEEK_END) == 0) {
            const off_t end = ftello(mpFile);
            mSize = end > 0 ? uint64_t(end) : 0;
        }
        const uint64_t sectors = mSize / ff::kSectorSize;
        *static_cast<uint32_t*>(result) = sectors > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(sectors);
        break;
    }
    case ff::GET_SECTOR_SIZE:
        *static_cast<uint16_t*>(result) = uint16_t(ff::kSectorSize);
        break;
    case ff::GET_BLOCK_SIZE:
        *static_cast<uint32_t*>(result) = ff::kSectorSize;
        break;
    // Any other command returns 0 and leaves result untouched.
    default:
        break;
    }
    return 0;
}

FatFS* FatFS::volumeOfDrive(uint8_t drive)
{
    // The range test comes before the lock; a drive at or past kMaxVolumes, including the 0xFF of
    // a volume not yet registered, gives none.
    if (drive >= kMaxVolumes)
        return nullptr;
    auto lock = lockTables();
    return sInstances[drive];
}

// ---- File ----------------------------------------------------------------------

FatFS::File::~File() { close(); }

uint32_t FatFS::File::read(void* buffer, uint32_t count)
{
    // On an error the partial count f_read reports is discarded and 0 returned.
    uint32_t done = 0;
    if (!mpFile || ff::f_read(mpFile.get(), buffer, count, &done) != ff::FAT_OK)
        return 0;
    return done;
}

uint32_t FatFS::File::write(const void* buffer, uint32_t count)
{
    uint32_t done = 0;
    if (!mpFile || ff::f_write(mpFile.get(), buffer, count, &done) != ff::FAT_OK)
        return 0;
    return done;
}

uint32_t FatFS::File::seek(uint32_t position)
{
    if (!mpFile || ff::f_lseek(mpFile.get(), position) != ff::FAT_OK)
        return 0;
    return position;
}

uint32_t FatFS::File::size() const { return mpFile ? ff::f_size(mpFile.get()) : 0; }

bool FatFS::File::close()
{
    if (!mpFile)
        return true;
    // f_close leaves its file bound when it fails, so resetting mpFile in every case is what
    // closes the file here either way.
    const int res = ff::f_close(mpFile.get());
    mpFile.reset();
    if (res != ff::FAT_OK) {
        TLOG_ERROR("FatFS::File::close: %s", ff::resultName(res));
        return false;
    }
    return true;
}

// ---- iterator ------------------------------------------------------------------

struct FatFS::iterator::Record {
    ff::DIR dir;
    ff::FILINFO info;
};

FatFS::iterator::iterator(const std::string& path) : mpRecord(std::make_unique<Record>())
{
    // A failed open leaves mEnd true, so atEnd reports the end at once and operator++ does
    // nothing.
    mEnd = ff::f_opendir(&mpRecord->dir, path.c_str()) != ff::FAT_OK;
}

FatFS::iterator::iterator(iterator&&) noexcept = default;
FatFS::iterator& FatFS::iterator::operator=(iterator&&) noexcept = default;
FatFS::iterator::~iterator() = default;

FatFS::iterator& FatFS::iterator::operator++()
{
    if (mEnd || !mpRecord)
        return *this;
    // f_readdir returns FAT_OK with an empty name once the listing is exhausted; that empty name
    // is the end test.
    if (ff::f_readdir(&mpRecord->dir, &mpRecord->info) != ff::FAT_OK ||
        mpRecord->info.fname[0] == 0)
        mEnd = true;
    return *this;
}

std::string FatFS::iterator::fileName() const
{
    return mpRecord ? std::string(mpRecord->info.fname) : std::string();
}

bool FatFS::iterator::isDir() const
{
    return mpRecord && (mpRecord->info.fattrib & ff::AM_DIR);
}

uint32_t FatFS::iterator::fileSize() const { return mpRecord ? mpRecord->info.fsize : 0; }

} // namespace Tarvo

// ---- the module's disk interface -----------------------------------------------

namespace ff {

uint8_t disk_initialize(uint8_t drive)
{
    // The module sees a drive as ready exactly while a volume is registered for it. STA_PROTECT is
    // never reported, so writes to a read-only image fail only at the sector write.
    return Tarvo::FatFS::volumeOfDrive(drive) ? 0 : STA_NOINIT;
}

uint8_t disk_status(uint8_t drive)
{
    return Tarvo::FatFS::volumeOfDrive(drive) ? 0 : STA_NOINIT;
}

int disk_read(uint8_t drive, uint8_t* buffer, uint32_t sector, uint32_t count)
{
    Tarvo::FatFS* volume = Tarvo::FatFS::volumeOfDrive(drive);
    // Every failure, an unregistered drive included, becomes the single error code 1.
    return volume && volume->rawRead(buffer, sector, count) ? 0 : 1;
}

int disk_write(uint8_t drive, const uint8_t* buffer, uint32_t sector, uint32_t count)
{
    Tarvo::FatFS* volume = Tarvo::FatFS::volumeOfDrive(drive);
    return volume && volume->rawWrite(buffer, sector, count) ? 0 : 1;
}

int disk_ioctl(uint8_t drive, uint8_t command, void* result)
{
    Tarvo::FatFS* volume = Tarvo::FatFS::volumeOfDrive(drive);
    return volume ? volume->ioctl(command, result) : 1;
}

// Each time stamp, and the volume serial that f_mkfs writes, is 0.
uint32_t get_fattime() { return 0; }

} // namespace ff
