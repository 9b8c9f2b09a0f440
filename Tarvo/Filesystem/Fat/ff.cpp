/*
 * Implements FAT12, FAT16 and FAT32 volumes over the sector-level disk interface: mounting from a
 * boot sector, walking paths of 8.3 names, file reads and writes through a per-file sector buffer,
 * directory listing and changes, formatting, and formatted text output. All FAT and directory
 * sectors pass through one sector window in each work area; move_window swaps sectors, flushing a
 * dirty one first, and sync_window copies FAT sectors into every FAT. Drives reach their work area
 * through the FatFs table; find_volume mounts lazily, and files and directories carry the mount id
 * that validate checks. f_unlink, f_mkdir, f_rename, f_chmod, f_utime and f_sync end with sync_fs.
 */
#include "Tarvo/Filesystem/Fat/ff.h"

#include "Tarvo/Filesystem/Fat/diskio.h"

#include <cstring>
#include <string>

namespace ff {

namespace {

// Every image is device input: each field read from it is checked before it
// is used as a sector or cluster number, and every walk over a chain or a
// directory has a bound (the cluster count, or the 16-bit entry index), so a
// damaged image ends an operation with an error instead of a hang.

constexpr uint32_t kDiskError = 0xFFFFFFFF;  // get_fat / create_chain: disk failed
// Written as the end mark; put_fat cuts it to 12 or 16 bits on those formats, and readers treat
// any value at or above n_fatent as the end of a chain.
constexpr uint32_t kEndOfChain = 0x0FFFFFFF;
// The cluster count alone decides the format: more than 4085 clusters is FAT16, more than 65525 is
// FAT32, in both mounting and formatting.
constexpr uint32_t kMaxFat12Clusters = 4085;
constexpr uint32_t kMaxFat16Clusters = 65525;
constexpr uint32_t kMaxFat32Clusters = 0x0FFFFFF5;
// Directory entries are 32 bytes, 16 to a 512-byte sector.
constexpr uint32_t kEntriesPerSector = kSectorSize / 32;
// A first name byte of this value marks a deleted entry; a first byte of 0 marks the end of the
// directory.
constexpr uint8_t kDeletedMark = 0xE5;

// Name status byte (DIR::fn[11]).
constexpr uint8_t NS_LAST = 0x04;  // last segment of the path
constexpr uint8_t NS_DOT = 0x20;   // "." or ".."

// Directory entry fields.
constexpr unsigned DIR_Attr = 11;
constexpr unsigned DIR_NTres = 12;
constexpr unsigned DIR_CrtTime = 14;
constexpr unsigned DIR_FstClusHI = 20;
constexpr unsigned DIR_WrtTime = 22;
constexpr unsigned DIR_WrtDate = 24;
constexpr unsigned DIR_FstClusLO = 26;
constexpr unsigned DIR_FileSize = 28;

// Boot sector fields.
constexpr unsigned BPB_BytsPerSec = 11;
constexpr unsigned BPB_SecPerClus = 13;
constexpr unsigned BPB_RsvdSecCnt = 14;
constexpr unsigned BPB_NumFATs = 16;
constexpr unsigned BPB_RootEntCnt = 17;
constexpr unsigned BPB_TotSec16 = 19;
constexpr unsigned BPB_Media = 21;
constexpr unsigned BPB_FATSz16 = 22;
constexpr unsigned BPB_SecPerTrk = 24;
constexpr unsigned BPB_NumHeads = 26;
constexpr unsigned BPB_HiddSec = 28;
constexpr unsigned BPB_TotSec32 = 32;
constexpr unsigned BS_DrvNum = 36;
constexpr unsigned BS_BootSig = 38;
constexpr unsigned BS_VolID = 39;
constexpr unsigned BS_VolLab = 43;
constexpr unsigned BS_FilSysType = 54;
constexpr unsigned BPB_FATSz32 = 36;
constexpr unsigned BPB_RootClus = 44;
constexpr unsigned BPB_FSInfo = 48;
constexpr unsigned BPB_BkBootSec = 50;
constexpr unsigned BS_DrvNum32 = 64;
constexpr unsigned BS_BootSig32 = 66;
constexpr unsigned BS_VolID32 = 67;
constexpr unsigned BS_VolLab32 = 71;
constexpr unsigned BS_FilSysType32 = 82;
constexpr unsigned BS_Signature = 510;
constexpr unsigned MBR_Table = 446;

// FSInfo fields.
constexpr unsigned FSI_LeadSig = 0;
constexpr unsigned FSI_StrucSig = 484;
constexpr unsigned FSI_Free_Count = 488;
constexpr unsigned FSI_Nxt_Free = 492;
constexpr unsigned FSI_TrailSig = 508;

// Work area registered for each drive by f_mount, null when the drive is not enabled. CurrVol is
// the drive used for paths without a prefix and Fsid hands out mount ids; all three are accessed
// under driveTableMutex.
FATFS* FatFs[kDriveCount] = {};
uint8_t CurrVol = 0;
uint16_t Fsid = 0;

// On-disk fields are little-endian; these loads and stores work byte by byte, so any alignment
// will do.
uint16_t ld16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t ld32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
void st16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void st32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// ---- the sector window -------------------------------------------------------

int sync_window(FATFS* fs)
{
    // A clean window has nothing to write; every path that edits win in place sets wflag.
    if (!fs->wflag)
        return FAT_OK;
    const uint32_t wsect = fs->winsect;
    if (disk_write(fs->drv, fs->win, wsect, 1) != 0)
        return FAT_DISK_ERROR;
    fs->wflag = 0;
    // A sector of the first FAT goes to the same place in every further FAT.
    if (wsect >= fs->fatbase && wsect - fs->fatbase < fs->fsize) {
        uint32_t mirror = wsect;
        for (uint8_t n = 1; n < fs->n_fats; ++n) {
            mirror += fs->fsize;
            if (disk_write(fs->drv, fs->win, mirror, 1) != 0)
                return FAT_DISK_ERROR;
        }
    }
    return FAT_OK;
}

int move_window(FATFS* fs, uint32_t sector)
{
    // The sector already loaded costs nothing, which is why callers request it before each entry
    // access.
    if (sector == fs->winsect)
        return FAT_OK;
    if (int res = sync_window(fs))
        return res;
    if (disk_read(fs->drv, fs->win, sector, 1) != 0) {
        // An invalid winsect marks the window as holding nothing, so the next request reads again
        // instead of trusting a partly read buffer.
        fs->winsect = 0xFFFFFFFF;
        return FAT_DISK_ERROR;
    }
    fs->winsect = sector;
    return FAT_OK;
}

int sync_fs(FATFS* fs)
{
    if (int res = sync_window(fs))
        return res;
    // FSInfo is only rewritten when mount found a valid one. It is rebuilt in the window rather
    // than read back, and winsect then names it, so the next move_window reads whatever sector it
    // needs.
    if (fs->fs_type == FS_FAT32 && fs->fsi_flag && fs->fsi_sector != 0) {
        std::memset(fs->win, 0, sizeof fs->win);
        st32(fs->win + FSI_LeadSig, 0x41615252);
        st32(fs->win + FSI_StrucSig, 0x61417272);
        st32(fs->win + FSI_Free_Count, fs->free_clust);
        st32(fs->win + FSI_Nxt_Free, fs->last_clust);
        st32(fs->win + FSI_TrailSig, 0xAA550000);
        fs->winsect = fs->fsi_sector;
        fs->wflag = 1;
        if (int res = sync_window(fs))
            return res;
        fs->fsi_flag = 0;
    }
    // A failed disk sync (fflush for an image file) is reported even when every sector write
    // succeeded.
    if (disk_ioctl(fs->drv, CTRL_SYNC, nullptr) != 0)
        return FAT_DISK_ERROR;
    return FAT_OK;
}

// ---- the FAT -----------------------------------------------------------------

uint32_t clust2sect(const FATFS* fs, uint32_t clst)
{
    // Clusters are numbered from 2; anything outside 2..n_fatent-1 gives sector 0, which callers
    // treat as an error. Example: csize 4 and database 100 put cluster 5 at sector (5-2)*4+100 =
    // 112.
    if (clst < 2 || clst >= fs->n_fatent)
        return 0;
    return (clst - 2) * fs->csize + fs->database;
}

// The FAT entry of a cluster; 1 for a cluster outside the volume, kDiskError
// when a sector cannot be read.
uint32_t get_fat(FATFS* fs, uint32_t clst)
{
    if (clst < 2 || clst >= fs->n_fatent)
        return 1;
    switch (fs->fs_type) {
    case FS_FAT12: {
        // FAT12 entries take 1.5 bytes, so entry n starts at byte n + n/2 and may straddle two
        // sectors; each byte is fetched through the window in turn. Example: cluster 5 starts at
        // byte 7 and, being odd, is the upper 12 bits of the word at bytes 7 and 8.
        uint32_t bc = clst + clst / 2;
        if (move_window(fs, fs->fatbase + bc / kSectorSize))
            return kDiskError;
        uint32_t wc = fs->win[bc % kSectorSize];
        ++bc;
        if (move_window(fs, fs->fatbase + bc / kSectorSize))
            return kDiskError;
        wc |= uint32_t(fs->win[bc % kSectorSize]) << 8;
        return (clst & 1) ? (wc >> 4) : (wc & 0xFFF);
    }
    case FS_FAT16:
        // 256 two-byte entries per sector on FAT16 and 128 four-byte entries on FAT32, whose top
        // four bits are reserved and masked off.
        if (move_window(fs, fs->fatbase + clst / (kSectorSize / 2)))
            return kDiskError;
        return ld16(fs->win + (clst * 2) % kSectorSize);
    case FS_FAT32:
        if (move_window(fs, fs->fatbase + clst / (kSectorSize / 4)))
            return kDiskError;
        return ld32(fs->win + (clst * 4) % kSectorSize) & 0x0FFFFFFF;
    default:
        return 1;
    }
}

int put_fat(FATFS* fs, uint32_t clst, uint32_t val)
{
    if (clst < 2 || clst >= fs->n_fatent)
        return FAT_INTERNAL_ERROR;
    switch (fs->fs_type) {
    case FS_FAT12: {
        uint32_t bc = clst + clst / 2;
        if (int res = move_window(fs, fs->fatbase + bc / kSectorSize))
            return res;
        uint8_t* p = fs->win + bc % kSectorSize;
        *p = (clst & 1) ? uint8_t((*p & 0x0F) | ((val << 4) & 0xF0)) : uint8_t(val);
        fs->wflag = 1;
        ++bc;
        if (int res = move_window(fs, fs->fatbase + bc / kSectorSize))
            return res;
        p = fs->win + bc % kSectorSize;
        *p = (clst & 1) ? uint8_t(val >> 4) : uint8_t((*p & 0xF0) | ((val >> 8) & 0x0F));
        break;
    }
    case FS_FAT16:
        if (int res = move_window(fs, fs->fatbase + clst / (kSectorSize / 2)))
            return res;
        st16(fs->win + (clst * 2) % kSectorSize, uint16_t(val));
        break;
    case FS_FAT32: {
        if (int res = move_window(fs, fs->fatbase + clst / (kSectorSize / 4)))
            return res;
        uint8_t* p = fs->win + (clst * 4) % kSectorSize;
        // The existing entry's reserved top four bits are preserved.
        st32(p, (val & 0x0FFFFFFF) | (ld32(p) & 0xF0000000));
        break;
    }
    default:
        return FAT_INTERNAL_ERROR;
    }
    fs->wflag = 1;
    return FAT_OK;
}

// Frees the chain that starts at clst. Freed entries read as 0, so a chain
// that loops back onto itself ends at the first cluster it revisits.
int remove_chain(FATFS* fs, uint32_t clst)
{
    if (clst < 2 || clst >= fs->n_fatent)
        return FAT_INTERNAL_ERROR;
    // The walk ends at an end mark (a value at or past n_fatent) and fails after n_fatent steps,
    // more than any valid chain can need.
    for (uint32_t steps = 0; clst < fs->n_fatent; ++steps) {
        if (steps >= fs->n_fatent)
            return FAT_INTERNAL_ERROR;
        const uint32_t nxt = get_fat(fs, clst);
        if (nxt == 0)
            break;
        if (nxt == 1)
            return FAT_INTERNAL_ERROR;
        if (nxt == kDiskError)
            return FAT_DISK_ERROR;
        if (int res = put_fat(fs, clst, 0))
            return res;
        // free_clust of 0xFFFFFFFF means the count is unknown and is left alone until f_getfree
        // counts it.
        if (fs->free_clust != 0xFFFFFFFF) {
            ++fs->free_clust;
            fs->fsi_flag = 1;
        }
        clst = nxt;
    }
    return FAT_OK;
}

// Extends the chain ending at clst, or starts a new one when clst is 0.
// Returns the new cluster; 0 when the volume is full, 1 for an inconsistent
// FAT, kDiskError when a sector transfer failed. A cluster that already has a
// successor is returned as it is.
uint32_t create_chain(FATFS* fs, uint32_t clst)
{
    uint32_t scl;
    // A new chain is searched for just after last_clust, or from cluster 2 when that hint is unset
    // or out of range.
    if (clst == 0) {
        scl = fs->last_clust;
        if (scl == 0 || scl >= fs->n_fatent)
            scl = 1;
    } else {
        // cs below 2 means clst is free or outside the volume, an inconsistent FAT; a value below
        // n_fatent is an existing successor, returned unchanged; anything else is an end mark, and
        // the chain is extended.
        const uint32_t cs = get_fat(fs, clst);
        if (cs < 2)
            return 1;
        if (cs == kDiskError)
            return cs;
        if (cs < fs->n_fatent)
            return cs;
        scl = clst;
    }
    uint32_t ncl = scl;
    // Circular search from scl+1 that wraps to 2; coming back to scl means every cluster was
    // tried. Example with n_fatent 10 and scl 8: it tries 9, then 2 to 7, and returns 0 on
    // reaching 8. With scl 1 the wrap itself ends the search.
    for (;;) {
        ++ncl;
        if (ncl >= fs->n_fatent) {
            ncl = 2;
            if (ncl > scl)
                return 0;
        }
        const uint32_t cs = get_fat(fs, ncl);
        if (cs == 0)
            break;
        if (cs == kDiskError || cs == 1)
            return cs;
        if (ncl == scl)
            return 0;
    }
    // The new cluster is marked as an end before it is linked, so a failure between the two writes
    // leaves at worst an allocated, unlinked cluster.
    if (put_fat(fs, ncl, kEndOfChain))
        return kDiskError;
    if (clst != 0 && put_fat(fs, clst, ncl))
        return kDiskError;
    // The next search starts after this cluster, so a growing file tends to get neighbouring
    // clusters.
    fs->last_clust = ncl;
    if (fs->free_clust != 0xFFFFFFFF) {
        --fs->free_clust;
        fs->fsi_flag = 1;
    }
    return ncl;
}

// ---- directories -------------------------------------------------------------

uint32_t ld_clust(const FATFS* fs, const uint8_t* dir)
{
    // The high half is used only on FAT32; on FAT12/16 it is ignored when read.
    uint32_t cl = ld16(dir + DIR_FstClusLO);
    if (fs->fs_type == FS_FAT32)
        cl |= uint32_t(ld16(dir + DIR_FstClusHI)) << 16;
    return cl;
}

void st_clust(uint8_t* dir, uint32_t cl)
{
    st16(dir + DIR_FstClusLO, uint16_t(cl));
    st16(dir + DIR_FstClusHI, uint16_t(cl >> 16));
}

bool isRootCluster(const FATFS* fs, uint32_t cl)
{
    // A first cluster of 0 stands for the root (a '..' pointing at the root holds 0); on FAT32 the
    // root's own cluster, kept in dirbase, counts as well.
    return cl == 0 || (fs->fs_type == FS_FAT32 && cl == fs->dirbase);
}

// Positions dj at entry idx of the directory starting at sclust. Cluster 0 means the root: on
// FAT12/16 a fixed sector run at dirbase, on FAT32 the cluster chain starting at dirbase.
int dir_sdi(DIR* dj, uint16_t idx)
{
    FATFS* fs = dj->fs;
    dj->index = idx;
    uint32_t clst = dj->sclust;
    if (clst == 1 || clst >= fs->n_fatent)
        return FAT_INTERNAL_ERROR;
    if (clst == 0 && fs->fs_type == FS_FAT32)
        clst = fs->dirbase;
    uint32_t sect;
    if (clst == 0) {
        if (idx >= fs->n_rootdir)
            return FAT_INTERNAL_ERROR;
        sect = fs->dirbase;
    } else {
        const uint32_t perCluster = uint32_t(fs->csize) * kEntriesPerSector;
        uint32_t rest = idx;
        // One link is followed per full cluster of entries. Example with csize 2 (32 entries per
        // cluster) and idx 70: two links are followed and entry 6 of the third cluster is used.
        while (rest >= perCluster) {
            clst = get_fat(fs, clst);
            if (clst == kDiskError)
                return FAT_DISK_ERROR;
            if (clst < 2 || clst >= fs->n_fatent)
                return FAT_INTERNAL_ERROR;
            rest -= perCluster;
        }
        sect = clust2sect(fs, clst);
        idx = uint16_t(rest);
    }
    dj->clust = clst;
    dj->sect = sect + idx / kEntriesPerSector;
    // dir points into the window, so it holds the entry only after move_window(dj->sect) and until
    // the window moves.
    dj->dir = fs->win + (idx % kEntriesPerSector) * 32;
    return FAT_OK;
}

int dir_next(DIR* dj, bool stretch)
{
    FATFS* fs = dj->fs;
    const uint16_t i = uint16_t(dj->index + 1);
    // The entry index is 16 bits: a directory whose chain loops ends here.
    if (i == 0 || dj->sect == 0)
        return FAT_NO_FILE;
    // Crossing into the next sector. The fixed FAT12/16 root ends at n_rootdir entries; elsewhere
    // a cluster boundary, found by masking the sector index with csize-1, needs the next link.
    // Example with csize 4: index 64 is sector 4 of the chain, 4 & 3 = 0, a new cluster.
    if (i % kEntriesPerSector == 0) {
        ++dj->sect;
        if (dj->clust == 0) {
            if (i >= fs->n_rootdir)
                return FAT_NO_FILE;
        } else if (((i / kEntriesPerSector) & (fs->csize - 1)) == 0) {
            uint32_t clst = get_fat(fs, dj->clust);
            if (clst <= 1)
                return FAT_INTERNAL_ERROR;
            if (clst == kDiskError)
                return FAT_DISK_ERROR;
            if (clst >= fs->n_fatent) {
                if (!stretch)
                    return FAT_NO_FILE;
                // With stretch set, a directory at the end of its chain gets one more cluster; a
                // full volume is reported as FAT_DENIED.
                clst = create_chain(fs, dj->clust);
                if (clst == 0)
                    return FAT_DENIED;
                if (clst == 1)
                    return FAT_INTERNAL_ERROR;
                if (clst == kDiskError)
                    return FAT_DISK_ERROR;
                // A new directory cluster starts empty.
                if (sync_window(fs))
                    return FAT_DISK_ERROR;
                // Each sector of the new cluster is written from the zeroed window, so every entry
                // in it reads as the end of the directory; the window is left naming the first of
                // those sectors, whose content it matches.
                std::memset(fs->win, 0, sizeof fs->win);
                const uint32_t first = clust2sect(fs, clst);
                for (uint8_t c = 0; c < fs->csize; ++c) {
                    fs->winsect = first + c;
                    fs->wflag = 1;
                    if (sync_window(fs))
                        return FAT_DISK_ERROR;
                }
                fs->winsect = first;
            }
            dj->clust = clst;
            dj->sect = clust2sect(fs, clst);
        }
    }
    dj->index = i;
    dj->dir = fs->win + (i % kEntriesPerSector) * 32;
    return FAT_OK;
}

// The checksum of a short name that each of its long-name entries carries.
uint8_t sfn_sum(const uint8_t* dir)
{
    uint8_t sum = 0;
    // Rotate right by one bit, then add the next byte, over all 11 bytes of the space-padded name.
    for (unsigned i = 0; i < 11; ++i)
        sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + dir[i]);
    return sum;
}

// Finds dj->fn. On success dj->lfn_index is the first entry of the long name
// in front of the entry found, when one belongs to it: a run that starts with
// the last-part mark, counts its parts down to 1 without a gap and carries
// the checksum of that short name. A run that breaks off belongs to nothing.
int dir_find(DIR* dj)
{
    constexpr uint8_t kLastPart = 0x40;
    constexpr uint8_t kOrdinal = 0x3F;
    constexpr unsigned LDIR_Chksum = 13;
    dj->lfn_index = kNoLongName;
    if (int res = dir_sdi(dj, 0))
        return res;
    // Example of an owned run: an entry with the last-part mark and ordinal 3 sets nextOrdinal to
    // 2; entries with ordinals 2 and 1 and the same checksum bring it to 0; a short entry whose
    // sfn_sum equals that checksum then owns the run.
    uint16_t runStart = kNoLongName;
    uint8_t nextOrdinal = 0;  // the part the run expects next; 0: none
    uint8_t runSum = 0;
    for (;;) {
        if (int res = move_window(dj->fs, dj->sect))
            return res;
        const uint8_t* dir = dj->dir;
        if (dir[0] == 0)
            return FAT_NO_FILE;
        // A long-name entry has AM_LFN in the low six attribute bits; a deleted one is handled as
        // an ordinary entry and breaks any run.
        const uint8_t attr = dir[DIR_Attr] & 0x3F;
        if (dir[0] != kDeletedMark && attr == AM_LFN) {
            const uint8_t ord = dir[0] & kOrdinal;
            if ((dir[0] & kLastPart) && ord >= 1) {
                runStart = dj->index;
                runSum = dir[LDIR_Chksum];
                nextOrdinal = uint8_t(ord - 1);
            } else if (runStart != kNoLongName && ord >= 1 && ord == nextOrdinal &&
                       dir[LDIR_Chksum] == runSum) {
                --nextOrdinal;
            } else {
                runStart = kNoLongName;
            }
        } else {
            const bool owned = runStart != kNoLongName && nextOrdinal == 0 &&
                               dir[0] != kDeletedMark && !(attr & AM_VOL) &&
                               sfn_sum(dir) == runSum;
            // Volume labels and deleted entries never match. All 11 bytes are compared, so names
            // match exactly in the upper-case, space-padded form that create_name builds.
            if (!(attr & AM_VOL) && dir[0] != kDeletedMark && std::memcmp(dir, dj->fn, 11) == 0) {
                dj->lfn_index = owned ? runStart : kNoLongName;
                return FAT_OK;
            }
            runStart = kNoLongName;
        }
        // Without stretch the walk ends with FAT_NO_FILE at the last cluster or at the 16-bit
        // index limit.
        if (int res = dir_next(dj, false))
            return res;
    }
}

// Marks the entry that dir_find found deleted, together with its long name.
// The entries may span sectors and clusters: each is reached through the
// window in turn, and dj is left on the short entry.
int dir_remove(DIR* dj)
{
    const uint16_t last = dj->index;
    // The long-name run is used only when it lies before the short entry; otherwise only the short
    // entry is marked.
    uint16_t at = dj->lfn_index != kNoLongName && dj->lfn_index < last ? dj->lfn_index : last;
    int res = dir_sdi(dj, at);
    while (res == FAT_OK) {
        if ((res = move_window(dj->fs, dj->sect)))
            break;
        dj->dir[0] = kDeletedMark;
        dj->fs->wflag = 1;
        // Stops right after the short entry, so dj ends on it. FAT_NO_FILE before that means the
        // directory ended early and is reported as an internal error.
        if (dj->index >= last)
            break;
        res = dir_next(dj, false);
    }
    dj->lfn_index = kNoLongName;
    return res == FAT_NO_FILE ? FAT_INTERNAL_ERROR : res;
}

int dir_read(DIR* dj)
{
    int res = FAT_NO_FILE;
    // Skips deleted entries and entries with AM_VOL set, and stops at the first other entry or at
    // the end marker.
    while (dj->sect) {
        res = move_window(dj->fs, dj->sect);
        if (res)
            break;
        const uint8_t* dir = dj->dir;
        if (dir[0] == 0) {
            res = FAT_NO_FILE;
            break;
        }
        if (dir[0] != kDeletedMark && !(dir[DIR_Attr] & AM_VOL))
            break;
        res = dir_next(dj, false);
        if (res)
            break;
    }
    // After any failure or the end, sect 0 marks the listing finished; dir_next and later dir_read
    // calls honour it.
    if (res)
        dj->sect = 0;
    return res;
}

// Finds a free entry, extending the directory by a cluster when needed.
int dir_alloc(DIR* dj)
{
    int res = dir_sdi(dj, 0);
    while (res == FAT_OK) {
        res = move_window(dj->fs, dj->sect);
        if (res)
            break;
        // The first deleted or never-used entry is reused. Only when none is left does dir_next
        // append a cluster; a full fixed root ends with FAT_DENIED.
        if (dj->dir[0] == kDeletedMark || dj->dir[0] == 0)
            return FAT_OK;
        res = dir_next(dj, true);
    }
    return res == FAT_NO_FILE ? FAT_DENIED : res;
}

int dir_register(DIR* dj)
{
    if (int res = dir_alloc(dj))
        return res;
    // Only the 11-byte short name is written, all other fields zero; attribute, size and first
    // cluster are filled in by the caller.
    std::memset(dj->dir, 0, 32);
    std::memcpy(dj->dir, dj->fn, 11);
    dj->fs->wflag = 1;
    return FAT_OK;
}

void get_fileinfo(const DIR* dj, FILINFO* fno)
{
    char* p = fno->fname;
    // With sect 0 (the end of a listing) only an empty name is written, which is how f_readdir
    // signals the end.
    if (dj->sect) {
        const uint8_t* dir = dj->dir;
        // Trailing spaces of the 8-character base and 3-character extension are dropped, and a dot
        // is added only when an extension exists. Example: stored "README  TXT" gives
        // "README.TXT".
        for (unsigned i = 0; i < 8 && dir[i] != ' '; ++i) {
            char c = char(dir[i]);
            // A stored first byte of 0x05 stands for a name that starts with the deleted-mark
            // byte, and is turned back here.
            if (i == 0 && dir[i] == 0x05)
                c = char(kDeletedMark);
            *p++ = c;
        }
        if (dir[8] != ' ') {
            *p++ = '.';
            for (unsigned i = 8; i < 11 && dir[i] != ' '; ++i)
                *p++ = char(dir[i]);
        }
        fno->fattrib = dir[DIR_Attr];
        fno->fsize = ld32(dir + DIR_FileSize);
        fno->fdate = ld16(dir + DIR_WrtDate);
        fno->ftime = ld16(dir + DIR_WrtTime);
    }
    *p = 0;
}

// Turns the next path segment into an 8.3 name in dj->fn and moves *path past
// it and the separators after it.
int create_name(DIR* dj, const char** path)
{
    uint8_t* sfn = dj->fn;
    std::memset(sfn, ' ', 11);
    const char* p = *path;
    unsigned si = 0;
    uint8_t status = 0;

    // '.' and '..' are accepted only as whole segments: ".x" and "..." are invalid names.
    if (p[0] == '.') {
        unsigned dots = (p[1] == '.') ? 2 : 1;
        const char c = p[dots];
        if (c != 0 && !isSeparator(c))
            return FAT_INVALID_NAME;
        sfn[0] = '.';
        if (dots == 2)
            sfn[1] = '.';
        si = dots;
        status = NS_DOT;
    } else {
        unsigned i = 0, limit = 8;
        bool inExtension = false;
        // At most 8 base and 3 extension characters, with a-z upper-cased; any other byte outside
        // the allowed set, every byte at or above 0x80 included, is refused. Example: "log.txt"
        // becomes "LOG     TXT", while "a.b.c" and "toolongname" are invalid.
        for (;; ++si) {
            const uint8_t c = uint8_t(p[si]);
            if (c == 0 || isSeparator(char(c)))
                break;
            if (c == '.') {
                if (inExtension)
                    return FAT_INVALID_NAME;
                inExtension = true;
                i = 8;
                limit = 11;
                continue;
            }
            if (c >= 0x80 || c < 0x20 || c == 0x7F || std::strchr("\"*+,:;<=>?[]|", c))
                return FAT_INVALID_NAME;
            if (i >= limit)
                return FAT_INVALID_NAME;
            sfn[i++] = (c >= 'a' && c <= 'z') ? uint8_t(c - 'a' + 'A') : c;
        }
        if (sfn[0] == ' ')
            return FAT_INVALID_NAME;
    }
    // Repeated separators are skipped, so "a//b" walks like "a/b", and a trailing separator still
    // marks the segment as the last one.
    while (isSeparator(p[si]))
        ++si;
    if (p[si] == 0)
        status |= NS_LAST;
    sfn[11] = status;
    *path = p + si;
    return FAT_OK;
}

// Walks the path (drive prefix already taken off). On success dj->dir points
// at the entry found, or is null when the path names the start directory.
int follow_path(DIR* dj, const char* path)
{
    FATFS* fs = dj->fs;
    // A leading separator starts from the root (cluster 0); otherwise the walk starts at the
    // volume's current directory, which f_chdir sets.
    if (isSeparator(*path)) {
        dj->sclust = 0;
    } else {
        dj->sclust = fs->cdir;
    }
    while (isSeparator(*path))
        ++path;
    // Cleared so that a path naming the start directory carries no name flags into the callers'
    // NS_DOT checks.
    dj->fn[11] = 0;
    if (*path == 0) {
        const int res = dir_sdi(dj, 0);
        dj->dir = nullptr;
        return res;
    }
    for (;;) {
        int res = create_name(dj, &path);
        if (res)
            return res;
        res = dir_find(dj);
        const uint8_t ns = dj->fn[11];
        if (res) {
            // A missing segment before the last one is a missing path. A missing last segment
            // stays FAT_NO_FILE, with dj left in its directory, which is how creating calls know
            // where to register the name.
            if (res == FAT_NO_FILE && !(ns & NS_LAST))
                res = FAT_NO_PATH;
            return res;
        }
        if (ns & NS_LAST)
            return FAT_OK;
        if (!(dj->dir[DIR_Attr] & AM_DIR))
            return FAT_NO_PATH;
        // Descends: the entry's first cluster becomes the directory searched next; a '..' to the
        // root holds 0, which dir_sdi reads as the root.
        dj->sclust = ld_clust(fs, dj->dir);
    }
}

// ---- mounting ----------------------------------------------------------------

// 0: a FAT boot sector; 1: a boot record without FAT (a partition table);
// 2: no boot record; 3: disk error.
int check_fs(FATFS* fs, uint32_t sect)
{
    if (move_window(fs, sect))
        return 3;
    if (ld16(fs->win + BS_Signature) != 0xAA55)
        return 2;
    // The type string is looked for at both the FAT12/16 and the FAT32 position.
    if (std::memcmp(fs->win + BS_FilSysType, "FAT", 3) == 0)
        return 0;
    if (std::memcmp(fs->win + BS_FilSysType32, "FAT", 3) == 0)
        return 0;
    return 1;
}

bool isPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Reads and checks the boot sector at bsect and fills the work area. Sums of
// the boot sector's fields are taken in 64 bits, so a volume whose areas run
// past the 32-bit sector space is refused instead of wrapping around.
int mount_boot_sector(FATFS* fs, uint32_t bsect)
{
    const uint8_t* b = fs->win;
    if (ld16(b + BPB_BytsPerSec) != kSectorSize)
        return FAT_NO_FILESYSTEM;
    const uint8_t nfats = b[BPB_NumFATs];
    const uint8_t csize = b[BPB_SecPerClus];
    const uint16_t rsvd = ld16(b + BPB_RsvdSecCnt);
    const uint16_t nroot = ld16(b + BPB_RootEntCnt);
    uint64_t fasize = ld16(b + BPB_FATSz16);
    if (fasize == 0)
        fasize = ld32(b + BPB_FATSz32);
    uint64_t tsect = ld16(b + BPB_TotSec16);
    if (tsect == 0)
        tsect = ld32(b + BPB_TotSec32);
    if (nfats != 1 && nfats != 2)
        return FAT_NO_FILESYSTEM;
    // csize must be a power of two because dir_next, f_read, f_write and f_lseek find cluster
    // boundaries by masking with csize-1.
    if (!isPowerOfTwo(csize) || rsvd == 0 || nroot % kEntriesPerSector != 0 || fasize == 0)
        return FAT_NO_FILESYSTEM;
    // Sectors in front of the data area: reserved, all FATs and the fixed root. Example: rsvd 1,
    // fasize 9, two FATs and 224 root entries give 1 + 18 + 14 = 33.
    const uint64_t sysect = uint64_t(rsvd) + fasize * nfats + nroot / kEntriesPerSector;
    if (tsect < sysect + csize)
        return FAT_NO_FILESYSTEM;
    // The last sector of the volume must still fit in 32 bits once bsect is added.
    if (uint64_t(bsect) + tsect > 0xFFFFFFFFull)
        return FAT_NO_FILESYSTEM;
    // Sectors past the last whole cluster are ignored, and the count alone decides the format,
    // whatever the type string says.
    const uint64_t nclst = (tsect - sysect) / csize;
    if (nclst == 0 || nclst > kMaxFat32Clusters)
        return FAT_NO_FILESYSTEM;
    uint8_t fmt = FS_FAT12;
    if (nclst > kMaxFat12Clusters)
        fmt = FS_FAT16;
    if (nclst > kMaxFat16Clusters)
        fmt = FS_FAT32;
    const uint64_t nfatent = nclst + 2;
    uint64_t fatBytes;
    if (fmt == FS_FAT32) {
        if (nroot != 0)
            return FAT_NO_FILESYSTEM;
        const uint32_t rootClust = ld32(b + BPB_RootClus);
        if (rootClust < 2 || rootClust >= nfatent)
            return FAT_NO_FILESYSTEM;
        // dirbase is a cluster number on FAT32 and a sector number otherwise; dir_sdi and
        // isRootCluster read it accordingly.
        fs->dirbase = rootClust;
        fatBytes = nfatent * 4;
    } else {
        if (nroot == 0)
            return FAT_NO_FILESYSTEM;
        fs->dirbase = uint32_t(bsect + rsvd + fasize * nfats);
        // FAT12 takes 1.5 bytes per entry, rounded up. Example: 4000 entries take 6000 bytes, 12
        // sectors.
        fatBytes = fmt == FS_FAT16 ? nfatent * 2 : (nfatent * 3 + 1) / 2;
    }
    // Each FAT must hold an entry for every cluster, so get_fat and put_fat never reach past it
    // into the next area.
    if (fasize < (fatBytes + kSectorSize - 1) / kSectorSize)
        return FAT_NO_FILESYSTEM;

    fs->csize = csize;
    fs->n_fats = nfats;
    fs->n_rootdir = nroot;
    fs->n_fatent = uint32_t(nfatent);
    fs->fsize = uint32_t(fasize);
    fs->fatbase = bsect + rsvd;
    fs->database = uint32_t(bsect + sysect);
    // Allocation hint and free count start as unknown; a valid FSInfo sector may replace them
    // below.
    fs->last_clust = 0xFFFFFFFF;
    fs->free_clust = 0xFFFFFFFF;
    fs->fsi_flag = 0;
    fs->fsi_sector = 0;
    fs->cdir = 0;

    if (fmt == FS_FAT32) {
        // The FSInfo sector is only trusted (and later rewritten) when it lies
        // in the reserved area and carries all three signatures.
        const uint16_t fsi = ld16(b + BPB_FSInfo);
        if (fsi != 0 && fsi < rsvd) {
            const uint32_t fsiSector = bsect + fsi;
            if (move_window(fs, fsiSector))
                return FAT_DISK_ERROR;
            const uint8_t* w = fs->win;
            if (ld32(w + FSI_LeadSig) == 0x41615252 && ld32(w + FSI_StrucSig) == 0x61417272 &&
                ld32(w + FSI_TrailSig) == 0xAA550000) {
                fs->fsi_sector = fsiSector;
                // The hint is taken as it is, since create_chain ignores one outside the volume; a
                // free count above the cluster count stays unknown.
                fs->last_clust = ld32(w + FSI_Nxt_Free);
                const uint32_t freeCount = ld32(w + FSI_Free_Count);
                if (freeCount <= nclst)
                    fs->free_clust = freeCount;
            }
        }
    }
    // Set last: while fs_type is 0 the work area counts as unmounted, so any failure above leaves
    // it so.
    fs->fs_type = fmt;
    return FAT_OK;
}

int mount_volume(FATFS* fs, bool writing)
{
    fs->fs_type = 0;
    fs->wflag = 0;
    // The window is marked empty so nothing from before this mount is written back or reused.
    fs->winsect = 0xFFFFFFFF;
    const uint8_t stat = disk_initialize(fs->drv);
    if (stat & STA_NOINIT)
        return FAT_NOT_READY;
    if (writing && (stat & STA_PROTECT))
        return FAT_WRITE_PROTECTED;

    uint32_t bsect = 0;
    // Sector 0 is tried first; a boot record without FAT sends the search to the start sector of
    // the first partition entry, provided that entry's type byte is nonzero.
    int fmt = check_fs(fs, bsect);
    if (fmt == 1) {
        // A boot record without FAT: take the first partition table entry.
        const uint8_t* entry = fs->win + MBR_Table;
        if (entry[4] == 0)
            return FAT_NO_FILESYSTEM;
        bsect = ld32(entry + 8);
        fmt = check_fs(fs, bsect);
    }
    if (fmt == 3)
        return FAT_DISK_ERROR;
    if (fmt != 0)
        return FAT_NO_FILESYSTEM;
    if (int res = mount_boot_sector(fs, bsect))
        return res;
    std::lock_guard<std::recursive_mutex> lock(driveTableMutex());
    // Each mount gets a new id, so files and directories opened under an earlier mount fail
    // validate.
    fs->id = ++Fsid;
    return FAT_OK;
}

// Takes the drive prefix off *path and makes sure its volume is mounted.
int find_volume(const char** path, FATFS** rfs, bool writing)
{
    *rfs = nullptr;
    const char* p = *path;
    uint8_t vol;
    FATFS* fs;
    {
        std::lock_guard<std::recursive_mutex> lock(driveTableMutex());
        vol = CurrVol;
        // Only one digit followed by ':' is a drive prefix. Example: "3:/LOG" selects drive 3 and
        // leaves "/LOG".
        if (p[0] >= '0' && p[0] <= '9' && p[1] == ':') {
            vol = uint8_t(p[0] - '0');
            p += 2;
        }
        fs = FatFs[vol];
    }
    *path = p;
    if (!fs)
        return FAT_NOT_ENABLED;
    *rfs = fs;
    // A mounted volume whose disk still reports ready is used as it is; otherwise the boot sector
    // is read again.
    if (fs->fs_type) {
        const uint8_t stat = disk_status(fs->drv);
        if (!(stat & STA_NOINIT)) {
            if (writing && (stat & STA_PROTECT))
                return FAT_WRITE_PROTECTED;
            return FAT_OK;
        }
    }
    fs->drv = vol;
    return mount_volume(fs, writing);
}

int validate(FATFS* fs, uint16_t id)
{
    // id ties a file or directory to one mount; after f_mount, f_mkfs or a remount it no longer
    // matches.
    if (!fs || !fs->fs_type || fs->id != id)
        return FAT_INVALID_OBJECT;
    if (disk_status(fs->drv) & STA_NOINIT)
        return FAT_NOT_READY;
    return FAT_OK;
}

// A file object that met an error keeps refusing work until it is closed.
int abortFile(FIL* fp, int res)
{
    // f_read, f_write, f_lseek and f_truncate refuse to run while FA_ERROR is set; f_sync and
    // f_close do not check it.
    fp->flag |= FA_ERROR;
    return res;
}

} // namespace

