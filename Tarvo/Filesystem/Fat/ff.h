#pragma once

// A small FAT12/16/32 file-system module in the plain-function style: records
// owned by the caller, integer result codes, no exceptions. Short names only
// (8.3, ASCII; the long-name entries that other tools add are skipped, and
// removed with their short entry), 512-byte sectors, up to ten drives "0:" to
// "9:".
//
// The storage is reached only through the disk interface in diskio.h, which
// the FAT volume class (Fat.h) implements. Every time stamp written comes from
// get_fattime().
//
// Threads: the drive table, the current drive and the mount counter are
// guarded by one process-wide mutex (driveTableMutex), which the FAT volume
// class also takes for its slot table. The operations on a volume take no
// lock: one volume must not be used from two threads at once.

#include <cstdarg>
#include <cstdint>
#include <mutex>

namespace ff {

constexpr unsigned kDriveCount = 10;
constexpr unsigned kSectorSize = 512;

constexpr uint16_t kNoLongName = 0xFFFF;

// Result codes. 15, 16 and 18 are not used.
enum FRESULT : int {
    FAT_OK = 0,
    FAT_DISK_ERROR = 1,
    FAT_INTERNAL_ERROR = 2,
    FAT_NOT_READY = 3,
    FAT_NO_FILE = 4,
    FAT_NO_PATH = 5,
    FAT_INVALID_NAME = 6,
    FAT_DENIED = 7,
    FAT_EXISTS = 8,
    FAT_INVALID_OBJECT = 9,
    FAT_WRITE_PROTECTED = 10,
    FAT_INVALID_DRIVE = 11,
    FAT_NOT_ENABLED = 12,
    FAT_NO_FILESYSTEM = 13,
    FAT_MKFS_ABORTED = 14,
    FAT_BUFFER_TOO_SMALL = 17,
    FAT_INVALID_PARAMETER = 19,
};

// The name of a result code ("FAT_DISK_ERROR"), "FAT_UNKNOWN" for others.
const char* resultName(int result);

// File-system types.
constexpr uint8_t FS_FAT12 = 1;
constexpr uint8_t FS_FAT16 = 2;
constexpr uint8_t FS_FAT32 = 3;

// f_open mode bits.
constexpr uint8_t FA_READ = 0x01;
constexpr uint8_t FA_WRITE = 0x02;
constexpr uint8_t FA_CREATE_NEW = 0x04;
constexpr uint8_t FA_CREATE_ALWAYS = 0x08;
constexpr uint8_t FA_OPEN_ALWAYS = 0x10;
// Internal file state bits kept in the same flag byte.
constexpr uint8_t FA_WRITTEN = 0x20;
constexpr uint8_t FA_DIRTY = 0x40;
constexpr uint8_t FA_ERROR = 0x80;

// Attribute bits of a directory entry.
constexpr uint8_t AM_RDO = 0x01;
constexpr uint8_t AM_HID = 0x02;
constexpr uint8_t AM_SYS = 0x04;
constexpr uint8_t AM_VOL = 0x08;
constexpr uint8_t AM_LFN = 0x0F;
constexpr uint8_t AM_DIR = 0x10;
constexpr uint8_t AM_ARC = 0x20;

// Work area of one mounted volume.
struct FATFS {
    uint8_t fs_type = 0;   // 0 not mounted, FS_FAT12/16/32
    uint8_t drv = 0;       // drive number
    uint8_t csize = 0;     // sectors per cluster
    uint8_t n_fats = 0;    // 1 or 2
    uint8_t wflag = 0;     // window dirty
    uint8_t fsi_flag = 0;  // FSInfo to be written
    uint16_t id = 0;       // mount identifier
    uint16_t n_rootdir = 0;
    uint32_t last_clust = 0;
    uint32_t free_clust = 0xFFFFFFFF;
    uint32_t fsi_sector = 0;  // 0: the volume has no usable FSInfo sector
    uint32_t cdir = 0;        // current directory cluster, 0 = root
    uint32_t n_fatent = 0;    // clusters + 2
    uint32_t fsize = 0;       // sectors per FAT
    uint32_t fatbase = 0;
    uint32_t dirbase = 0;     // root directory sector, or root cluster on FAT32
    uint32_t database = 0;
    uint32_t winsect = 0xFFFFFFFF;
    uint8_t win[kSectorSize] = {};
};

// An open file.
struct FIL {
    FATFS* fs = nullptr;
    uint16_t id = 0;
    uint8_t flag = 0;
    uint32_t fptr = 0;
    uint32_t fsize = 0;
    uint32_t sclust = 0;
    uint32_t clust = 0;
    uint32_t dsect = 0;
    uint32_t dir_sect = 0;
    uint8_t* dir_ptr = nullptr;
    uint8_t buf[kSectorSize] = {};
};

// An open directory (also the state of a path walk).
struct DIR {
    FATFS* fs = nullptr;
    uint16_t id = 0;
    uint16_t index = 0;
    uint32_t sclust = 0;
    uint32_t clust = 0;
    uint32_t sect = 0;
    uint8_t* dir = nullptr;
    uint8_t fn[12] = {};  // the 11-byte name looked up, then its status byte
    // Index of the first long-name entry that belongs to the entry found, or
    // kNoLongName. Other tools write long names; this module reads none, but
    // removes them together with their short entry.
    uint16_t lfn_index = kNoLongName;
};

struct FILINFO {
    uint32_t fsize = 0;
    uint16_t fdate = 0;
    uint16_t ftime = 0;
    uint8_t fattrib = 0;
    char fname[13] = {};
};

// Guards the drive table, the current drive and the mount counter.
std::recursive_mutex& driveTableMutex();

int f_mount(uint8_t drive, FATFS* fs);
int f_open(FIL* fp, const char* path, uint8_t mode);
int f_read(FIL* fp, void* buff, uint32_t btr, uint32_t* br);
int f_write(FIL* fp, const void* buff, uint32_t btw, uint32_t* bw);
int f_lseek(FIL* fp, uint32_t ofs);
int f_sync(FIL* fp);
int f_close(FIL* fp);
int f_truncate(FIL* fp);
int f_opendir(DIR* dj, const char* path);
int f_readdir(DIR* dj, FILINFO* fno);
int f_stat(const char* path, FILINFO* fno);
int f_getfree(const char* path, uint32_t* nclst, FATFS** fatfs);
int f_unlink(const char* path);
int f_mkdir(const char* path);
int f_chmod(const char* path, uint8_t value, uint8_t mask);
int f_utime(const char* path, const FILINFO* fno);
int f_rename(const char* path_old, const char* path_new);
int f_chdrive(uint8_t drive);
int f_chdir(const char* path);
int f_getcwd(char* buff, uint32_t len);
// rule 0: partition table and the volume at sector 63; rule 1: the whole
// disk. clusterSize in bytes, 0 to choose by the volume size.
int f_mkfs(uint8_t drive, uint8_t rule, uint32_t clusterSize);
char* f_gets(char* buff, int len, FIL* fp);
int f_putc(int c, FIL* fp);
int f_puts(const char* str, FIL* fp);
// Not checked as printf: "%b" (binary) is a conversion of its own.
int f_printf(FIL* fp, const char* format, ...);

// The file size and position of an open file.
inline uint32_t f_size(const FIL* fp) { return fp->fsize; }
inline uint32_t f_tell(const FIL* fp) { return fp->fptr; }

} // namespace ff
