// Damaged images: each row breaks one thing in a formatter-made image; the
// module must answer with its error code (or end a listing), never hang, and
// never reach outside the image or into another drive.
#include "FatTestSupport.h"

#include "Tarvo/Filesystem/Fat/ff.h"

#include <cstring>
#include <functional>

namespace tests_Fat_test_fat_damaged {
using namespace FatTest;
using Tarvo::FatFS;

namespace {

// Little-endian 16-bit read; st16 and st32 write little-endian values in the same way.
uint16_t ld16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
void st16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void st32(uint8_t* p, uint32_t v)
{
    st16(p, uint16_t(v));
    st16(p + 2, uint16_t(v >> 16));
}

// A FAT12 image with one file and one directory, and where its parts lie.
struct Fat12Image {
    // Byte offsets into bytes, read from the boot sector by makeFat12.
    Bytes bytes;
    uint32_t fatOffset = 0;
    uint32_t rootOffset = 0;
    uint32_t dataOffset = 0;
    uint32_t clusterBytes = 0;

    uint8_t* rootEntry(unsigned i) { return bytes.data() + rootOffset + 32 * i; }
    // The data area begins with cluster 2, so cluster(2) is dataOffset.
    uint8_t* cluster(uint32_t n) { return bytes.data() + dataOffset + (n - 2) * clusterBytes; }
    // Sets a FAT12 entry in the first FAT.
    void setFat(uint32_t cl, uint32_t value)
    {
        // FAT12 entries are 12 bits each, so entry cl starts at byte cl × 1.5. For cl = 3 that is
        // byte 4: an odd entry takes the high nibble of byte 4 and all of byte 5, while an even
        // entry takes its low byte plus the low nibble of the next byte.
        uint8_t* p = bytes.data() + fatOffset + cl + cl / 2;
        if (cl & 1) {
            p[0] = uint8_t((p[0] & 0x0F) | ((value << 4) & 0xF0));
            p[1] = uint8_t(value >> 4);
        } else {
            p[0] = uint8_t(value);
            p[1] = uint8_t((p[1] & 0xF0) | ((value >> 8) & 0x0F));
        }
    }
    // Finds a root entry by its 11-byte name.
    uint8_t* find(const char* name11)
    {
        // Scans 512 slots and returns the first whose 11 name bytes match, or null.
        for (unsigned i = 0; i < 512; ++i)
            if (std::memcmp(rootEntry(i), name11, 11) == 0)
                return rootEntry(i);
        return nullptr;
    }
};

// Builds the image with the standard tools, then reads the boot sector fields at offsets 13, 14,
// 16, 17 and 22 (sectors per cluster, reserved sectors, FAT count, root entries, sectors per FAT),
// assuming 512-byte sectors.
Fat12Image makeFat12(const TempDir& dir)
{
    const std::string path = dir.file("base.img");
    makeImage(path, 12);
    writeAll(dir.file("FILE.BIN"), randomBytes(5000, 1));
    mcopyIn(path, dir.file("FILE.BIN"), "/FILE.BIN");
    mmd(path, "/SUB");
    Fat12Image img;
    img.bytes = readAll(path);
    const uint8_t* b = img.bytes.data();
    const uint32_t rsvd = ld16(b + 14);
    const uint32_t fatSectors = ld16(b + 22);
    img.fatOffset = rsvd * 512;
    // The root directory follows all the FAT copies, and the data area follows the root's 32-byte
    // entries.
    img.rootOffset = (rsvd + b[16] * fatSectors) * 512;
    img.dataOffset = img.rootOffset + ld16(b + 17) * 32;
    img.clusterBytes = b[13] * 512u;
    return img;
}

class FatDamaged : public ::testing::Test {
protected:
    void SetUp() override { base = makeFat12(dir); }

    // Mounts a damaged copy and gives the result of `probe` on it.
    int probe(const std::function<void(Fat12Image&)>& damage,
              const std::function<int(FatFS&)>& operation)
    {
        // A copy, so each row damages a fresh image and base stays intact for the next row.
        Fat12Image img = base;
        damage(img);
        FatFS vol(img.bytes.data(), img.bytes.size());
        return operation(vol);
    }