std::recursive_mutex& driveTableMutex()
{
    // Recursive because FatFS::init and the FatFS destructor call f_mount while already holding
    // it; as a function-local static it is built on first use.
    static std::recursive_mutex mutex;
    return mutex;
}

const char* resultName(int result)
{
    switch (result) {
    case FAT_OK: return "FAT_OK";
    case FAT_DISK_ERROR: return "FAT_DISK_ERROR";
    case FAT_INTERNAL_ERROR: return "FAT_INTERNAL_ERROR";
    case FAT_NOT_READY: return "FAT_NOT_READY";
    case FAT_NO_FILE: return "FAT_NO_FILE";
    case FAT_NO_PATH: return "FAT_NO_PATH";
    case FAT_INVALID_NAME: return "FAT_INVALID_NAME";
    case FAT_DENIED: return "FAT_DENIED";
    case FAT_EXISTS: return "FAT_EXISTS";
    case FAT_INVALID_OBJECT: return "FAT_INVALID_OBJECT";
    case FAT_WRITE_PROTECTED: return "FAT_WRITE_PROTECTED";
    case FAT_INVALID_DRIVE: return "FAT_INVALID_DRIVE";
    case FAT_NOT_ENABLED: return "FAT_NOT_ENABLED";
    case FAT_NO_FILESYSTEM: return "FAT_NO_FILESYSTEM";
    case FAT_MKFS_ABORTED: return "FAT_MKFS_ABORTED";
    case FAT_BUFFER_TOO_SMALL: return "FAT_BUFFER_TOO_SMALL";
    case FAT_INVALID_PARAMETER: return "FAT_INVALID_PARAMETER";
    default: return "FAT_UNKNOWN";
    }
}

