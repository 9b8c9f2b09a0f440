#pragma once

// A FAT image as a volume of the FAT module (ff.h): an image file on the
// computer, or an image held in memory (the file-system part of a device's
// flash). Each volume takes one of the module's ten drives for its lifetime,
// serves the module's disk interface for that drive, and offers files and
// directory listings by path.
//
// Threads: the slot table (one volume per drive) is process-wide and guarded
// by the module's drive-table mutex. A volume, its files and its iterators
// are used by one thread at a time; files and iterators must not outlive
// their volume.
//
// Every image is device input. A transfer that does not lie inside the image
// (buffer or file) fails with the disk error; sector offsets are computed in
// 64 bits so a large sector number cannot wrap back into range.

#include "Tarvo/Filesystem/Fat/ff.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace Tarvo {

class FatFS {
public:
    static constexpr unsigned kMaxVolumes = ff::kDriveCount;

    // Opens an existing image file for reading and writing, or for reading
    // alone when it is read-only (writes then give the disk error). Throws
    // AssertException when it cannot be opened, TarvoException when all ten
    // drives are taken.
    explicit FatFS(const std::string& path);
    // A memory image over the caller's buffer, which must outlive the volume.
    FatFS(uint8_t* buffer, uint64_t size);
    // A zero-filled memory image of `size` bytes owned by the volume.
    explicit FatFS(uint64_t size);
    ~FatFS();

    FatFS(const FatFS&) = delete;
    FatFS& operator=(const FatFS&) = delete;

    // A memory volume over a copy of the whole file (keeping `path`); none
    // when the file cannot be read.
    static std::unique_ptr<FatFS> load(const std::string& path);
    // Replaces `path` atomically with the memory image. A file-image volume
    // has no buffer to save: refused with an ERROR line. True when written.
    bool save(const std::string& path) const;
    // Formats the whole image (no partition table, cluster size by volume
    // size). True on success; the volume is mounted afresh on next use.
    bool format();

    class File {
    public:
        ~File();
        File(const File&) = delete;
        File& operator=(const File&) = delete;

        // Bytes read or written, 0 on any error.
        uint32_t read(void* buffer, uint32_t count);
        uint32_t write(const void* buffer, uint32_t count);
        // `position` on success, 0 on failure.
        uint32_t seek(uint32_t position);
        // 0 once closed.
        uint32_t size() const;
        // Writes what is still buffered and the file's entry, then closes.
        // False when that final write failed: the image then lacks the
        // file's last data or its size. The file is closed either way, and
        // closing a closed file gives true.
        bool close();

    private:
        friend class FatFS;
        File() = default;
        std::unique_ptr<ff::FIL> mpFile;
    };

    class iterator {
    public:
        // Opens the directory at `path` as given (a path without a drive
        // prefix uses the module's current drive). Call operator++ once
        // before looking at the first entry.
        explicit iterator(const std::string& path);
        iterator(iterator&&) noexcept;
        iterator& operator=(iterator&&) noexcept;
        ~iterator();

        iterator& operator++();
        bool atEnd() const { return mEnd; }
        std::string fileName() const;
        bool isDir() const;
        bool isFile() const { return !isDir(); }
        uint32_t fileSize() const;

    private:
        struct Record;
        bool mEnd = true;
        std::unique_ptr<Record> mpRecord;
    };

    // The module path of `path` on this volume's drive: "CVPMEM.DAT" on
    // drive 3 is "3:/CVPMEM.DAT", "0:LOG" is "3:LOG", "" is "3:/".
    std::string buildFilename(const std::string& path) const;

    // Opens an existing file for reading and writing (reading alone when the
    // file is read-only); none on any failure.
    std::unique_ptr<File> open(const std::string& path);
    // A new empty file, or an existing one emptied; none on failure.
    std::unique_ptr<File> create(const std::string& path);
    bool mkdir(const std::string& path);
    iterator readDir(const std::string& path);

    uint8_t drive() const { return mDrive; }
    const std::string& path() const { return mPath; }
    // The module's work area (free counts and volume facts for callers).
    ff::FATFS* workArea() { return mpWorkArea.get(); }

    // The disk interface's side of the volume.
    bool rawRead(uint8_t* buffer, uint32_t sector, uint32_t count);
    bool rawWrite(const uint8_t* buffer, uint32_t sector, uint32_t count);
    int ioctl(uint8_t command, void* result);
    // The volume registered for `drive`, or none.
    static FatFS* volumeOfDrive(uint8_t drive);

private:
    void init();
    // True when `count` sectors from `sector` lie inside the image.
    bool inImage(uint32_t sector, uint32_t count) const;

    std::FILE* mpFile = nullptr;
    std::string mPath;
    uint8_t mDrive = 0xFF;
    uint8_t* mpBuffer = nullptr;
    uint64_t mSize = 0;
    std::vector<uint8_t> mOwned;
    std::unique_ptr<ff::FATFS> mpWorkArea;
};

} // namespace Tarvo
