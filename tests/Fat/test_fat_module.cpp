// The module's rules as tables: names, seeks, the current directory, text
// output, truncation and formatting.
#include "FatTestSupport.h"

#include "Tarvo/Filesystem/Fat/ff.h"

#include <cstring>
#include <functional>

namespace tests_Fat_test_fat_module {
using namespace FatTest;
using Tarvo::FatFS;

namespace {

// A FAT12 image made by the formatter, with a few files, loaded into memory.
class FatModuleTest : public ::testing::Test {
protected:
    // Builds a FAT12 image with the tools and loads it into memory, so every test starts from the
    // same tree: README.TXT (3000 bytes), a read-only RO.TXT (10 bytes), LOGS/A.BIN and an empty
    // LOGS/DEEP.
    void SetUp() override
    {
        makeImage(image, 12);
        writeAll(dir.file("README.TXT"), Bytes(3000, 'r'));
        writeAll(dir.file("RO.TXT"), Bytes(10, 'o'));
        mcopyIn(image, dir.file("README.TXT"), "/README.TXT");
        mcopyIn(image, dir.file("RO.TXT"), "/RO.TXT");
        // Setting the read-only bit on the image entry is what makes the RO.TXT rows below expect
        // FAT_DENIED for writing.
        mustRun("mattrib -i " + quote(image) + " +r ::/RO.TXT");
        mmd(image, "/LOGS");
        mmd(image, "/LOGS/DEEP");
        // The copy comes from the host file, so LOGS/A.BIN gets RO.TXT's 10 bytes but not its
        // read-only bit, which was set only inside the image.
        mcopyIn(image, dir.file("RO.TXT"), "/LOGS/A.BIN");
        // The volume works on a copy in memory, so nothing the module writes reaches the image
        // file until checkWithTools saves it.
        vol = FatFS::load(image);
        ASSERT_TRUE(vol);
        // Making this volume's drive the current one lets the rows use paths with no drive prefix,
        // such as "readme.txt" or "A.BIN", and land on this image.
        ASSERT_EQ(ff::f_chdrive(vol->drive()), ff::FAT_OK);
    }
    // SetUp changed the current drive, so it goes back to 0 before the volume is destroyed.
    void TearDown() override { ff::f_chdrive(0); }

    std::string path(const std::string& p) const { return vol->buildFilename(p); }

    // The whole content of a file, read through the module.
    std::string content(const std::string& p)
    {
        ff::FIL f;
        EXPECT_EQ(ff::f_open(&f, path(p).c_str(), ff::FA_READ), ff::FAT_OK);
        // The buffer is sized from the open file's fsize, so the single f_read asks for the whole
        // file and the string holds exactly its bytes.
        std::string text(f.fsize, '\0');
        uint32_t n = 0;
        EXPECT_EQ(ff::f_read(&f, text.data(), f.fsize, &n), ff::FAT_OK);
        EXPECT_EQ(ff::f_close(&f), ff::FAT_OK);
        return text;
    }

    void checkWithTools()
    {
        // Saves first, because changes to an in-memory volume are invisible to the checker until
        // the image file is rewritten.
        ASSERT_TRUE(vol->save(image));
        EXPECT_TRUE(fsckClean(image));
    }