// ---- the API -----------------------------------------------------------------

int f_mount(uint8_t drive, FATFS* fs)
{
    if (drive >= kDriveCount)
        return FAT_INVALID_DRIVE;
    std::lock_guard<std::recursive_mutex> lock(driveTableMutex());
    // The work area being replaced is marked unmounted so its open files fail validate; null
    // simply unregisters the drive.
    if (FatFs[drive])
        FatFs[drive]->fs_type = 0;
    if (fs) {
        fs->fs_type = 0;
        fs->drv = drive;
    }
    FatFs[drive] = fs;
    return FAT_OK;
}

int f_open(FIL* fp, const char* path, uint8_t mode)
{
    if (!fp || !path)
        return FAT_INVALID_OBJECT;
    fp->fs = nullptr;
    // Unknown mode bits are dropped; any bit other than FA_READ counts as writing for the
    // write-protect check.
    mode &= FA_READ | FA_WRITE | FA_CREATE_NEW | FA_CREATE_ALWAYS | FA_OPEN_ALWAYS;
    DIR dj;
    int res = find_volume(&path, &dj.fs, (mode & ~FA_READ) != 0);
    if (res)
        return res;
    res = follow_path(&dj, path);
    uint8_t* dir = dj.dir;
    // The start directory itself ("" or "/") and the dot entries cannot be opened as files.
    if (res == FAT_OK && (!dir || (dj.fn[11] & NS_DOT)))
        res = FAT_INVALID_NAME;

    if (mode & (FA_CREATE_NEW | FA_CREATE_ALWAYS | FA_OPEN_ALWAYS)) {
        // A missing name is registered in the directory where follow_path stopped; any other
        // failure is returned below. Either way FA_CREATE_ALWAYS is set so the new entry is filled
        // in like an emptied one.
        if (res != FAT_OK) {
            if (res == FAT_NO_FILE) {
                if (dj.fn[11] & NS_DOT)
                    return FAT_INVALID_NAME;
                res = dir_register(&dj);
            }
            mode |= FA_CREATE_ALWAYS;
            dir = dj.dir;
        } else if (dir[DIR_Attr] & (AM_RDO | AM_DIR)) {
            res = FAT_DENIED;
        } else if (mode & FA_CREATE_NEW) {
            res = FAT_EXISTS;
        }
        // Emptying: size and first cluster are cleared in the entry first, then the chain is
        // freed, and last_clust is set just before the freed start so the next allocation tends to
        // reuse it.
        if (res == FAT_OK && (mode & FA_CREATE_ALWAYS)) {
            FATFS* fs = dj.fs;
            const uint32_t tm = get_fattime();
            st32(dir + DIR_CrtTime, tm);
            dir[DIR_Attr] = 0;
            st32(dir + DIR_FileSize, 0);
            const uint32_t cl = ld_clust(fs, dir);
            st_clust(dir, 0);
            fs->wflag = 1;
            if (cl != 0) {
                // remove_chain moves the window over FAT sectors, writing out the edited entry;
                // the directory sector is loaded again so dir points at the entry once more.
                const uint32_t dw = fs->winsect;
                res = remove_chain(fs, cl);
                if (res == FAT_OK) {
                    fs->last_clust = cl - 1;
                    res = move_window(fs, dw);
                }
            }
        }
    } else if (res == FAT_OK) {
        // A directory cannot be opened as a file and reports FAT_NO_FILE.
        if (dir[DIR_Attr] & AM_DIR)
            res = FAT_NO_FILE;
        else if ((mode & FA_WRITE) && (dir[DIR_Attr] & AM_RDO))
            res = FAT_DENIED;
    }
    if (res)
        return res;

    // A new or emptied file is marked as written so f_sync stores its entry even if no data
    // follows.
    if (mode & FA_CREATE_ALWAYS)
        mode |= FA_WRITTEN;
    FATFS* fs = dj.fs;
    // The entry's sector and its place in the window are kept; f_sync reloads that sector before
    // using dir_ptr.
    fp->dir_sect = fs->winsect;
    fp->dir_ptr = dir;
    fp->flag = mode;
    fp->sclust = ld_clust(fs, dir);
    fp->fsize = ld32(dir + DIR_FileSize);
    fp->fptr = 0;
    fp->dsect = 0;
    fp->clust = 0;
    fp->fs = fs;
    fp->id = fs->id;
    return FAT_OK;
}