    static int openResult(FatFS& vol, const char* name)
    {
        ff::FIL f;
        const int res = ff::f_open(&f, vol.buildFilename(name).c_str(), ff::FA_READ);
        if (res == ff::FAT_OK)
            ff::f_close(&f);
        return res;
    }

    // Reads the whole stated size, so chain damage found while reading is what gets returned, not
    // only the result of opening the file.
    static int readAllResult(FatFS& vol, const char* name)
    {
        ff::FIL f;
        int res = ff::f_open(&f, vol.buildFilename(name).c_str(), ff::FA_READ);
        if (res)
            return res;
        Bytes buf(f.fsize);
        uint32_t n = 0;
        res = ff::f_read(&f, buf.data(), f.fsize, &n);
        ff::f_close(&f);
        return res;
    }

    TempDir dir;
    Fat12Image base;
};

TEST_F(FatDamaged, BadBootSectorsAreNoFileSystem)
{
    struct Row {
        const char* what;
        std::function<void(Fat12Image&)> damage;
        int expected;
    };
    // Each row breaks one field of the formatter's boot sector, then opens FILE.BIN.
    const Row rows[] = {
        {"intact", [](Fat12Image&) {}, ff::FAT_OK},
        {"1024-byte sectors", [](Fat12Image& i) { st16(&i.bytes[11], 1024); }, ff::FAT_NO_FILESYSTEM},
        {"three FATs", [](Fat12Image& i) { i.bytes[16] = 3; }, ff::FAT_NO_FILESYSTEM},
        {"no FAT", [](Fat12Image& i) { i.bytes[16] = 0; }, ff::FAT_NO_FILESYSTEM},
        {"cluster of 3 sectors", [](Fat12Image& i) { i.bytes[13] = 3; }, ff::FAT_NO_FILESYSTEM},
        {"no reserved sector", [](Fat12Image& i) { st16(&i.bytes[14], 0); }, ff::FAT_NO_FILESYSTEM},
        {"root entries not a multiple of 16", [](Fat12Image& i) { st16(&i.bytes[17], 17); },
         ff::FAT_NO_FILESYSTEM},
        {"FAT too short", [](Fat12Image& i) { st16(&i.bytes[22], 1); }, ff::FAT_NO_FILESYSTEM},
        {"no room for a cluster", [](Fat12Image& i) { st16(&i.bytes[19], 20); }, ff::FAT_NO_FILESYSTEM},
        {"no signature", [](Fat12Image& i) { i.bytes[510] = 0; }, ff::FAT_NO_FILESYSTEM},
        {"huge FAT size overflows the areas",
         [](Fat12Image& i) {
             // With the 16-bit FAT size at 0, the 32-bit size at offset 36 is used, here
             // 0x80000001 sectors.
             st16(&i.bytes[22], 0);
             st32(&i.bytes[36], 0x80000001u);
         },
         ff::FAT_NO_FILESYSTEM},
        {"volume runs past the 32-bit sector space",
         [](Fat12Image& i) {
             // A partition table at sector 0 pointing at the volume moved to
             // sector 1, whose size field claims every sector there is.
             Bytes moved(i.bytes.begin(), i.bytes.begin() + 512);
             // The boot sector is moved to sector 1, and sector 0 gets a partition entry at 446:
             // type byte at +4, start at +8. The volume starts at sector 1 and claims 0xFFFFFFFF
             // sectors, which runs past 2^32.
             std::memset(i.bytes.data(), 0, 512);
             std::memcpy(&i.bytes[512], moved.data(), 512);
             st16(&i.bytes[512 + 19], 0);
             st32(&i.bytes[512 + 32], 0xFFFFFFFFu);
             i.bytes[446 + 4] = 0x01;
             st32(&i.bytes[446 + 8], 1);
             st16(&i.bytes[510], 0xAA55);
         },
         ff::FAT_NO_FILESYSTEM},
        {"partition entry of type 0",
         [](Fat12Image& i) {
             // A start is given, but the type byte is left at 0.
             std::memset(i.bytes.data(), 0, 510);
             st32(&i.bytes[446 + 8], 1);
         },
         ff::FAT_NO_FILESYSTEM},
        {"partition start beyond the image",
         [](Fat12Image& i) {
             std::memset(i.bytes.data(), 0, 510);
             i.bytes[446 + 4] = 0x06;
             // This row expects a disk error rather than no file system, since the start lies past
             // the image's end.
             st32(&i.bytes[446 + 8], 0xFFFFFF00u);
         },
         ff::FAT_DISK_ERROR},
    };
    for (const Row& row : rows)
        EXPECT_EQ(probe(row.damage, [](FatFS& v) { return openResult(v, "FILE.BIN"); }), row.expected)
            << row.what;
}

TEST_F(FatDamaged, ImageBehindAPartitionTableMountsThroughItsFirstEntry)
{
    // The formatter writes the volume at sector 2048; the test puts the
    // partition table in front of it.
    const std::string path = dir.file("part.img");
    { std::ofstream(path, std::ios::binary | std::ios::trunc); }
    fs::resize_file(path, (2048 + 4096) * 512ull);
    // mkfs.fat counts blocks in KiB: 2048 blocks is 4096 sectors, placed after the first 2048.
    mustRun(quote(tool("mkfs.fat")) + " -F 12 --offset=2048 " + quote(path) + " 2048");
    writeAll(dir.file("IN.TXT"), Bytes{'p', 'a', 'r', 't'});
    // The @@1M offset is 2048 × 512 bytes, where the formatter put the volume.
    mustRun("mcopy -i " + quote(path + "@@1M") + " " + quote(dir.file("IN.TXT")) + " ::/IN.TXT");
    Bytes disk = readAll(path);
    uint8_t* entry = &disk[446];
    entry[4] = 0x01;
    st32(entry + 8, 2048);
    st32(entry + 12, 4096);
    st16(&disk[510], 0xAA55);
    FatFS vol(disk.data(), disk.size());
    // A lower-case name finds the upper-case IN.TXT.
    auto f = vol.open("in.txt");
    ASSERT_TRUE(f);
    char text[5] = {};
    EXPECT_EQ(f->read(text, 4), 4u);
    EXPECT_STREQ(text, "part");
}

TEST_F(FatDamaged, ClusterOutsideTheVolumeIsAnInternalError)
{
    const auto fileEntry = [](Fat12Image& i) { return i.find("FILE    BIN"); };
    // The first cluster beyond the volume.
    EXPECT_EQ(probe([&](Fat12Image& i) { st16(fileEntry(i) + 26, 0xFF0); },
                    [](FatFS& v) { return readAllResult(v, "FILE.BIN"); }),
              ff::FAT_INTERNAL_ERROR);
    // A chain that ends too early, and one that points at cluster 1.
    EXPECT_EQ(probe([&](Fat12Image& i) { i.setFat(ld16(fileEntry(i) + 26), 0xFFF); },
                    [](FatFS& v) { return readAllResult(v, "FILE.BIN"); }),
              ff::FAT_INTERNAL_ERROR);
    // Cluster numbers below 2 do not address data.
    EXPECT_EQ(probe([&](Fat12Image& i) { i.setFat(ld16(fileEntry(i) + 26), 1); },
                    [](FatFS& v) { return readAllResult(v, "FILE.BIN"); }),
              ff::FAT_INTERNAL_ERROR);
    // A size without clusters.
    EXPECT_EQ(probe([&](Fat12Image& i) { st16(fileEntry(i) + 26, 0); },
                    [](FatFS& v) { return readAllResult(v, "FILE.BIN"); }),
              ff::FAT_INTERNAL_ERROR);
    // A subdirectory whose cluster is out of range.
    EXPECT_EQ(probe([&](Fat12Image& i) { st16(i.find("SUB        ") + 26, 0xFF0); },
                    [](FatFS& v) { return openResult(v, "SUB/X.TXT"); }),
              ff::FAT_INTERNAL_ERROR);
}

TEST_F(FatDamaged, LoopsEndWithoutHanging)
{
    // The subdirectory's chain points back at itself, its cluster full of
    // entries: a listing ends at the 16-bit entry index.
    const auto loopDir = [](Fat12Image& i) {
        // Every one of the cluster's 2048 / 32 = 64 slots gets a distinct name ("FAA", "FBA", and
        // so on, with attribute 0x20), so the listing never meets an end-of-directory entry.
        const uint32_t cl = ld16(i.find("SUB        ") + 26);
        i.setFat(cl, cl);
        uint8_t* c = i.cluster(cl);
        for (uint32_t e = 0; e < i.clusterBytes / 32; ++e) {
            uint8_t* d = c + 32 * e;
            std::memcpy(d, "F          ", 11);
            d[1] = uint8_t('A' + e % 26);
            d[2] = uint8_t('A' + e / 26);
            d[11] = 0x20;
        }
    };
    EXPECT_EQ(probe(loopDir,
                    [](FatFS& v) {
                        ff::DIR dj;
                        int res = ff::f_opendir(&dj, v.buildFilename("SUB").c_str());
                        unsigned entries = 0;
                        while (res == ff::FAT_OK) {
                            ff::FILINFO info;
                            res = ff::f_readdir(&dj, &info);
                            if (info.fname[0] == 0)
                                break;
                            ++entries;
                        }
                        // The listing stops after 65536 entries and still returns FAT_OK.
                        EXPECT_EQ(entries, 65536u);
                        return res;
                    }),
              ff::FAT_OK);
    EXPECT_EQ(probe(loopDir, [](FatFS& v) { return openResult(v, "SUB/NONE.TXT"); }), ff::FAT_NO_FILE);
    // mkdir in the looping directory must fail; 1 means it returned false.
    EXPECT_EQ(probe(loopDir, [](FatFS& v) { return v.mkdir("SUB/NEW") ? 0 : 1; }), 1);
    // A file whose chain loops: reading stops at its size; removing it ends.
    const auto loopFile = [](Fat12Image& i) {
        uint8_t* e = i.find("FILE    BIN");
        const uint32_t cl = ld16(e + 26);
        // Assumes the file's clusters are consecutive, so the second cluster's entry is sent back
        // to the first; the size is set to 1000000 so the read goes around the loop.
        i.setFat(cl + 1, cl);
        st32(e + 28, 1000000);
    };
    EXPECT_EQ(probe(loopFile, [](FatFS& v) { return readAllResult(v, "FILE.BIN"); }), ff::FAT_OK);
    EXPECT_EQ(probe(loopFile, [](FatFS& v) { return ff::f_unlink(v.buildFilename("FILE.BIN").c_str()); }),
              ff::FAT_OK);
    // ".." entries that loop: the walk up ends at the buffer's length.
    EXPECT_EQ(probe(
                  [](Fat12Image& i) {
                      const uint32_t cl = ld16(i.find("SUB        ") + 26);
                      // The second slot (offset 32) is "..", and its first cluster is set to SUB's
                      // own cluster.
                      st16(i.cluster(cl) + 32 + 26, uint16_t(cl));  // ".." is itself
                  },
                  [](FatFS& v) {
                      char buf[64];
                      EXPECT_EQ(ff::f_chdrive(v.drive()), ff::FAT_OK);
                      EXPECT_EQ(ff::f_chdir(v.buildFilename("SUB").c_str()), ff::FAT_OK);
                      const int res = ff::f_getcwd(buf, sizeof buf);
                      // Drive 0 is set back after getcwd, whatever getcwd returned.
                      ff::f_chdrive(0);
                      return res;
                  }),
              ff::FAT_INTERNAL_ERROR);
}

TEST_F(FatDamaged, AFailingVolumeLeavesTheOthersAlone)
{
    Fat12Image broken = base;
    // Every cluster "in use", in both FATs.
    std::memset(broken.bytes.data() + broken.fatOffset, 0xFF, broken.rootOffset - broken.fatOffset);
    st16(broken.find("FILE    BIN") + 26, 0xFF0);
    Fat12Image good = base;
    // Used to check that no write on either volume reached the good image.
    const Bytes goodBefore = good.bytes;
    FatFS goodVol(good.bytes.data(), good.bytes.size());
    FatFS brokenVol(broken.bytes.data(), broken.bytes.size());

    EXPECT_EQ(readAllResult(brokenVol, "FILE.BIN"), ff::FAT_INTERNAL_ERROR);
    // Fails because no cluster is free.
    EXPECT_FALSE(brokenVol.mkdir("NEW"));
    EXPECT_EQ(readAllResult(goodVol, "FILE.BIN"), ff::FAT_OK);
    EXPECT_EQ(good.bytes, goodBefore);
    auto f = goodVol.open("FILE.BIN");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->size(), 5000u);
}

} // namespace
} // namespace tests_Fat_test_fat_damaged
