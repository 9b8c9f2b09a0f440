// The volume class: drives and slots, module paths, files and listings over
// memory and file images, load, save and format.
#include "FatTestSupport.h"

#include "Device/LogCapture.h"
#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/Filesystem/Fat/diskio.h"
#include "Tarvo/Filesystem/Fat/ff.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <set>
#include <sys/ioctl.h>
#include <sys/stat.h>

namespace tests_Fat_test_fat_volume {
using namespace FatTest;
using Tarvo::FatFS;

namespace {

constexpr uint64_t kSmall = 64 * 1024;

TEST(FatVolume, DrivesAreTakenInOrderAndFreedAgain)
{
    std::vector<std::unique_ptr<FatFS>> vols;
    for (int i = 0; i < 3; ++i)
        vols.push_back(std::make_unique<FatFS>(kSmall));
    EXPECT_EQ(vols[0]->drive(), 0);
    EXPECT_EQ(vols[1]->drive(), 1);
    EXPECT_EQ(vols[2]->drive(), 2);
    vols[1].reset();
    EXPECT_EQ(FatFS::volumeOfDrive(1), nullptr);
    vols[1] = std::make_unique<FatFS>(kSmall);
    EXPECT_EQ(vols[1]->drive(), 1);
    EXPECT_EQ(FatFS::volumeOfDrive(1), vols[1].get());

    while (vols.size() < FatFS::kMaxVolumes)
        vols.push_back(std::make_unique<FatFS>(kSmall));
    EXPECT_THROW(FatFS extra(kSmall), Tarvo::TarvoException);
    vols.clear();
    FatFS again(kSmall);
    EXPECT_EQ(again.drive(), 0);
}

TEST(FatVolume, BuildsModulePaths)
{
    std::vector<std::unique_ptr<FatFS>> vols;
    for (int i = 0; i < 4; ++i)
        vols.push_back(std::make_unique<FatFS>(kSmall));
    const FatFS& three = *vols[3];
    const FatFS& two = *vols[2];
    ASSERT_EQ(three.drive(), 3);
    const std::pair<std::string, std::string> rows[] = {
        {"CVPMEM.DAT", "3:/CVPMEM.DAT"},
        {"0:/LOG", "3:/LOG"},
        {"0:LOG", "3:LOG"},
        {"", "3:/"},
        {"/A/B.TXT", "3:/A/B.TXT"},
        {"9:", "3:"},
        {"x:/A", "3:/x:/A"},  // only a digit names a drive
    };
    for (const auto& row : rows)
        EXPECT_EQ(three.buildFilename(row.first), row.second) << row.first;
    EXPECT_EQ(two.buildFilename("7:X"), "2:X");
}

TEST(FatVolume, FilesAndListingOfAMemoryImage)
{
    TempDir dir;
    const std::string image = dir.file("flash.img");
    makeImage(image, 12);
    const Bytes pmem = randomBytes(100000, 5);
    writeAll(dir.file("CVPMEM.DAT"), pmem);
    writeAll(dir.file("OTHER.TXT"), Bytes(7, 'o'));
    mcopyIn(image, dir.file("CVPMEM.DAT"), "/CVPMEM.DAT");
    mcopyIn(image, dir.file("OTHER.TXT"), "/OTHER.TXT");
    mmd(image, "/LOGS");

    Bytes flash = readAll(image);
    FatFS vol(flash.data(), flash.size());
    auto file = vol.open("CVPMEM.DAT");
    ASSERT_TRUE(file);
    ASSERT_EQ(file->size(), pmem.size());
    Bytes got(pmem.size());
    EXPECT_EQ(file->read(got.data(), uint32_t(got.size())), pmem.size());
    EXPECT_EQ(got, pmem);
    file->close();
    EXPECT_EQ(file->size(), 0u);
    EXPECT_EQ(file->read(got.data(), 1), 0u);

    EXPECT_FALSE(vol.open("MISSING.BIN"));
    auto created = vol.create("MISSING.BIN");
    ASSERT_TRUE(created);
    EXPECT_EQ(created->size(), 0u);
    created.reset();

    std::set<std::string> names;
    int dirs = 0;
    for (auto it = vol.readDir("/"); !(++it).atEnd();) {
        names.insert(it.fileName());
        if (it.isDir())
            ++dirs;
        else
            EXPECT_TRUE(it.isFile());
    }
    EXPECT_EQ(names, (std::set<std::string>{"CVPMEM.DAT", "OTHER.TXT", "LOGS", "MISSING.BIN"}));
    EXPECT_EQ(dirs, 1);
    EXPECT_TRUE(vol.readDir("NOWHERE").atEnd());
    EXPECT_TRUE(vol.readDir("OTHER.TXT").atEnd());

    // Module writes land in the caller's buffer.
    writeAll(image, flash);
    EXPECT_NE(mdirTree(image).find("::/MISSING.BIN"), std::string::npos);
    EXPECT_TRUE(fsckClean(image));
}

TEST(FatVolume, LoadSaveAndFormat)
{
    TempDir dir;
    const std::string image = dir.file("disk.img");
    makeImage(image, 12);
    writeAll(dir.file("A.TXT"), Bytes{'a'});
    mcopyIn(image, dir.file("A.TXT"), "/A.TXT");

    EXPECT_FALSE(FatFS::load(dir.file("none.img")));
    auto loaded = FatFS::load(image);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->path(), image);
    // The volume owns a copy: the file may change under it.
    writeAll(image, Bytes(16, 0));
    auto a = loaded->open("A.TXT");
    ASSERT_TRUE(a);
    char c = 0;
    EXPECT_EQ(a->read(&c, 1), 1u);
    EXPECT_EQ(c, 'a');
    a.reset();
    ASSERT_TRUE(loaded->save(image));
    EXPECT_EQ(mtype(image, "/A.TXT"), (Bytes{'a'}));