int f_read(FIL* fp, void* buff, uint32_t btr, uint32_t* br)
{
    uint8_t* rbuff = static_cast<uint8_t*>(buff);
    *br = 0;
    if (int res = validate(fp->fs, fp->id))
        return res;
    if (fp->flag & FA_ERROR)
        return FAT_INTERNAL_ERROR;
    if (!(fp->flag & FA_READ))
        return FAT_DENIED;
    FATFS* fs = fp->fs;
    // Reads stop at the file size; a position at or past the end gives 0 bytes and FAT_OK.
    const uint32_t remain = fp->fsize > fp->fptr ? fp->fsize - fp->fptr : 0;
    if (btr > remain)
        btr = remain;

    while (btr) {
        uint32_t rcnt;
        if (fp->fptr % kSectorSize == 0) {
            // csect is the sector within the current cluster. Example with csize 4: position 2560
            // is sector 5 of the file and sector 1 of its second cluster.
            const uint32_t csect = (fp->fptr / kSectorSize) & (fs->csize - 1);
            if (csect == 0) {
                // At a cluster boundary the next cluster is the first one at position 0, otherwise
                // the current one's successor. 0 or 1 here means a damaged chain; an end mark
                // passes and is caught when clust2sect returns 0.
                const uint32_t clst = fp->fptr == 0 ? fp->sclust : get_fat(fs, fp->clust);
                if (clst < 2)
                    return abortFile(fp, FAT_INTERNAL_ERROR);
                if (clst == kDiskError)
                    return abortFile(fp, FAT_DISK_ERROR);
                fp->clust = clst;
            }
            uint32_t sect = clust2sect(fs, fp->clust);
            if (!sect)
                return abortFile(fp, FAT_INTERNAL_ERROR);
            sect += csect;
            // Whole sectors go straight into the caller's buffer, at most to the end of the
            // current cluster; only a partial sector passes through fp->buf.
            uint32_t cc = btr / kSectorSize;
            if (cc) {
                if (csect + cc > fs->csize)
                    cc = fs->csize - csect;
                if (disk_read(fs->drv, rbuff, sect, cc) != 0)
                    return abortFile(fp, FAT_DISK_ERROR);
                // The file buffer may hold newer data of one of those sectors.
                if ((fp->flag & FA_DIRTY) && fp->dsect - sect < cc)
                    std::memcpy(rbuff + (fp->dsect - sect) * kSectorSize, fp->buf, kSectorSize);
                rcnt = cc * kSectorSize;
                rbuff += rcnt;
                fp->fptr += rcnt;
                *br += rcnt;
                btr -= rcnt;
                continue;
            }
            // The file buffer's unsaved changes are written back before it is loaded with another
            // sector.
            if (fp->dsect != sect) {
                if (fp->flag & FA_DIRTY) {
                    if (disk_write(fs->drv, fp->buf, fp->dsect, 1) != 0)
                        return abortFile(fp, FAT_DISK_ERROR);
                    fp->flag &= uint8_t(~FA_DIRTY);
                }
                if (disk_read(fs->drv, fp->buf, sect, 1) != 0)
                    return abortFile(fp, FAT_DISK_ERROR);
            }
            fp->dsect = sect;
        }
        rcnt = kSectorSize - fp->fptr % kSectorSize;
        if (rcnt > btr)
            rcnt = btr;
        std::memcpy(rbuff, fp->buf + fp->fptr % kSectorSize, rcnt);
        rbuff += rcnt;
        fp->fptr += rcnt;
        *br += rcnt;
        btr -= rcnt;
    }
    return FAT_OK;
}