    TempDir dir;
    std::string image = dir.file("module.img");
    std::unique_ptr<FatFS> vol;
};

TEST_F(FatModuleTest, OpenFollowsTheNameRules)
{
    // '0' plus the drive number gives a single character only for drives 0 to 9, which the
    // prefixes in the rows depend on.
    const std::string d(1, char('0' + vol->drive()));
    // The "1:x" row expects FAT_NOT_ENABLED, which holds only if drive 1 has no volume; these two
    // asserts make sure of that before the table runs.
    ASSERT_NE(vol->drive(), 1) << "drive 1 must have no work area here";
    ASSERT_EQ(FatFS::volumeOfDrive(1), nullptr);
    struct Row {
        std::string path;
        uint8_t mode;
        int expected;
    };
    const Row rows[] = {
        {d + ":readme.txt", ff::FA_READ, ff::FAT_OK},
        {d + ":\\LOGS\\..\\README.TXT", ff::FA_READ, ff::FAT_OK},  // other separator, ".."
        {d + "://LOGS//A.BIN", ff::FA_READ, ff::FAT_OK},           // repeated separators
        {"readme.txt", ff::FA_READ, ff::FAT_OK},                   // the current drive
        {d + ":/a*b.txt", ff::FA_READ, ff::FAT_INVALID_NAME},
        {d + ":/ABCDEFGHI.TXT", ff::FA_READ, ff::FAT_INVALID_NAME},
        {d + ":/abc.defg", ff::FA_READ, ff::FAT_INVALID_NAME},
        {d + ":/a.b.c", ff::FA_READ, ff::FAT_INVALID_NAME},
        {d + ":/\xC3\xA4.txt", ff::FA_READ, ff::FAT_INVALID_NAME},
        {d + ":/", ff::FA_READ, ff::FAT_INVALID_NAME},          // the root is no file
        {d + ":/LOGS/.", ff::FA_READ, ff::FAT_INVALID_NAME},    // nor is a dot entry
        {"1:x", ff::FA_READ, ff::FAT_NOT_ENABLED},
        {"12:x", ff::FA_READ, ff::FAT_INVALID_NAME},            // ':' in a name
        {d + ":/missing.txt", ff::FA_READ, ff::FAT_NO_FILE},
        {d + ":/nodir/x.txt", ff::FA_READ, ff::FAT_NO_PATH},
        {d + ":/README.TXT/x", ff::FA_READ, ff::FAT_NO_PATH},
        {d + ":/LOGS", ff::FA_READ, ff::FAT_NO_FILE},
        {d + ":/LOGS", ff::FA_WRITE | ff::FA_OPEN_ALWAYS, ff::FAT_DENIED},
        {d + ":/RO.TXT", ff::FA_READ, ff::FAT_OK},
        {d + ":/RO.TXT", ff::FA_READ | ff::FA_WRITE, ff::FAT_DENIED},
        {d + ":/RO.TXT", ff::FA_READ | ff::FA_OPEN_ALWAYS, ff::FAT_DENIED},
        {d + ":/README.TXT", ff::FA_WRITE | ff::FA_CREATE_NEW, ff::FAT_EXISTS},
    };
    // Only a successful open leaves a handle to close, so f_close is called just for rows that
    // expect FAT_OK.
    for (const Row& row : rows) {
        ff::FIL f;
        EXPECT_EQ(ff::f_open(&f, row.path.c_str(), row.mode), row.expected) << row.path;
        if (row.expected == ff::FAT_OK) {
            EXPECT_EQ(ff::f_close(&f), ff::FAT_OK);
        }
    }
    // Drive 10 lies outside the drive range, so both mounting and selecting it give
    // FAT_INVALID_DRIVE rather than FAT_NOT_ENABLED.
    EXPECT_EQ(ff::f_mount(10, nullptr), ff::FAT_INVALID_DRIVE);
    EXPECT_EQ(ff::f_chdrive(10), ff::FAT_INVALID_DRIVE);
    ff::FILINFO info;
    // f_stat agrees with the "root is no file" row: asking for the root itself is an invalid name,
    // not a missing file.
    EXPECT_EQ(ff::f_stat(path("/").c_str(), &info), ff::FAT_INVALID_NAME);

    // The volume's open falls back to reading a read-only file.
    auto ro = vol->open("RO.TXT");
    ASSERT_TRUE(ro);
    char buf[16];
    EXPECT_EQ(ro->read(buf, sizeof buf), 10u);
    // The handle was opened for reading only, so a write reports 0 bytes instead of failing
    // loudly.
    EXPECT_EQ(ro->write("x", 1), 0u);
}

TEST_F(FatModuleTest, SeekExtendsOnlyFilesOpenForWriting)
{
    struct Row {
        const char* name;
        uint8_t mode;
        uint32_t offset;
        uint32_t size;
        uint32_t position;
    };
    // Seeking past the end extends the file only when it is open for writing. E1 grows to 5000,
    // and README opened read-write grows from 3000 to 9000. README opened read-only stays at 3000,
    // and a seek to 4000 stops at 3000. E2 is open for writing but has nothing to extend at offset
    // 0.
    const Row rows[] = {
        {"E1.TXT", ff::FA_WRITE | ff::FA_CREATE_ALWAYS, 5000, 5000, 5000},
        {"E2.TXT", ff::FA_READ | ff::FA_WRITE | ff::FA_CREATE_ALWAYS, 0, 0, 0},
        {"README.TXT", ff::FA_READ, 1000, 3000, 1000},
        {"README.TXT", ff::FA_READ, 4000, 3000, 3000},
        {"README.TXT", ff::FA_READ | ff::FA_WRITE, 9000, 9000, 9000},
    };
    for (const Row& row : rows) {
        ff::FIL f;
        ASSERT_EQ(ff::f_open(&f, path(row.name).c_str(), row.mode), ff::FAT_OK) << row.name;
        EXPECT_EQ(ff::f_lseek(&f, row.offset), ff::FAT_OK);
        EXPECT_EQ(ff::f_size(&f), row.size) << row.name << " " << row.offset;
        EXPECT_EQ(ff::f_tell(&f), row.position) << row.name << " " << row.offset;
        EXPECT_EQ(ff::f_close(&f), ff::FAT_OK);
    }
    // An empty file opened for reading only stays at 0.
    ff::FIL f;
    // E2 was made empty by its row above, so a read-only seek to 5000 is clamped to the size,
    // which is 0.
    ASSERT_EQ(ff::f_open(&f, path("E2.TXT").c_str(), ff::FA_READ), ff::FAT_OK);
    EXPECT_EQ(ff::f_lseek(&f, 5000), ff::FAT_OK);
    EXPECT_EQ(ff::f_tell(&f), 0u);
    EXPECT_EQ(ff::f_size(&f), 0u);
    EXPECT_EQ(ff::f_close(&f), ff::FAT_OK);
    // The extended files are whole: their chains cover their sizes.
    EXPECT_EQ(content("README.TXT").substr(0, 3000), std::string(3000, 'r'));
    checkWithTools();
}

TEST_F(FatModuleTest, TruncateFreesTheClustersBehindThePosition)
{
    ff::FIL f;
    ASSERT_EQ(ff::f_open(&f, path("T.BIN").c_str(), ff::FA_READ | ff::FA_WRITE | ff::FA_CREATE_ALWAYS),
              ff::FAT_OK);
    const Bytes data = randomBytes(20000, 3);
    uint32_t n = 0;
    ASSERT_EQ(ff::f_write(&f, data.data(), uint32_t(data.size()), &n), ff::FAT_OK);
    // The written data is synced before the first free count, so that count is taken with the
    // file's 20000 bytes allocated.
    ASSERT_EQ(ff::f_sync(&f), ff::FAT_OK);
    uint32_t freeFull = 0, freeCut = 0, freeEmpty = 0;
    ff::FATFS* work = nullptr;
    ASSERT_EQ(ff::f_getfree(path("").c_str(), &freeFull, &work), ff::FAT_OK);

    // f_truncate cuts at the current position, so seeking to 1000 sets the new size.
    ASSERT_EQ(ff::f_lseek(&f, 1000), ff::FAT_OK);
    ASSERT_EQ(ff::f_truncate(&f), ff::FAT_OK);
    EXPECT_EQ(ff::f_size(&f), 1000u);
    ASSERT_EQ(ff::f_close(&f), ff::FAT_OK);
    ASSERT_EQ(ff::f_getfree(path("").c_str(), &freeCut, &work), ff::FAT_OK);
    const uint32_t clusterBytes = work->csize * ff::kSectorSize;
    // The file held ceil(20000 / clusterBytes) clusters and keeps 1 for its 1000 bytes. With
    // 4096-byte clusters, for example, it held 5 and keeps 1, so 4 more clusters are free.
    EXPECT_EQ(freeCut - freeFull, (20000 + clusterBytes - 1) / clusterBytes - 1);
    EXPECT_EQ(content("T.BIN"), std::string(data.begin(), data.begin() + 1000));

    ASSERT_EQ(ff::f_open(&f, path("T.BIN").c_str(), ff::FA_WRITE), ff::FAT_OK);
    // Opened without a seek, the position is 0, so truncation empties the file and frees its last
    // remaining cluster; hence exactly one more free cluster.
    ASSERT_EQ(ff::f_truncate(&f), ff::FAT_OK);
    ASSERT_EQ(ff::f_close(&f), ff::FAT_OK);
    ASSERT_EQ(ff::f_getfree(path("").c_str(), &freeEmpty, &work), ff::FAT_OK);
    EXPECT_EQ(freeEmpty, freeCut + 1);
    // Opened for reading only, truncation is refused.
    ASSERT_EQ(ff::f_open(&f, path("README.TXT").c_str(), ff::FA_READ), ff::FAT_OK);
    // Truncation needs write access, even at position 0 on a read-only handle.
    EXPECT_EQ(ff::f_truncate(&f), ff::FAT_DENIED);
    EXPECT_EQ(ff::f_close(&f), ff::FAT_OK);
    checkWithTools();
}

TEST_F(FatModuleTest, CurrentDirectoryTextMustFitTheBuffer)
{
    struct Row {
        const char* dir;
        uint32_t length;
        int expected;
        std::string text;  // after the drive digit
    };
    // The length counts the terminating NUL. "0:/" is 3 characters and needs 4, so 3 is too small.
    // "0:/LOGS" is 7 characters and needs 8, so 7 fails. The ".." rows show the stored path is
    // resolved, not kept as typed.
    const Row rows[] = {
        {"/", 4, ff::FAT_OK, ":/"},
        {"/", 3, ff::FAT_BUFFER_TOO_SMALL, ""},
        {"/LOGS", 4, ff::FAT_BUFFER_TOO_SMALL, ""},
        {"/LOGS", 7, ff::FAT_BUFFER_TOO_SMALL, ""},
        {"/LOGS", 8, ff::FAT_OK, ":/LOGS"},
        {"/LOGS/DEEP", 64, ff::FAT_OK, ":/LOGS/DEEP"},
        {"/LOGS/DEEP/..", 64, ff::FAT_OK, ":/LOGS"},
        {"/LOGS/..", 64, ff::FAT_OK, ":/"},
    };
    for (const Row& row : rows) {
        ASSERT_EQ(ff::f_chdir(path(row.dir).c_str()), ff::FAT_OK) << row.dir;
        char buffer[64];
        EXPECT_EQ(ff::f_getcwd(buffer, row.length), row.expected) << row.dir << " " << row.length;
        if (row.expected == ff::FAT_OK) {
            EXPECT_EQ(std::string(buffer), std::string(1, char('0' + vol->drive())) + row.text);
        }
    }
    // A file or a missing name both give FAT_NO_PATH: chdir accepts only an existing directory.
    EXPECT_EQ(ff::f_chdir(path("/README.TXT").c_str()), ff::FAT_NO_PATH);
    EXPECT_EQ(ff::f_chdir(path("/NONE").c_str()), ff::FAT_NO_PATH);
    // Relative paths start at the current directory.
    ASSERT_EQ(ff::f_chdir(path("/LOGS").c_str()), ff::FAT_OK);
    ff::FILINFO info;
    // No drive and no leading separator: the name is looked up in LOGS on the current drive that
    // SetUp selected.
    EXPECT_EQ(ff::f_stat("A.BIN", &info), ff::FAT_OK);
    EXPECT_EQ(ff::f_stat("../README.TXT", &info), ff::FAT_OK);
    EXPECT_EQ(info.fsize, 3000u);
}

TEST_F(FatModuleTest, PrintfConversions)
{
    struct Row {
        std::function<int(ff::FIL*)> print;
        std::string text;
    };
    // Each row checks both the text and the returned count. An unknown conversion like %q prints
    // its letter; a format ending in an unfinished spec like "%-5" prints nothing for it. For
    // %032b the digits stop at 16 while the width of 32 is still filled with zeros, giving 16
    // zeros then 16 ones.
    const Row rows[] = {
        {[](ff::FIL* f) { return ff::f_printf(f, "%5d|%-4s|", 42, "ab"); }, "   42|ab  |"},
        {[](ff::FIL* f) { return ff::f_printf(f, "%05d", 42); }, "00042"},
        {[](ff::FIL* f) { return ff::f_printf(f, "%-5d|", -42); }, "-42  |"},
        {[](ff::FIL* f) { return ff::f_printf(f, "%05d", -42); }, "-0042"},
        {[](ff::FIL* f) { return ff::f_printf(f, "%d", 0); }, "0"},
        {[](ff::FIL* f) { return ff::f_printf(f, "%x %X", 255u, 255u); }, "ff FF"},
        {[](ff::FIL* f) { return ff::f_printf(f, "%b %o", 5u, 8u); }, "101 10"},
        {[](ff::FIL* f) { return ff::f_printf(f, "%u", 4294967295u); }, "4294967295"},
        {[](ff::FIL* f) { return ff::f_printf(f, "%ld", -2147483647L - 1); }, "-2147483648"},
        {[](ff::FIL* f) { return ff::f_printf(f, "%lX", 0xDEADBEEFul); }, "DEADBEEF"},
        {[](ff::FIL* f) { return ff::f_printf(f, "%c%C", 'Z', 'y'); }, "Zy"},
        {[](ff::FIL* f) { return ff::f_printf(f, "%8s|%S", "ab", "cd"); }, "      ab|cd"},
        {[](ff::FIL* f) { return ff::f_printf(f, "100%% %q"); }, "100% q"},
        {[](ff::FIL* f) { return ff::f_printf(f, "abc%-5"); }, "abc"},
        {[](ff::FIL* f) { return ff::f_printf(f, "%032b", 0xFFFFFFFFu); },
         std::string(16, '0') + std::string(16, '1')},  // at most 16 digits
    };
    // Each row writes its own file, P0.TXT, P1.TXT and so on, and reads it back, so no output
    // carries over between rows.
    int i = 0;
    for (const Row& row : rows) {
        const std::string name = "P" + std::to_string(i++) + ".TXT";
        ff::FIL f;
        ASSERT_EQ(ff::f_open(&f, path(name).c_str(), ff::FA_WRITE | ff::FA_CREATE_ALWAYS), ff::FAT_OK);
        EXPECT_EQ(row.print(&f), int(row.text.size())) << row.text;
        ASSERT_EQ(ff::f_close(&f), ff::FAT_OK);
        EXPECT_EQ(content(name), row.text);
    }
}

TEST_F(FatModuleTest, TextLinesInAndOut)
{
    ff::FIL f;
    ASSERT_EQ(ff::f_open(&f, path("LINES.TXT").c_str(), ff::FA_READ | ff::FA_WRITE | ff::FA_CREATE_ALWAYS),
              ff::FAT_OK);
    // "line1\r\nline2\n" is 13 characters, and all 13 are written unchanged.
    EXPECT_EQ(ff::f_puts("line1\r\nline2\n", &f), 13);  // no line ending is converted
    EXPECT_EQ(ff::f_putc('x', &f), 1);
    // Writing left the position at the end, so it goes back to 0 before the lines are read.
    ASSERT_EQ(ff::f_lseek(&f, 0), ff::FAT_OK);
    char buf[16];
    struct Row {
        int length;
        const char* expected;
    };
    // With length 4, f_gets stores at most 3 characters plus the NUL, giving "lin". The next call
    // goes on from there and stops after the newline. The last line has no newline and ends at the
    // end of the file, and a call at the end returns nullptr.
    const Row rows[] = {{4, "lin"}, {16, "e1\r\n"}, {16, "line2\n"}, {16, "x"}, {16, nullptr}};
    for (const Row& row : rows) {
        const char* got = ff::f_gets(buf, row.length, &f);
        if (!row.expected) {
            EXPECT_EQ(got, nullptr);
        } else {
            ASSERT_EQ(got, buf);
            EXPECT_STREQ(buf, row.expected);
        }
    }
    ASSERT_EQ(ff::f_close(&f), ff::FAT_OK);
    // A file open for reading only takes no text.
    ASSERT_EQ(ff::f_open(&f, path("LINES.TXT").c_str(), ff::FA_READ), ff::FAT_OK);
    // A read-only handle makes all three text writers return -1, and the content check afterwards
    // shows nothing was added.
    EXPECT_EQ(ff::f_putc('a', &f), -1);
    EXPECT_EQ(ff::f_puts("ab", &f), -1);
    EXPECT_EQ(ff::f_printf(&f, "%d", 1), -1);
    ASSERT_EQ(ff::f_close(&f), ff::FAT_OK);
    EXPECT_EQ(content("LINES.TXT"), "line1\r\nline2\nx");
}

// Little-endian loads of 16- and 32-bit fields from the raw image bytes.
uint16_t ld16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t ld32(const uint8_t* p) { return uint32_t(ld16(p)) | (uint32_t(ld16(p + 2)) << 16); }

TEST(FatFormat, SizesAndRules)
{
    struct Row {
        uint32_t sectors;
        uint8_t rule;
        uint32_t clusterSize;
        int expected;
        uint8_t type;
        uint8_t sectorsPerCluster;
    };
    // Rule 1 formats the whole image as one volume from sector 0. Rule 0 first writes a partition
    // table and puts the volume at sector 63. A cluster size of 0 lets the formatter choose.
    const Row rows[] = {
        {100, 1, 0, ff::FAT_DISK_ERROR, 0, 0},
        {127, 1, 0, ff::FAT_DISK_ERROR, 0, 0},
        {20480, 2, 0, ff::FAT_INVALID_PARAMETER, 0, 0},
        {20480, 1, 3000, ff::FAT_INVALID_PARAMETER, 0, 0},
        {20480, 1, 0, ff::FAT_OK, ff::FS_FAT12, 8},
        {20480, 0, 0, ff::FAT_OK, ff::FS_FAT12, 8},
        {256, 1, 0, ff::FAT_MKFS_ABORTED, 0, 0},      // no room once aligned to the erase block
        {40000, 1, 512, ff::FAT_OK, ff::FS_FAT16, 1},
        {40000, 0, 1024, ff::FAT_OK, ff::FS_FAT16, 2},
        {4200, 1, 512, ff::FAT_MKFS_ABORTED, 0, 0},    // FAT16 left with too few clusters
        {66000, 1, 512, ff::FAT_MKFS_ABORTED, 0, 0},   // FAT32 left with too few clusters
        {70000, 1, 512, ff::FAT_OK, ff::FS_FAT32, 1},
        {70000, 0, 512, ff::FAT_OK, ff::FS_FAT32, 1},
    };
    TempDir dir;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.sectors) + " sectors, rule " + std::to_string(row.rule) +
                     ", cluster " + std::to_string(row.clusterSize));
        // A zero-filled buffer of sectors times 512 bytes backs a volume held only in memory, so
        // nothing touches a file until the check below.
        Bytes img(size_t(row.sectors) * 512, 0);
        FatFS vol(img.data(), img.size());
        ASSERT_EQ(ff::f_mkfs(vol.drive(), row.rule, row.clusterSize), row.expected);
        if (row.expected != ff::FAT_OK)
            continue;
        // The boot sector sits at sector 63 when a partition table was written, otherwise at
        // sector 0.
        const uint32_t base = row.rule == 0 ? 63 : 0;
        const uint8_t* boot = img.data() + base * 512;
        if (row.rule == 0) {
            // The first partition entry starts at byte 446. Its type byte must follow the FAT
            // type, and its start and length must cover sector 63 to the end.
            const uint8_t* entry = img.data() + 446;
            EXPECT_EQ(entry[4], row.type == ff::FS_FAT32 ? 0x0C : row.type == ff::FS_FAT16 ? 0x04 : 0x01);
            EXPECT_EQ(ld32(entry + 8), 63u);
            EXPECT_EQ(ld32(entry + 12), row.sectors - 63);
            EXPECT_EQ(ld16(img.data() + 510), 0xAA55);
            EXPECT_EQ(boot[21], 0xF8);
        } else {
            EXPECT_EQ(boot[21], 0xF0);  // media; and sector 0 is the boot sector itself
        }
        EXPECT_EQ(boot[13], row.sectorsPerCluster);
        // The hidden-sector field at byte 28 must equal the volume's start, so it is 63 or 0.
        EXPECT_EQ(ld32(boot + 28), base);  // hidden sectors
        if (row.type == ff::FS_FAT32) {
            // On FAT32 the boot sector is repeated 6 sectors later, and sectors 1 and 7 after it
            // must hold identical fixed values.
            EXPECT_EQ(std::memcmp(boot + 6 * 512, boot, 512), 0) << "backup boot sector";
            for (uint32_t s : {1u, 7u}) {
                const uint8_t* fsi = boot + s * 512;
                EXPECT_EQ(ld32(fsi), 0x41615252u);
                EXPECT_EQ(ld32(fsi + 484), 0x61417272u);
                EXPECT_EQ(ld32(fsi + 492), 2u);
            }
        }
        // The module mounts what it made, and the checker accepts it.
        {
            auto file = vol.create("HELLO.TXT");
            ASSERT_TRUE(file);
            EXPECT_EQ(file->write("hello", 5), 5u);
        }
        // The type is read after the first create, which mounts the new volume.
        EXPECT_EQ(vol.workArea()->fs_type, row.type);
        // The checker takes a volume, not a partitioned disk.
        const std::string p = dir.file("check.img");
        // Only the bytes from the boot sector on are written out, dropping the 63 sectors before a
        // partition.
        writeAll(p, Bytes(img.begin() + base * 512, img.end()));
        EXPECT_TRUE(fsckClean(p));
        EXPECT_EQ(mtype(p, "/HELLO.TXT"), (Bytes{'h', 'e', 'l', 'l', 'o'}));
    }
    EXPECT_EQ(ff::f_mkfs(10, 1, 0), ff::FAT_INVALID_DRIVE);
    // Drive 9 is within range but has no volume, so it gives FAT_NOT_ENABLED, while 10 is outside
    // the range.
    EXPECT_EQ(ff::f_mkfs(9, 1, 0), ff::FAT_NOT_ENABLED);
}

} // namespace
} // namespace tests_Fat_test_fat_module