    // A new memory volume is zero-filled; formatted, the checker accepts it.
    const uint64_t size = 2ull << 20;
    FatFS blank(size);
    EXPECT_FALSE(blank.open("A.TXT"));  // no file system yet
    const std::string zeros = dir.file("zeros.img");
    ASSERT_TRUE(blank.save(zeros));
    EXPECT_EQ(readAll(zeros), Bytes(size, 0));
    ASSERT_TRUE(blank.format());
    ASSERT_TRUE(blank.mkdir("LOGS"));
    {
        auto f = blank.create("LOGS/X.BIN");
        ASSERT_TRUE(f);
        EXPECT_EQ(f->write("xyz", 3), 3u);
    }
    const std::string formatted = dir.file("formatted.img");
    ASSERT_TRUE(blank.save(formatted));
    EXPECT_TRUE(fsckClean(formatted));
    EXPECT_EQ(mtype(formatted, "/LOGS/X.BIN"), (Bytes{'x', 'y', 'z'}));

    // Too small to format.
    FatFS tiny(100 * 512);
    EXPECT_FALSE(tiny.format());

    // A file-image volume has no memory image to save.
    FatFS onFile(formatted);
    DeviceTest::LogCapture log;
    EXPECT_FALSE(onFile.save(dir.file("copy.img")));
    EXPECT_TRUE(log.contains("FatFS::save"));
    EXPECT_FALSE(fs::exists(dir.file("copy.img")));
    // Nor is a save reported done when the file cannot be written.
    EXPECT_FALSE(blank.save(dir.file("no/such/dir/x.img")));
}

TEST(FatVolume, ImageFileThatCannotBeOpened)
{
    TempDir dir;
    try {
        FatFS vol(dir.file("missing.img"));
        FAIL() << "no exception";
    } catch (const Tarvo::AssertException& e) {
        EXPECT_STREQ(e.what(), "Assert failed: Tarvo/Filesystem/Fat/Fat(123) 'mpFile'");
    }
    FatFS next(kSmall);
    EXPECT_EQ(next.drive(), 0) << "the failed construction took no slot";
}

// Root may write a file whatever its mode bits say, but not one with the
// immutable flag. The flag is lifted again when this goes, before the
// temporary directory is removed.
class Unwritable {
public:
    explicit Unwritable(const std::string& path) : m_path(path)
    {
        if (::geteuid() != 0) {
            m_made = ::chmod(path.c_str(), 0444) == 0;
            return;
        }
        m_immutable = setImmutable(true);
        m_made = m_immutable;
    }
    ~Unwritable()
    {
        if (m_immutable)
            setImmutable(false);
    }
    bool made() const { return m_made; }

private:
    bool setImmutable(bool on) const
    {
        const int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return done;
    }