int f_write(FIL* fp, const void* buff, uint32_t btw, uint32_t* bw)
{
    const uint8_t* wbuff = static_cast<const uint8_t*>(buff);
    *bw = 0;
    if (int res = validate(fp->fs, fp->id))
        return res;
    if (fp->flag & FA_ERROR)
        return FAT_INTERNAL_ERROR;
    if (!(fp->flag & FA_WRITE))
        return FAT_DENIED;
    FATFS* fs = fp->fs;
    // The size field holds 32 bits: a write that would pass it writes nothing.
    if (uint64_t(fp->fptr) + btw > 0xFFFFFFFFull)
        btw = 0;

    while (btw) {
        uint32_t wcnt;
        if (fp->fptr % kSectorSize == 0) {
            // Same cluster arithmetic as f_read: a new cluster is needed only when the position
            // starts a cluster.
            const uint32_t csect = (fp->fptr / kSectorSize) & (fs->csize - 1);
            if (csect == 0) {
                uint32_t clst;
                // The first write to an empty file allocates its first cluster, and each later
                // boundary calls create_chain, which returns an existing successor unchanged, so
                // overwriting reuses the clusters already allocated.
                if (fp->fptr == 0) {
                    clst = fp->sclust;
                    if (clst == 0) {
                        clst = create_chain(fs, 0);
                        // sclust stays 0 unless a real cluster was obtained, so a failed
                        // allocation leaves the file without clusters.
                        fp->sclust = (clst >= 2 && clst != kDiskError) ? clst : 0;
                    }
                } else {
                    clst = create_chain(fs, fp->clust);
                }
                // A full volume ends the write early with FAT_OK; *bw shows how much was written.
                if (clst == 0)
                    break;  // the volume is full
                if (clst == 1)
                    return abortFile(fp, FAT_INTERNAL_ERROR);
                if (clst == kDiskError)
                    return abortFile(fp, FAT_DISK_ERROR);
                fp->clust = clst;
            }
            // At every sector boundary the dirty buffer is written back, since the position is
            // about to move to another sector.
            if (fp->flag & FA_DIRTY) {
                if (disk_write(fs->drv, fp->buf, fp->dsect, 1) != 0)
                    return abortFile(fp, FAT_DISK_ERROR);
                fp->flag &= uint8_t(~FA_DIRTY);
            }
            uint32_t sect = clust2sect(fs, fp->clust);
            if (!sect)
                return abortFile(fp, FAT_INTERNAL_ERROR);
            sect += csect;
            uint32_t cc = btw / kSectorSize;
            if (cc) {
                if (csect + cc > fs->csize)
                    cc = fs->csize - csect;
                if (disk_write(fs->drv, wbuff, sect, cc) != 0)
                    return abortFile(fp, FAT_DISK_ERROR);
                // A direct write that covered the buffered sector refreshes fp->buf from the new
                // data. Example: 4 sectors from sector 100 with dsect 102 copy the third sector
                // written.
                if (fp->dsect - sect < cc) {
                    std::memcpy(fp->buf, wbuff + (fp->dsect - sect) * kSectorSize, kSectorSize);
                    fp->flag &= uint8_t(~FA_DIRTY);
                }
                wcnt = cc * kSectorSize;
                wbuff += wcnt;
                fp->fptr += wcnt;
                *bw += wcnt;
                btw -= wcnt;
                continue;
            }
            if (fp->dsect != sect) {
                // A partial sector that holds file data is read first so its other bytes survive;
                // at or past the end of file the old disk contents are not needed.
                if (fp->fptr < fp->fsize && disk_read(fs->drv, fp->buf, sect, 1) != 0)
                    return abortFile(fp, FAT_DISK_ERROR);
                fp->dsect = sect;
            }
        }
        wcnt = kSectorSize - fp->fptr % kSectorSize;
        if (wcnt > btw)
            wcnt = btw;
        std::memcpy(fp->buf + fp->fptr % kSectorSize, wbuff, wcnt);
        fp->flag |= FA_DIRTY;
        wbuff += wcnt;
        fp->fptr += wcnt;
        *bw += wcnt;
        btw -= wcnt;
    }
    // The size grows only to the position reached; the directory entry is updated at the next
    // f_sync or f_close.
    if (fp->fptr > fp->fsize)
        fp->fsize = fp->fptr;
    fp->flag |= FA_WRITTEN;
    return FAT_OK;
}

int f_sync(FIL* fp)
{
    if (int res = validate(fp->fs, fp->id))
        return res;
    // Without a pending entry update the volume is still flushed: window, FSInfo and disk.
    if (!(fp->flag & FA_WRITTEN))
        return sync_fs(fp->fs);
    FATFS* fs = fp->fs;
    if (fp->flag & FA_DIRTY) {
        if (disk_write(fs->drv, fp->buf, fp->dsect, 1) != 0)
            return FAT_DISK_ERROR;
        fp->flag &= uint8_t(~FA_DIRTY);
    }
    if (int res = move_window(fs, fp->dir_sect))
        return res;
    uint8_t* dir = fp->dir_ptr;
    // Size, first cluster, archive bit and write time are stored in the entry, which is then
    // written by sync_fs.
    dir[DIR_Attr] |= AM_ARC;
    st32(dir + DIR_FileSize, fp->fsize);
    st_clust(dir, fp->sclust);
    const uint32_t tm = get_fattime();
    st16(dir + DIR_WrtTime, uint16_t(tm));
    st16(dir + DIR_WrtDate, uint16_t(tm >> 16));
    st16(dir + 18, 0);  // last access date
    fp->flag &= uint8_t(~FA_WRITTEN);
    fs->wflag = 1;
    return sync_fs(fs);
}

int f_close(FIL* fp)
{
    const int res = f_sync(fp);
    // On failure fp stays bound, so f_close or f_sync can be tried again.
    if (res == FAT_OK)
        fp->fs = nullptr;
    return res;
}

int f_lseek(FIL* fp, uint32_t ofs)
{
    if (int res = validate(fp->fs, fp->id))
        return res;
    if (fp->flag & FA_ERROR)
        return FAT_INTERNAL_ERROR;
    FATFS* fs = fp->fs;
    // A file without FA_WRITE cannot seek past its end; with FA_WRITE a seek past the end
    // allocates clusters and raises the size.
    if (ofs > fp->fsize && !(fp->flag & FA_WRITE))
        ofs = fp->fsize;

    const uint32_t ifptr = fp->fptr;
    fp->fptr = 0;
    uint32_t nsect = 0;
    if (ofs > 0) {
        const uint32_t bcs = uint32_t(fs->csize) * kSectorSize;
        uint32_t clst;
        // Example with 2048-byte clusters, moving from 3000 to 5000: 4999/2048 = 2 is not below
        // 2999/2048 = 1, so the walk resumes at position 2048 in the current cluster instead of at
        // the start of the chain.
        if (ifptr > 0 && (ofs - 1) / bcs >= (ifptr - 1) / bcs) {
            // Forward within or past the current cluster: go on from there.
            fp->fptr = (ifptr - 1) & ~(bcs - 1);
            ofs -= fp->fptr;
            clst = fp->clust;
        } else {
            clst = fp->sclust;
            if (clst == 0 && !(fp->flag & FA_WRITE))
                return abortFile(fp, FAT_INTERNAL_ERROR);  // a size without clusters
            if (clst == 0) {
                clst = create_chain(fs, 0);
                if (clst == 1)
                    return abortFile(fp, FAT_INTERNAL_ERROR);
                if (clst == kDiskError)
                    return abortFile(fp, FAT_DISK_ERROR);
                fp->sclust = clst;
            }
            fp->clust = clst;
        }
        if (clst != 0) {
            // ofs > bcs rather than >=: a position exactly at a cluster's end stays in that
            // cluster, and the next read or write moves on at the boundary.
            while (ofs > bcs) {
                if (fp->flag & FA_WRITE) {
                    clst = create_chain(fs, clst);
                    if (clst == 0) {
                        ofs = bcs;  // the volume is full: stop at the last cluster
                        break;
                    }
                } else {
                    clst = get_fat(fs, clst);
                }
                if (clst == kDiskError)
                    return abortFile(fp, FAT_DISK_ERROR);
                if (clst <= 1 || clst >= fs->n_fatent)
                    return abortFile(fp, FAT_INTERNAL_ERROR);
                fp->clust = clst;
                fp->fptr += bcs;
                ofs -= bcs;
            }
            fp->fptr += ofs;
            // Only a position inside a sector needs that sector in the buffer; at a sector
            // boundary f_read and f_write load it themselves.
            if (ofs % kSectorSize) {
                nsect = clust2sect(fs, clst);
                if (!nsect)
                    return abortFile(fp, FAT_INTERNAL_ERROR);
                nsect += ofs / kSectorSize;
            }
        }
    }
    if (fp->fptr % kSectorSize && nsect != fp->dsect) {
        if (fp->flag & FA_DIRTY) {
            if (disk_write(fs->drv, fp->buf, fp->dsect, 1) != 0)
                return abortFile(fp, FAT_DISK_ERROR);
            fp->flag &= uint8_t(~FA_DIRTY);
        }
        if (disk_read(fs->drv, fp->buf, nsect, 1) != 0)
            return abortFile(fp, FAT_DISK_ERROR);
        fp->dsect = nsect;
    }
    // The new size reaches the directory entry at the next sync.
    if (fp->fptr > fp->fsize) {
        fp->fsize = fp->fptr;
        fp->flag |= FA_WRITTEN;
    }
    return FAT_OK;
}

int f_truncate(FIL* fp)
{
    if (int res = validate(fp->fs, fp->id))
        return res;
    if (fp->flag & FA_ERROR)
        return FAT_INTERNAL_ERROR;
    if (!(fp->flag & FA_WRITE))
        return FAT_DENIED;
    // Cuts the file at the current position; at or past the end there is nothing to do.
    if (fp->fsize <= fp->fptr)
        return FAT_OK;
    FATFS* fs = fp->fs;
    fp->fsize = fp->fptr;
    fp->flag |= FA_WRITTEN;
    int res;
    // At position 0 the whole chain is freed; otherwise the current cluster becomes the end and
    // everything after it is freed. Example with 2048-byte clusters at position 2048: the first
    // cluster is kept, since f_lseek leaves clust there at a cluster's end.
    if (fp->fptr == 0) {
        res = fp->sclust ? remove_chain(fs, fp->sclust) : FAT_OK;
        fp->sclust = 0;
    } else {
        const uint32_t ncl = get_fat(fs, fp->clust);
        res = FAT_OK;
        if (ncl == kDiskError)
            res = FAT_DISK_ERROR;
        else if (ncl == 1)
            res = FAT_INTERNAL_ERROR;
        else if (ncl >= 2 && ncl < fs->n_fatent) {
            res = put_fat(fs, fp->clust, kEndOfChain);
            if (res == FAT_OK)
                res = remove_chain(fs, ncl);
        }
    }
    // A failed truncation sets FA_ERROR, so later reads, writes, seeks and truncations refuse to
    // run.
    if (res)
        fp->flag |= FA_ERROR;
    return res;
}

int f_opendir(DIR* dj, const char* path)
{
    if (!dj || !path)
        return FAT_INVALID_OBJECT;
    FATFS* fs;
    int res = find_volume(&path, &fs, false);
    if (res) {
        dj->fs = nullptr;
        return res;
    }
    dj->fs = fs;
    res = follow_path(dj, path);
    if (res == FAT_OK) {
        // A path ending on an entry descends into it; a path naming the start directory keeps the
        // sclust follow_path left.
        if (dj->dir) {
            if (dj->dir[DIR_Attr] & AM_DIR)
                dj->sclust = ld_clust(fs, dj->dir);
            else
                res = FAT_NO_PATH;
        }
        if (res == FAT_OK) {
            dj->id = fs->id;
            res = dir_sdi(dj, 0);
        }
    }
    // A missing last segment counts as a missing path, like any missing directory.
    if (res == FAT_NO_FILE)
        res = FAT_NO_PATH;
    if (res)
        dj->fs = nullptr;
    return res;
}

int f_readdir(DIR* dj, FILINFO* fno)
{
    if (int res = validate(dj->fs, dj->id))
        return res;
    // A null fno rewinds the listing to its first entry.
    if (!fno)
        return dir_sdi(dj, 0);
    int res = dir_read(dj);
    // The end of a listing is FAT_OK with an empty name, which get_fileinfo writes when sect is 0.
    if (res == FAT_NO_FILE)
        res = FAT_OK;
    if (res)
        return res;
    get_fileinfo(dj, fno);
    // Moves past the entry returned, so the next call reads the one after it.
    if (dj->sect) {
        res = dir_next(dj, false);
        if (res == FAT_NO_FILE) {
            dj->sect = 0;
            res = FAT_OK;
        }
    }
    return res;
}

int f_stat(const char* path, FILINFO* fno)
{
    DIR dj;
    int res = find_volume(&path, &dj.fs, false);
    if (res)
        return res;
    res = follow_path(&dj, path);
    if (res)
        return res;
    // The start directory itself has no entry to describe.
    if (!dj.dir)
        return FAT_INVALID_NAME;
    if (fno)
        get_fileinfo(&dj, fno);
    return FAT_OK;
}

int f_getfree(const char* path, uint32_t* nclst, FATFS** fatfs)
{
    FATFS* fs;
    int res = find_volume(&path, &fs, false);
    // *fatfs is set even on failure; it is null only when the drive has no work area.
    if (fatfs)
        *fatfs = fs;
    if (res)
        return res;
    // A known free count is returned without scanning; otherwise each FAT entry is read once and
    // the count cached, and on FAT32 marked for FSInfo at the next sync_fs.
    if (fs->free_clust <= fs->n_fatent - 2) {
        *nclst = fs->free_clust;
        return FAT_OK;
    }
    uint32_t n = 0;
    for (uint32_t clst = 2; clst < fs->n_fatent; ++clst) {
        const uint32_t stat = get_fat(fs, clst);
        if (stat == kDiskError)
            return FAT_DISK_ERROR;
        if (stat == 1)
            return FAT_INTERNAL_ERROR;
        if (stat == 0)
            ++n;
    }
    fs->free_clust = n;
    if (fs->fs_type == FS_FAT32)
        fs->fsi_flag = 1;
    *nclst = n;
    return FAT_OK;
}

int f_unlink(const char* path)
{
    DIR dj;
    int res = find_volume(&path, &dj.fs, true);
    if (res)
        return res;
    FATFS* fs = dj.fs;
    res = follow_path(&dj, path);
    if (res == FAT_OK && (dj.fn[11] & NS_DOT))
        res = FAT_INVALID_NAME;
    if (res)
        return res;
    if (!dj.dir)
        return FAT_INVALID_NAME;
    uint8_t* dir = dj.dir;
    if (dir[DIR_Attr] & AM_RDO)
        return FAT_DENIED;
    const uint32_t dclst = ld_clust(fs, dir);
    if (dir[DIR_Attr] & AM_DIR) {
        // The current directory and the root cannot be removed.
        if (dclst == fs->cdir || isRootCluster(fs, dclst))
            return FAT_DENIED;
        // Only an empty directory (nothing but its dot entries) goes.
        DIR sdj;
        sdj.fs = fs;
        sdj.sclust = dclst;
        res = dir_sdi(&sdj, 0);
        while (res == FAT_OK) {
            res = dir_read(&sdj);
            if (res)
                break;
            // Any entry whose name does not start with '.' means the directory is not empty.
            if (sdj.dir[0] != '.')
                return FAT_DENIED;
            res = dir_next(&sdj, false);
        }
        if (res != FAT_NO_FILE)
            return res;
    }
    // The entry is marked deleted before its clusters are freed; a failure in between leaves lost
    // clusters, not an entry pointing at free ones.
    if ((res = dir_remove(&dj)))
        return res;
    // A first cluster of 0 is an empty file with nothing to free.
    if (dclst != 0) {
        res = remove_chain(fs, dclst);
        if (res)
            return res;
    }
    return sync_fs(fs);
}

int f_mkdir(const char* path)
{
    DIR dj;
    int res = find_volume(&path, &dj.fs, true);
    if (res)
        return res;
    FATFS* fs = dj.fs;
    res = follow_path(&dj, path);
    if (res == FAT_OK)
        return dj.dir ? FAT_EXISTS : FAT_INVALID_NAME;
    if (res != FAT_NO_FILE)
        return res;
    if (dj.fn[11] & NS_DOT)
        return FAT_INVALID_NAME;

    // The cluster is allocated and the window flushed first, because the window then serves as a
    // scratch sector for the new directory's contents.
    const uint32_t dcl = create_chain(fs, 0);
    if (dcl == 0)
        return FAT_DENIED;
    if (dcl == 1)
        return FAT_INTERNAL_ERROR;
    if (dcl == kDiskError)
        return FAT_DISK_ERROR;
    if ((res = sync_window(fs)))
        return res;

    const uint32_t tm = get_fattime();
    // '..' of a directory directly in the root holds 0, even on FAT32 where the root has a real
    // cluster.
    uint32_t pcl = dj.sclust;
    if (fs->fs_type == FS_FAT32 && pcl == fs->dirbase)
        pcl = 0;
    const uint32_t dsc = clust2sect(fs, dcl);
    uint8_t* w = fs->win;
    std::memset(w, 0, kSectorSize);
    std::memset(w, ' ', 11);
    w[0] = '.';
    w[DIR_Attr] = AM_DIR;
    st16(w + DIR_WrtTime, uint16_t(tm));
    st16(w + DIR_WrtDate, uint16_t(tm >> 16));
    st_clust(w, dcl);
    std::memcpy(w + 32, w, 32);
    w[33] = '.';
    st_clust(w + 32, pcl);
    // The first sector carries '.' and '..'; the 64 bytes are cleared after it, so the cluster's
    // other sectors are written all zero, that is, empty.
    for (uint8_t n = 0; n < fs->csize; ++n) {
        fs->winsect = dsc + n;
        fs->wflag = 1;
        if ((res = sync_window(fs))) {
            // The allocated cluster is freed again; the first error is the one returned.
            remove_chain(fs, dcl);
            return res;
        }
        std::memset(w, 0, 64);
    }
    // The entry is registered last, so an earlier failure leaves no entry for a half-built
    // directory.
    res = dir_register(&dj);
    if (res) {
        remove_chain(fs, dcl);
        return res;
    }
    uint8_t* dir = dj.dir;
    dir[DIR_Attr] = AM_DIR;
    st16(dir + DIR_WrtTime, uint16_t(tm));
    st16(dir + DIR_WrtDate, uint16_t(tm >> 16));
    st_clust(dir, dcl);
    fs->wflag = 1;
    return sync_fs(fs);
}

namespace {
// Whether the directory `cl` lies in the subtree of the directory `dcl`
// (is it, or lies below it), found by walking up the ".." entries to the
// root. The walk ends after as many steps as the volume has clusters, so a
// damaged tree whose ".." entries loop cannot hold it.
int is_in_subtree(FATFS* fs, uint32_t dcl, uint32_t cl, bool* inside)
{
    *inside = false;
    // Example, moving /A into /A/B/C: starting at C's cluster, the walk passes B and reaches A,
    // which equals dcl, so the move is refused.
    for (uint32_t steps = 0; !isRootCluster(fs, cl); ++steps) {
        if (cl == dcl) {
            *inside = true;
            return FAT_OK;
        }
        if (steps >= fs->n_fatent)
            return FAT_INTERNAL_ERROR;
        DIR dj;
        dj.fs = fs;
        dj.sclust = cl;
        // Entry 1 of every directory is its '..'; anything else there means the tree is damaged.
        if (int res = dir_sdi(&dj, 1))
            return res;
        if (int res = move_window(fs, dj.sect))
            return res;
        if (dj.dir[0] != '.' || dj.dir[1] != '.')
            return FAT_INTERNAL_ERROR;
        cl = ld_clust(fs, dj.dir);
    }
    return FAT_OK;
}

// Finds the entry of `path` for changing it in place.
int find_entry_for_change(const char** path, DIR* dj)
{
    int res = find_volume(path, &dj->fs, true);
    if (res)
        return res;
    res = follow_path(dj, *path);
    // '.', '..' and the start directory are refused because they have no entry of their own to
    // change.
    if (res == FAT_OK && (dj->fn[11] & NS_DOT))
        res = FAT_INVALID_NAME;
    if (res == FAT_OK && !dj->dir)
        res = FAT_INVALID_NAME;
    return res;
}
} // namespace