    std::string m_path;
    bool m_made = false;
    bool m_immutable = false;
};

TEST(FatVolume, ReadOnlyImageFileIsStillRead)
{
    TempDir dir;
    const std::string image = dir.file("ro.img");
    makeImage(image, 12);
    writeAll(dir.file("A.TXT"), Bytes{'a'});
    mcopyIn(image, dir.file("A.TXT"), "/A.TXT");
    const Bytes before = readAll(image);
    Unwritable guard(image);
    if (!guard.made())
        GTEST_SKIP() << "the temporary directory's file system has no immutable flag, or this "
                        "root lacks the right to set it: root would write a file of mode 0444";
    if (std::FILE* writable = std::fopen(image.c_str(), "rb+")) {
        std::fclose(writable);
        FAIL() << "the image is writable after all";
    }

    FatFS vol(image);
    auto a = vol.open("A.TXT");
    ASSERT_TRUE(a);
    char c = 0;
    EXPECT_EQ(a->read(&c, 1), 1u);
    EXPECT_EQ(c, 'a');
    EXPECT_TRUE(a->close()) << "nothing was written";
    EXPECT_TRUE(a->close()) << "a closed file closes again without a fault";
    EXPECT_FALSE(vol.mkdir("NEW"));
    EXPECT_EQ(readAll(image), before);
}

// A file image shorter than its boot sector claims: the sectors that are not
// there give the disk error, and the file object then refuses further work.
class ShortImage : public ::testing::TestWithParam<bool> {};

TEST_P(ShortImage, MissingSectorsGiveADiskError)
{
    TempDir dir;
    const std::string image = dir.file("short.img");
    makeImage(image, 12);
    const Bytes data = randomBytes(300000, 9);
    writeAll(dir.file("BIG.BIN"), data);
    mcopyIn(image, dir.file("BIG.BIN"), "/BIG.BIN");
    fs::resize_file(image, 160 * 1024);  // cuts the file's later clusters off

    std::unique_ptr<FatFS> vol =
        GetParam() ? FatFS::load(image) : std::make_unique<FatFS>(image);
    ASSERT_TRUE(vol);
    ff::FIL f;
    ASSERT_EQ(ff::f_open(&f, vol->buildFilename("BIG.BIN").c_str(), ff::FA_READ | ff::FA_WRITE),
              ff::FAT_OK);
    Bytes got(data.size());
    uint32_t n = 0;
    EXPECT_EQ(ff::f_read(&f, got.data(), uint32_t(got.size()), &n), ff::FAT_DISK_ERROR);
    EXPECT_LT(n, data.size());
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + n, data.begin()));
    // The object that met the error refuses reads, writes and seeks.
    EXPECT_EQ(ff::f_read(&f, got.data(), 1, &n), ff::FAT_INTERNAL_ERROR);
    EXPECT_EQ(ff::f_write(&f, "x", 1, &n), ff::FAT_INTERNAL_ERROR);
    EXPECT_EQ(ff::f_lseek(&f, 0), ff::FAT_INTERNAL_ERROR);
    EXPECT_EQ(ff::f_truncate(&f), ff::FAT_INTERNAL_ERROR);
    EXPECT_EQ(ff::f_close(&f), ff::FAT_OK);
    EXPECT_EQ(ff::f_read(&f, got.data(), 1, &n), ff::FAT_INVALID_OBJECT);
    // Through the volume: fewer bytes, never bytes from outside the image.
    auto file = vol->open("BIG.BIN");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->read(got.data(), uint32_t(got.size())), 0u);
    if (!GetParam()) {
        EXPECT_EQ(fs::file_size(image), 160u * 1024) << "nothing written past the file";
    }
}

// The last data of a written file reaches the image only at its close; when
// that write fails (here: the file's new cluster lies past the image's end),
// the caller learns it from close().
TEST_P(ShortImage, AFailedFinalWriteReachesTheCaller)
{
    TempDir dir;
    const std::string image = dir.file("short.img");
    makeImage(image, 12);
    writeAll(dir.file("BIG.BIN"), randomBytes(300000, 9));
    mcopyIn(image, dir.file("BIG.BIN"), "/BIG.BIN");
    fs::resize_file(image, 160 * 1024);  // the free clusters now lie past the end

    std::unique_ptr<FatFS> vol =
        GetParam() ? FatFS::load(image) : std::make_unique<FatFS>(image);
    ASSERT_TRUE(vol);
    auto file = vol->create("NEW.BIN");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->write("abc", 3), 3u) << "buffered: nothing written to the image yet";
    EXPECT_FALSE(file->close());
    EXPECT_EQ(file->size(), 0u) << "closed all the same";

    // A file whose data lands inside the image closes cleanly.
    auto small = vol->open("BIG.BIN");
    ASSERT_TRUE(small);
    EXPECT_EQ(small->write("xyz", 3), 3u);
    EXPECT_TRUE(small->close());
}

INSTANTIATE_TEST_SUITE_P(FileAndMemory, ShortImage, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "memory" : "file"; });

TEST(FatVolume, SectorRangeIsCheckedIn64Bits)
{
    Bytes buffer(8192, 0xAB);
    FatFS vol(buffer.data(), buffer.size());
    uint8_t sector[512];
    EXPECT_TRUE(vol.rawRead(sector, 15, 1));
    EXPECT_FALSE(vol.rawRead(sector, 16, 1));
    EXPECT_FALSE(vol.rawRead(sector, 15, 2));
    // 0x00800000 x 512 is 4 GiB: in 32 bits it would wrap to offset 0.
    EXPECT_FALSE(vol.rawRead(sector, 0x00800000, 1));
    EXPECT_FALSE(vol.rawWrite(sector, 0x00800000, 1));
    EXPECT_FALSE(vol.rawRead(sector, 0, 0x00800001));
    uint32_t count = 0;
    EXPECT_EQ(vol.ioctl(ff::GET_SECTOR_COUNT, &count), 0);
    EXPECT_EQ(count, 16u);
    EXPECT_EQ(buffer, Bytes(8192, 0xAB));
}

} // namespace
} // namespace tests_Fat_test_fat_volume