int f_chmod(const char* path, uint8_t value, uint8_t mask)
{
    DIR dj;
    if (int res = find_entry_for_change(&path, &dj))
        return res;
    // Only read-only, hidden, system and archive can change; the directory and volume bits are
    // kept. Example: value AM_RDO with mask AM_RDO sets read-only and leaves the rest.
    mask &= AM_RDO | AM_HID | AM_SYS | AM_ARC;
    dj.dir[DIR_Attr] = uint8_t((value & mask) | (dj.dir[DIR_Attr] & ~mask));
    dj.fs->wflag = 1;
    return sync_fs(dj.fs);
}

int f_utime(const char* path, const FILINFO* fno)
{
    DIR dj;
    if (int res = find_entry_for_change(&path, &dj))
        return res;
    // Only the write time and date are taken from fno.
    st16(dj.dir + DIR_WrtTime, fno->ftime);
    st16(dj.dir + DIR_WrtDate, fno->fdate);
    dj.fs->wflag = 1;
    return sync_fs(dj.fs);
}

int f_rename(const char* path_old, const char* path_new)
{
    DIR djo;
    if (int res = find_entry_for_change(&path_old, &djo))
        return res;
    FATFS* fs = djo.fs;
    uint8_t entry[21];
    // Bytes 11 to 31 of the entry (attribute, reserved byte, times, first cluster, size) are saved
    // before the window can move.
    std::memcpy(entry, djo.dir + 11, sizeof entry);
    const uint32_t dcl = ld_clust(fs, djo.dir);

    // The new path is taken on the old path's volume; a drive prefix in it is
    // an invalid name (':' is not a name character).
    DIR djn;
    djn.fs = fs;
    // A relative new path starts at the volume's current directory, as any path does.
    int res = follow_path(&djn, path_new);
    if (res == FAT_OK)
        return djn.dir ? FAT_EXISTS : FAT_INVALID_NAME;
    if (res != FAT_NO_FILE)
        return res;
    if (djn.fn[11] & NS_DOT)
        return FAT_INVALID_NAME;
    // Only a directory moving to another parent needs the cycle check and a new '..'; a file, or a
    // directory renamed in place, skips both.
    const bool newParent = (entry[0] & AM_DIR) && djo.sclust != djn.sclust;
    if (newParent) {
        if (!clust2sect(fs, dcl))
            return FAT_INTERNAL_ERROR;
        // Inside its own subtree the directory would hang from itself, cut
        // off from the root together with everything below it.
        bool inside = false;
        if ((res = is_in_subtree(fs, dcl, djn.sclust, &inside)))
            return res;
        if (inside)
            return FAT_DENIED;
    }
    if ((res = dir_register(&djn)))
        return res;
    uint8_t* dir = djn.dir;
    // entry+2 is byte 13 onward of the old entry: times, first cluster and size are copied whole,
    // so the data stays with the name.
    std::memcpy(dir + 13, entry + 2, 19);
    dir[DIR_Attr] = uint8_t(entry[0] | AM_ARC);
    dir[DIR_NTres] = entry[1];
    fs->wflag = 1;
    if (newParent) {
        // A directory under a new parent: point its ".." there.
        if ((res = move_window(fs, clust2sect(fs, dcl))))
            return res;
        uint8_t* dotdot = fs->win + 32;
        if (dotdot[0] == '.' && dotdot[1] == '.') {
            uint32_t pcl = djn.sclust;
            if (fs->fs_type == FS_FAT32 && pcl == fs->dirbase)
                pcl = 0;
            st_clust(dotdot, pcl);
            fs->wflag = 1;
        }
    }
    // The old entry is removed only after the new one is in place; dir_remove locates it again
    // through dir_sdi because the window has moved meanwhile.
    if ((res = dir_remove(&djo)))
        return res;
    return sync_fs(fs);
}

int f_chdrive(uint8_t drive)
{
    if (drive >= kDriveCount)
        return FAT_INVALID_DRIVE;
    std::lock_guard<std::recursive_mutex> lock(driveTableMutex());
    // Only selects the drive for paths without a prefix; whether a volume is registered there is
    // checked at the next access.
    CurrVol = drive;
    return FAT_OK;
}

int f_chdir(const char* path)
{
    DIR dj;
    int res = find_volume(&path, &dj.fs, false);
    if (res)
        return res;
    res = follow_path(&dj, path);
    if (res == FAT_OK) {
        // A path naming the start directory keeps it, and a '..' to the root stores 0, which each
        // root test accepts.
        if (!dj.dir)
            dj.fs->cdir = dj.sclust;
        else if (dj.dir[DIR_Attr] & AM_DIR)
            dj.fs->cdir = ld_clust(dj.fs, dj.dir);
        else
            res = FAT_NO_PATH;
    }
    if (res == FAT_NO_FILE)
        res = FAT_NO_PATH;
    return res;
}

int f_getcwd(char* buff, uint32_t len)
{
    if (!buff || len == 0)
        return FAT_BUFFER_TOO_SMALL;
    *buff = 0;
    const char* path = "";
    FATFS* fs;
    uint8_t vol;
    {
        std::lock_guard<std::recursive_mutex> lock(driveTableMutex());
        // The drive digit comes from CurrVol, and find_volume with an empty path mounts that same
        // drive.
        vol = CurrVol;
    }
    int res = find_volume(&path, &fs, false);
    if (res)
        return res;

    // Walk up through the ".." entries, naming each directory by the entry in
    // its parent that points at it. Every step adds at least two characters,
    // so a damaged tree whose ".." entries loop ends at the buffer's length.
    std::string tail;
    uint32_t ccl = fs->cdir;
    while (!isRootCluster(fs, ccl)) {
        // The tail, the drive prefix and the terminator must still fit in len before another level
        // is added.
        if (tail.size() + 3 >= len)
            return FAT_BUFFER_TOO_SMALL;
        DIR dj;
        dj.fs = fs;
        dj.sclust = ccl;
        if ((res = dir_sdi(&dj, 1)) || (res = move_window(fs, dj.sect)))
            return res;
        // The parent is found through '..', then searched for the directory entry whose first
        // cluster is ccl; that entry gives the name.
        const uint32_t parent = ld_clust(fs, dj.dir);
        dj.sclust = parent;
        if ((res = dir_sdi(&dj, 0)))
            return res;
        // A parent with no entry for the child means a damaged tree and is reported as an internal
        // error.
        for (;;) {
            res = dir_read(&dj);
            if (res)
                return res == FAT_NO_FILE ? FAT_INTERNAL_ERROR : res;
            if (dj.dir[0] != '.' && (dj.dir[DIR_Attr] & AM_DIR) && ld_clust(fs, dj.dir) == ccl)
                break;
            if ((res = dir_next(&dj, false)))
                return res == FAT_NO_FILE ? FAT_INTERNAL_ERROR : res;
        }
        FILINFO fno;
        get_fileinfo(&dj, &fno);
        tail = "/" + std::string(fno.fname) + tail;
        ccl = parent;
    }
    if (tail.empty())
        tail = "/";
    const std::string cwd = std::string(1, char('0' + vol)) + ":" + tail;
    if (cwd.size() + 1 > len)
        return FAT_BUFFER_TOO_SMALL;
    std::memcpy(buff, cwd.c_str(), cwd.size() + 1);
    return FAT_OK;
}

// ---- formatting --------------------------------------------------------------

namespace {

// Cluster size in bytes by the volume size in units of 2000 sectors.
uint32_t autoClusterSize(uint32_t volumeSectors)
{
    struct Step { uint32_t units; uint32_t bytes; };
    static const Step steps[] = {
        {1024, 32768}, {512, 16384}, {256, 8192}, {128, 4096}, {64, 2048},
        {32, 16384},   {16, 8192},   {8, 4096},   {4, 2048},   {2, 1024},
    };
    // The first row whose threshold the volume reaches wins. Example: 300000 sectors are 150
    // units; the first row reached is 128, so clusters are 4096 bytes.
    const uint32_t units = volumeSectors / 2000;
    for (const Step& s : steps)
        if (units >= s.units)
            return s.bytes;
    return 512;
}

int writeSector(uint8_t drive, const uint8_t* data, uint32_t sector)
{
    return disk_write(drive, data, sector, 1) == 0 ? FAT_OK : FAT_DISK_ERROR;
}

} // namespace

int f_mkfs(uint8_t drive, uint8_t rule, uint32_t clusterSize)
{
    if (drive >= kDriveCount)
        return FAT_INVALID_DRIVE;
    if (rule > 1 || (clusterSize != 0 && !isPowerOfTwo(clusterSize)))
        return FAT_INVALID_PARAMETER;
    FATFS* fs;
    {
        std::lock_guard<std::recursive_mutex> lock(driveTableMutex());
        fs = FatFs[drive];
    }
    if (!fs)
        return FAT_NOT_ENABLED;
    // Clearing fs_type unmounts the work area: open files on this drive fail validate, and the
    // next access mounts the new layout.
    fs->fs_type = 0;
    const uint8_t stat = disk_initialize(drive);
    if (stat & STA_NOINIT)
        return FAT_NOT_READY;
    if (stat & STA_PROTECT)
        return FAT_WRITE_PROTECTED;

    uint32_t total = 0;
    // Fewer than 128 sectors are refused as a disk error.
    if (disk_ioctl(drive, GET_SECTOR_COUNT, &total) != 0 || total < 128)
        return FAT_DISK_ERROR;

    // Rule 0 leaves 63 sectors in front of the volume for a partition table; rule 1 starts the
    // volume at sector 0.
    const uint32_t b_vol = rule == 0 ? 63 : 0;
    const uint32_t n_vol = total - b_vol;
    if (clusterSize == 0)
        clusterSize = autoClusterSize(n_vol);
    // Cluster size in sectors, clamped to 1..128 because it is stored in one byte. Example: 4096
    // bytes gives 8.
    uint32_t au = clusterSize / kSectorSize;
    if (au == 0)
        au = 1;
    if (au > 128)
        au = 128;

    // The format is chosen from an estimate that counts every volume sector as data; the FAT size
    // follows from it.
    uint32_t n_clst = n_vol / au;
    uint8_t fmt = FS_FAT12;
    if (n_clst > kMaxFat12Clusters)
        fmt = FS_FAT16;
    if (n_clst > kMaxFat16Clusters)
        fmt = FS_FAT32;

    uint64_t fatBytes;
    if (fmt == FS_FAT32)
        fatBytes = (uint64_t(n_clst) + 2) * 4;
    else if (fmt == FS_FAT16)
        fatBytes = (uint64_t(n_clst) + 2) * 2;
    else
        fatBytes = ((uint64_t(n_clst) + 2) * 3 + 1) / 2;
    // Example: FAT16 with 20000 clusters needs 20002 * 2 = 40004 bytes, rounded up to 79 sectors.
    uint32_t n_fat = uint32_t((fatBytes + kSectorSize - 1) / kSectorSize);
    uint32_t n_rsv = fmt == FS_FAT32 ? 32 : 1;
    const uint32_t n_dir = fmt == FS_FAT32 ? 0 : 512 * 32 / kSectorSize;
    const uint32_t b_fat = b_vol + n_rsv;
    const uint32_t b_dir = b_fat + n_fat;
    uint32_t b_data = b_dir + n_dir;

    // Align the data area to the erase block.
    uint32_t block = 1;
    if (disk_ioctl(drive, GET_BLOCK_SIZE, &block) != 0 || block < 1 || block > 32768 ||
        !isPowerOfTwo(block))
        block = 1;
    // Rounds b_data up to a multiple of block. Example: b_data 113 and block 8 give 120, and the 7
    // extra sectors go to the reserved area on FAT32 or to the FAT otherwise.
    const uint32_t aligned = uint32_t((uint64_t(b_data) + block - 1) & ~uint64_t(block - 1));
    const uint32_t pad = aligned - b_data;
    if (fmt == FS_FAT32)
        n_rsv += pad;
    else
        n_fat += pad;
    b_data = aligned;

    if (uint64_t(b_data) + au > uint64_t(b_vol) + n_vol)
        return FAT_MKFS_ABORTED;
    // The count is recomputed with the real layout; if it no longer fits the format chosen,
    // mounting would pick another format, so formatting stops.
    n_clst = (n_vol - n_rsv - n_fat - n_dir) / au;
    if ((fmt == FS_FAT16 && n_clst <= kMaxFat12Clusters) ||
        (fmt == FS_FAT32 && n_clst <= kMaxFat16Clusters))
        return FAT_MKFS_ABORTED;

    const uint8_t media = rule == 0 ? 0xF8 : 0xF0;
    uint8_t sector[kSectorSize];
    int res;

    if (rule == 0) {
        uint8_t partType;
        if (fmt == FS_FAT32)
            partType = 0x0C;
        else if (fmt == FS_FAT16)
            partType = n_vol < 0x10000 ? 0x04 : 0x06;
        else
            partType = 0x01;
        std::memset(sector, 0, sizeof sector);
        uint8_t* e = sector + MBR_Table;
        // Head, sector and cylinder values are fixed except the end cylinder, taken from the
        // volume's end at 63 sectors and 255 heads; start sector and length follow in 32-bit form.
        const uint32_t endCyl = (b_vol + n_vol) / (63 * 255);
        e[0] = 0x00;  // not bootable
        e[1] = 1;     // start head
        e[2] = 1;     // start sector
        e[3] = 0;     // start cylinder
        e[4] = partType;
        e[5] = 254;
        e[6] = uint8_t((endCyl >> 2) | 63);
        e[7] = uint8_t(endCyl);
        st32(e + 8, b_vol);
        st32(e + 12, n_vol);
        st16(sector + BS_Signature, 0xAA55);
        if ((res = writeSector(drive, sector, 0)))
            return res;
    }

    // Boot sector.
    std::memset(sector, 0, sizeof sector);
    sector[0] = 0xEB;
    sector[1] = 0xFE;
    sector[2] = 0x90;
    std::memcpy(sector + 3, "MSDOS5.0", 8);
    st16(sector + BPB_BytsPerSec, kSectorSize);
    sector[BPB_SecPerClus] = uint8_t(au);
    st16(sector + BPB_RsvdSecCnt, uint16_t(n_rsv));
    // One FAT only; mounting accepts one or two.
    sector[BPB_NumFATs] = 1;
    st16(sector + BPB_RootEntCnt, fmt == FS_FAT32 ? 0 : 512);
    // The 16-bit total is used only for FAT12/16 volumes below 65536 sectors.
    if (n_vol < 0x10000 && fmt != FS_FAT32)
        st16(sector + BPB_TotSec16, uint16_t(n_vol));
    else
        st32(sector + BPB_TotSec32, n_vol);
    sector[BPB_Media] = media;
    st16(sector + BPB_SecPerTrk, 63);
    st16(sector + BPB_NumHeads, 255);
    st32(sector + BPB_HiddSec, b_vol);
    const uint32_t serial = get_fattime();
    if (fmt == FS_FAT32) {
        st32(sector + BPB_FATSz32, n_fat);
        st32(sector + BPB_RootClus, 2);
        st16(sector + BPB_FSInfo, 1);
        st16(sector + BPB_BkBootSec, 6);
        sector[BS_DrvNum32] = 0x80;
        sector[BS_BootSig32] = 0x29;
        st32(sector + BS_VolID32, serial);
        std::memcpy(sector + BS_VolLab32, "NO NAME    FAT32   ", 19);
    } else {
        st16(sector + BPB_FATSz16, uint16_t(n_fat));
        sector[BS_DrvNum] = 0x80;
        sector[BS_BootSig] = 0x29;
        st32(sector + BS_VolID, serial);
        std::memcpy(sector + BS_VolLab, "NO NAME    FAT     ", 19);
    }
    st16(sector + BS_Signature, 0xAA55);
    if ((res = writeSector(drive, sector, b_vol)))
        return res;
    // FAT32 keeps a copy of the boot sector at sector 6, the place BPB_BkBootSec names.
    if (fmt == FS_FAT32 && (res = writeSector(drive, sector, b_vol + 6)))
        return res;

    // FAT: media byte and end marks first, zeros after.
    std::memset(sector, 0, sizeof sector);
    if (fmt == FS_FAT32) {
        // The first two entries are reserved and hold the media byte and end marks; on FAT32 entry
        // 2, the root's cluster, is an end mark as well.
        st32(sector + 0, 0x0FFFFF00u | media);
        st32(sector + 4, 0x0FFFFFFF);
        st32(sector + 8, 0x0FFFFFFF);  // the root directory's cluster
    } else if (fmt == FS_FAT16) {
        st32(sector, 0xFFFFFF00u | media);
    } else {
        st32(sector, 0x00FFFF00u | media);
    }
    const uint32_t fatStart = b_vol + n_rsv;
    for (uint32_t i = 0; i < n_fat; ++i) {
        if ((res = writeSector(drive, sector, fatStart + i)))
            return res;
        // After the first FAT sector the buffer is all zero, so the remaining FAT sectors and the
        // root area are written empty.
        if (i == 0)
            std::memset(sector, 0, sizeof sector);
    }
    // Root directory: the fixed area, or the first cluster on FAT32.
    const uint32_t rootSectors = fmt == FS_FAT32 ? au : n_dir;
    for (uint32_t i = 0; i < rootSectors; ++i)
        if ((res = writeSector(drive, sector, fatStart + n_fat + i)))
            return res;

    if (fmt == FS_FAT32) {
        std::memset(sector, 0, sizeof sector);
        st32(sector + FSI_LeadSig, 0x41615252);
        st32(sector + FSI_StrucSig, 0x61417272);
        // The root takes one cluster, so the free count is n_clst - 1; FSInfo goes to sector 1 and
        // its copy to sector 7, beside the boot sector and its copy.
        st32(sector + FSI_Free_Count, n_clst - 1);
        st32(sector + FSI_Nxt_Free, 2);
        st32(sector + FSI_TrailSig, 0xAA550000);
        if ((res = writeSector(drive, sector, b_vol + 1)) ||
            (res = writeSector(drive, sector, b_vol + 7)))
            return res;
    }
    if (disk_ioctl(drive, CTRL_SYNC, nullptr) != 0)
        return FAT_DISK_ERROR;
    return FAT_OK;
}

// ---- text ----------------------------------------------------------------------

char* f_gets(char* buff, int len, FIL* fp)
{
    int n = 0;
    // Reads one byte at a time until len-1 bytes, a newline (kept), the end of file or an error;
    // null when nothing was read.
    while (n < len - 1) {
        char c;
        uint32_t rc = 0;
        if (f_read(fp, &c, 1, &rc) != FAT_OK || rc != 1)
            break;
        buff[n++] = c;
        if (c == '\n')
            break;
    }
    if (len > 0)
        buff[n] = 0;
    return n ? buff : nullptr;
}

int f_putc(int c, FIL* fp)
{
    const char ch = char(c);
    uint32_t bw = 0;
    // A full volume also fails here, since f_write then returns FAT_OK with 0 bytes.
    if (f_write(fp, &ch, 1, &bw) != FAT_OK || bw != 1)
        return -1;
    return 1;
}

int f_puts(const char* str, FIL* fp)
{
    int n = 0;
    // The count written, or -1 at the first byte that fails; bytes written before it stay in the
    // file.
    for (; *str; ++str, ++n)
        if (f_putc(*str, fp) < 0)
            return -1;
    return n;
}

int f_printf(FIL* fp, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    int count = 0;
    bool failed = false;
    // After the first failed byte nothing more is written and the result is -1.
    auto put = [&](char c) {
        if (failed)
            return;
        if (f_putc(c, fp) < 0)
            failed = true;
        else
            ++count;
    };

    for (const char* p = format; *p && !failed;) {
        char c = *p++;
        if (c != '%') {
            put(c);
            continue;
        }
        // One flag, '0' or '-', then a decimal width and an optional 'l'. s, c, b, o, d, u and x
        // are taken in either case; any other character is printed as it is, so "%%" prints '%'.
        bool zeroPad = false, left = false, isLong = false;
        c = *p++;
        if (c == '0') {
            zeroPad = true;
            c = *p++;
        } else if (c == '-') {
            left = true;
            c = *p++;
        }
        unsigned width = 0;
        while (c >= '0' && c <= '9') {
            width = width * 10 + unsigned(c - '0');
            c = *p++;
        }
        if (c == 'l' || c == 'L') {
            isLong = true;
            c = *p++;
        }
        if (!c)
            break;  // the format ends inside a conversion
        const char type = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
        unsigned radix;
        switch (type) {
        case 'S': {
            const char* s = va_arg(ap, const char*);
            if (!s)
                s = "";
            const unsigned n = unsigned(std::strlen(s));
            if (!left)
                for (unsigned j = n; j < width; ++j)
                    put(' ');
            for (const char* q = s; *q; ++q)
                put(*q);
            if (left)
                for (unsigned j = n; j < width; ++j)
                    put(' ');
            continue;
        }
        case 'C':
            put(char(va_arg(ap, int)));
            continue;
        case 'B': radix = 2; break;
        case 'O': radix = 8; break;
        case 'D':
        case 'U': radix = 10; break;
        case 'X': radix = 16; break;
        default:
            put(c);
            continue;
        }
        uint32_t v;
        bool negative = false;
        if (type == 'D') {
            // Values are taken as 32 bits even with 'l'. A negative value's magnitude is computed
            // in unsigned arithmetic, so the smallest int32 prints correctly.
            const int32_t sv = isLong ? int32_t(va_arg(ap, long)) : int32_t(va_arg(ap, int));
            negative = sv < 0;
            v = negative ? uint32_t(0) - uint32_t(sv) : uint32_t(sv);
        } else {
            v = isLong ? uint32_t(va_arg(ap, unsigned long)) : uint32_t(va_arg(ap, unsigned));
        }
        char digits[16];
        unsigned nd = 0;
        do {
            const unsigned d = v % radix;
            v /= radix;
            // Digits come out least significant first and are printed in reverse; 'x' gives
            // lower-case hex digits, 'X' upper-case.
            digits[nd++] = char(d < 10 ? '0' + d : (c == 'x' ? 'a' : 'A') + d - 10);
        } while (v && nd < sizeof digits);
        const unsigned len = nd + (negative ? 1 : 0);
        // The width counts the sign. Example with -42: "%05d" prints "-0042" and "%5d" prints "
        // -42".
        if (!left && !zeroPad)
            for (unsigned j = len; j < width; ++j)
                put(' ');
        if (negative)
            put('-');
        if (!left && zeroPad)
            for (unsigned j = len; j < width; ++j)
                put('0');
        while (nd)
            put(digits[--nd]);
        if (left)
            for (unsigned j = len; j < width; ++j)
                put(' ');
    }
    va_end(ap);
    return failed ? -1 : count;
}

} // namespace ff
