// Round trips with the standard tools, on FAT12, FAT16 and FAT32 images, each
// used once as an image file and once loaded into memory.
#include "FatTestSupport.h"

#include "Tarvo/Filesystem/Fat/ff.h"

#include <algorithm>
#include <map>
#include <set>

namespace tests_Fat_test_fat_images {
using namespace FatTest;
using Tarvo::FatFS;

namespace {

struct Mode {
    int fatBits;
    bool memory;
};

std::string modeName(const ::testing::TestParamInfo<Mode>& info)
{
    return "FAT" + std::to_string(info.param.fatBits) + (info.param.memory ? "_memory" : "_file");
}

class FatImageTest : public ::testing::TestWithParam<Mode> {
protected:
    void SetUp() override { makeImage(image, GetParam().fatBits); }

    void mountVolume()
    {
        if (GetParam().memory)
            vol = FatFS::load(image);
        else
            vol = std::make_unique<FatFS>(image);
        ASSERT_TRUE(vol);
    }

    // Makes what the module wrote visible to the tools.
    void writeBack()
    {
        if (GetParam().memory) {
            ASSERT_TRUE(vol->save(image));
        }
    }

    uint8_t expectedType() const
    {
        switch (GetParam().fatBits) {
        case 12: return ff::FS_FAT12;
        case 16: return ff::FS_FAT16;
        default: return ff::FS_FAT32;
        }
    }

    std::string path(const std::string& p) const { return vol->buildFilename(p); }

    std::map<std::string, ff::FILINFO> listing(const std::string& dirPath)
    {
        std::map<std::string, ff::FILINFO> entries;
        ff::DIR dj;
        EXPECT_EQ(ff::f_opendir(&dj, path(dirPath).c_str()), ff::FAT_OK);
        for (int guard = 0; guard < 1000; ++guard) {
            ff::FILINFO info;
            EXPECT_EQ(ff::f_readdir(&dj, &info), ff::FAT_OK);
            if (info.fname[0] == 0)
                break;
            entries[info.fname] = info;
        }
        return entries;
    }

    TempDir dir;
    std::string image = dir.file("volume.img");
    std::unique_ptr<FatFS> vol;
};

TEST_P(FatImageTest, ReadsWhatTheToolsCopied)
{
    const Bytes readme = {'h', 'e', 'l', 'l', 'o', '\n'};
    const Bytes data = randomBytes(70001, 7);
    writeAll(dir.file("readme.txt"), readme);
    writeAll(dir.file("DATA.BIN"), data);
    writeAll(dir.file("Long File Name.txt"), Bytes(3, 'x'));
    writeAll(dir.file("GONE.TXT"), Bytes(10, 'g'));
    mcopyIn(image, dir.file("readme.txt"), "/readme.txt");
    mcopyIn(image, dir.file("Long File Name.txt"), "/Long File Name.txt");
    mcopyIn(image, dir.file("GONE.TXT"), "/GONE.TXT");
    mmd(image, "/LOGS");
    mcopyIn(image, dir.file("DATA.BIN"), "/LOGS/DATA.BIN");
    mustRun("mdel -i " + quote(image) + " ::/GONE.TXT");
    mountVolume();

    // Found by its short name in any letter case, read whole.
    auto file = vol->open("README.txt");
    ASSERT_TRUE(file);
    EXPECT_EQ(vol->workArea()->fs_type, expectedType());
    Bytes got(file->size());
    EXPECT_EQ(file->read(got.data(), uint32_t(got.size())), readme.size());
    EXPECT_EQ(got, readme);

    // Read in uneven pieces across sectors and clusters.
    file = vol->open("logs/data.bin");
    ASSERT_TRUE(file);
    ASSERT_EQ(file->size(), data.size());
    Bytes pieces;
    uint8_t chunk[1777];
    for (uint32_t n; (n = file->read(chunk, sizeof chunk)) > 0;)
        pieces.insert(pieces.end(), chunk, chunk + n);
    EXPECT_EQ(pieces, data);
    // Seek back into the middle and read a span that crosses a sector end.
    EXPECT_EQ(file->seek(1000), 1000u);
    EXPECT_EQ(file->read(chunk, 600), 600u);
    EXPECT_TRUE(std::equal(chunk, chunk + 600, data.begin() + 1000));

    // Listing: upper-case short names, sizes, the directory bit; no deleted
    // entry and no long-name entry.
    const auto entries = listing("/");
    std::set<std::string> names;
    for (const auto& e : entries)
        names.insert(e.first);
    EXPECT_EQ(names, (std::set<std::string>{"README.TXT", "LONGFI~1.TXT", "LOGS"}));
    EXPECT_EQ(entries.at("README.TXT").fsize, readme.size());
    EXPECT_FALSE(entries.at("README.TXT").fattrib & ff::AM_DIR);
    EXPECT_TRUE(entries.at("LOGS").fattrib & ff::AM_DIR);
    EXPECT_EQ(listing("/LOGS").at("DATA.BIN").fsize, data.size());

    // The same through the volume's iterator.
    std::set<std::string> iterated;
    int dirs = 0;
    for (auto it = vol->readDir("/"); !(++it).atEnd();) {
        iterated.insert(it.fileName());
        dirs += it.isDir() ? 1 : 0;
    }
    EXPECT_EQ(iterated, names);
    EXPECT_EQ(dirs, 1);
}

TEST_P(FatImageTest, WritesWhatTheToolsRead)
{
    mountVolume();
    const Bytes big = randomBytes(70001, 11);
    const Bytes thousand = randomBytes(1000, 12);

    ASSERT_TRUE(vol->mkdir("LOGS"));
    ASSERT_TRUE(vol->mkdir("LOGS/DEEP"));
    {
        auto file = vol->create("LOGS/DEEP/OUT.BIN");
        ASSERT_TRUE(file);
        // Uneven pieces, so some writes end mid-sector and some span whole ones.
        for (size_t pos = 0; pos < big.size();) {
            const uint32_t n = uint32_t(std::min<size_t>(3000, big.size() - pos));
            ASSERT_EQ(file->write(big.data() + pos, n), n);
            pos += n;
        }
    }
    {
        auto file = vol->create("new.txt");
        ASSERT_TRUE(file);
        ASSERT_EQ(file->write(thousand.data(), 1000), 1000u);
        EXPECT_EQ(file->size(), 1000u);
    }
    // The closed file's entry: size, archive bit, date and time 0.
    ff::FILINFO info;
    ASSERT_EQ(ff::f_stat(path("NEW.TXT").c_str(), &info), ff::FAT_OK);
    EXPECT_EQ(info.fsize, 1000u);
    EXPECT_EQ(info.fattrib, ff::AM_ARC);
    EXPECT_EQ(info.fdate, 0);
    EXPECT_EQ(info.ftime, 0);
    // Read back through the module before the tools look.
    {
        auto file = vol->open("logs/deep/out.bin");
        ASSERT_TRUE(file);
        Bytes back(big.size());
        EXPECT_EQ(file->read(back.data(), uint32_t(back.size())), big.size());
        EXPECT_EQ(back, big);
    }
    writeBack();

    const std::string tree = mdirTree(image);
    EXPECT_NE(tree.find("::/NEW.TXT"), std::string::npos) << tree;
    EXPECT_NE(tree.find("::/LOGS/DEEP/OUT.BIN"), std::string::npos) << tree;
    EXPECT_EQ(mtype(image, "/LOGS/DEEP/OUT.BIN"), big);
    EXPECT_EQ(mtype(image, "/NEW.TXT"), thousand);
    EXPECT_TRUE(fsckClean(image));
}

TEST_P(FatImageTest, ChangesTheTreeAndTheToolsAgree)
{
    writeAll(dir.file("KEEP.TXT"), Bytes(5000, 'k'));
    mcopyIn(image, dir.file("KEEP.TXT"), "/KEEP.TXT");
    mountVolume();
    const std::string d = path("");

    uint32_t freeBefore = 0;
    ff::FATFS* work = nullptr;
    ASSERT_EQ(ff::f_getfree(d.c_str(), &freeBefore, &work), ff::FAT_OK);
    EXPECT_EQ(work, vol->workArea());

    ASSERT_EQ(ff::f_mkdir(path("A").c_str()), ff::FAT_OK);
    ASSERT_EQ(ff::f_mkdir(path("B").c_str()), ff::FAT_OK);
    EXPECT_EQ(ff::f_mkdir(path("A").c_str()), ff::FAT_EXISTS);
    // A new directory holds "." and "..".
    const auto inA = listing("/A");
    EXPECT_EQ(inA.size(), 2u);
    EXPECT_TRUE(inA.count(".") && inA.count(".."));
    {
        auto file = vol->create("A/F.TXT");
        ASSERT_TRUE(file);
        ASSERT_EQ(file->write("abc", 3), 3u);
    }
    ASSERT_TRUE(vol->mkdir("A/SUB"));

    // Denied removals: non-empty directory, read-only file, current directory.
    EXPECT_EQ(ff::f_unlink(path("A").c_str()), ff::FAT_DENIED);
    ASSERT_EQ(ff::f_chmod(path("KEEP.TXT").c_str(), ff::AM_RDO, ff::AM_RDO), ff::FAT_OK);
    EXPECT_EQ(ff::f_unlink(path("KEEP.TXT").c_str()), ff::FAT_DENIED);
    ASSERT_EQ(ff::f_chdir(path("A/SUB").c_str()), ff::FAT_OK);
    EXPECT_EQ(ff::f_unlink(path("/A/SUB").c_str()), ff::FAT_DENIED);
    ASSERT_EQ(ff::f_chdir(path("/").c_str()), ff::FAT_OK);
    ASSERT_EQ(ff::f_chmod(path("KEEP.TXT").c_str(), 0, ff::AM_RDO | ff::AM_DIR), ff::FAT_OK);
    ff::FILINFO info;
    ASSERT_EQ(ff::f_stat(path("KEEP.TXT").c_str(), &info), ff::FAT_OK);
    EXPECT_EQ(info.fattrib & (ff::AM_RDO | ff::AM_DIR), 0);

    // utime sets the entry's date and time.
    ff::FILINFO stamp;
    stamp.fdate = uint16_t(((2016 - 1980) << 9) | (3 << 5) | 4);
    stamp.ftime = uint16_t((12 << 11) | (34 << 5) | 28);
    ASSERT_EQ(ff::f_utime(path("KEEP.TXT").c_str(), &stamp), ff::FAT_OK);
    ASSERT_EQ(ff::f_stat(path("KEEP.TXT").c_str(), &info), ff::FAT_OK);
    EXPECT_EQ(info.fdate, stamp.fdate);
    EXPECT_EQ(info.ftime, stamp.ftime);

    // Rename a file across directories, and a directory to another parent:
    // its ".." must follow (fsck checks it, and so does the walk up below).
    ASSERT_EQ(ff::f_rename(path("A/F.TXT").c_str(), "/B/G.TXT"), ff::FAT_OK);
    EXPECT_EQ(ff::f_rename(path("KEEP.TXT").c_str(), "/B/G.TXT"), ff::FAT_EXISTS);
    EXPECT_EQ(ff::f_rename(path("KEEP.TXT").c_str(), "0:/X.TXT"), ff::FAT_INVALID_NAME);
    ASSERT_EQ(ff::f_rename(path("A/SUB").c_str(), "/B/MOVED"), ff::FAT_OK);
    ASSERT_EQ(ff::f_chdir(path("/B/MOVED/..").c_str()), ff::FAT_OK);
    char cwd[64];
    ASSERT_EQ(ff::f_chdrive(vol->drive()), ff::FAT_OK);
    ASSERT_EQ(ff::f_getcwd(cwd, sizeof cwd), ff::FAT_OK);
    EXPECT_EQ(std::string(cwd), path("B"));
    ASSERT_EQ(ff::f_chdir(path("/").c_str()), ff::FAT_OK);
    EXPECT_EQ(ff::f_stat(path("A/F.TXT").c_str(), &info), ff::FAT_NO_FILE);
    ASSERT_EQ(ff::f_stat(path("B/G.TXT").c_str(), &info), ff::FAT_OK);
    EXPECT_EQ(info.fsize, 3u);
    EXPECT_TRUE(info.fattrib & ff::AM_ARC);

    // Now empty, A goes; its cluster is free again.
    ASSERT_EQ(ff::f_unlink(path("A").c_str()), ff::FAT_OK);
    uint32_t freeAfter = 0;
    ASSERT_EQ(ff::f_getfree(d.c_str(), &freeAfter, &work), ff::FAT_OK);
    EXPECT_EQ(freeAfter, freeBefore - 3) << "B, B/MOVED and B/G.TXT hold one cluster each";
    writeBack();

    const std::string tree = mdirTree(image);
    EXPECT_NE(tree.find("::/B/G.TXT"), std::string::npos) << tree;
    EXPECT_NE(tree.find("::/B/MOVED/"), std::string::npos) << tree;
    EXPECT_EQ(tree.find("::/A/"), std::string::npos) << tree;
    EXPECT_EQ(mtype(image, "/B/G.TXT"), (Bytes{'a', 'b', 'c'}));
    EXPECT_TRUE(fsckClean(image));
    // The free count the module keeps matches a count from scratch.
    vol.reset();
    mountVolume();
    uint32_t recount = 0;
    ASSERT_EQ(ff::f_getfree(path("").c_str(), &recount, &work), ff::FAT_OK);
    EXPECT_EQ(recount, freeAfter);
}

// Long names written by the tools: the module reads only the short entry,
// but deleting or moving a file or directory must take its long-name entries
// with it, or the checker finds them orphaned. Some runs cross a sector of
// the directory, and a long name that stays must keep its entries.
TEST_P(FatImageTest, LongNamesGoWithTheirShortEntry)
{
    const std::vector<std::string> longNames = {
        "Long File Name.txt",                              // LONGFI~1.TXT
        "A rather long file name that spans entries.bin",  // ARATHE~1.BIN, 4 parts
        "Kept with its long name.txt",                     // KEPTWI~1.TXT
        "Moved away and renamed.dat",                      // MOVEDA~1.DAT
        "Yet another long one for the sector end.log",     // YETANO~1.LOG
    };
    for (const std::string& name : longNames) {
        writeAll(dir.file(name), Bytes(700, uint8_t(name.size())));
        mcopyIn(image, dir.file(name), "/" + name);
    }
    mmd(image, "/Directory With Long Name");   // DIRECT~1
    mmd(image, "/Empty Directory Long Name");  // EMPTYD~1
    mmd(image, "/Target");                     // TARGET
    writeAll(dir.file("inner.txt"), Bytes{'i'});
    mcopyIn(image, dir.file("inner.txt"), "/Directory With Long Name/Inner long name.txt");
    ASSERT_TRUE(fsckClean(image)) << "the tools' image is clean to begin with";
    mountVolume();

    const auto before = listing("/");
    for (const char* shortName : {"LONGFI~1.TXT", "ARATHE~1.BIN", "KEPTWI~1.TXT", "MOVEDA~1.DAT",
                                  "YETANO~1.LOG", "DIRECT~1", "EMPTYD~1", "TARGET"})
        ASSERT_TRUE(before.count(shortName)) << shortName;

    EXPECT_EQ(ff::f_unlink(path("LONGFI~1.TXT").c_str()), ff::FAT_OK);
    EXPECT_EQ(ff::f_unlink(path("ARATHE~1.BIN").c_str()), ff::FAT_OK);
    EXPECT_EQ(ff::f_unlink(path("EMPTYD~1").c_str()), ff::FAT_OK);
    EXPECT_EQ(ff::f_unlink(path("DIRECT~1/INNERL~1.TXT").c_str()), ff::FAT_OK);
    EXPECT_EQ(ff::f_rename(path("MOVEDA~1.DAT").c_str(), "/TARGET/MOVED.DAT"), ff::FAT_OK);
    EXPECT_EQ(ff::f_rename(path("YETANO~1.LOG").c_str(), "/SAMEDIR.LOG"), ff::FAT_OK);
    EXPECT_EQ(ff::f_rename(path("DIRECT~1").c_str(), "/TARGET/SUBDIR"), ff::FAT_OK);
    writeBack();

    EXPECT_TRUE(fsckClean(image));
    const std::string tree = mdirTree(image);
    for (const char* gone : {"::/Long File Name.txt", "::/A rather long", "::/Moved away",
                             "::/Yet another", "::/Directory With", "::/Empty Directory",
                             "Inner long name"})
        EXPECT_EQ(tree.find(gone), std::string::npos) << gone << "\n" << tree;
    for (const char* kept : {"::/Kept with its long name.txt", "::/Target/MOVED.DAT",
                             "::/SAMEDIR.LOG", "::/Target/SUBDIR/"})
        EXPECT_NE(tree.find(kept), std::string::npos) << kept << "\n" << tree;
    EXPECT_EQ(mtype(image, "/Kept with its long name.txt"), Bytes(700, uint8_t(27)));
}

// A directory moved into its own subtree would hang from itself, out of reach
// of the root: refused, whichever way the new path reaches the subtree.
TEST_P(FatImageTest, ADirectoryDoesNotMoveIntoItsOwnSubtree)
{
    mountVolume();
    for (const char* d : {"A", "A/B", "A/B/C", "D"})
        ASSERT_TRUE(vol->mkdir(d)) << d;
    {
        auto file = vol->create("A/B/C/F.TXT");
        ASSERT_TRUE(file);
        ASSERT_EQ(file->write("abc", 3), 3u);
    }
    EXPECT_EQ(ff::f_rename(path("A").c_str(), "/A/X"), ff::FAT_DENIED);
    EXPECT_EQ(ff::f_rename(path("A").c_str(), "/A/B/C/X"), ff::FAT_DENIED);
    EXPECT_EQ(ff::f_rename(path("A/B").c_str(), "/A/B/C/X"), ff::FAT_DENIED);
    // A relative new path starts in the current directory, here inside A.
    ASSERT_EQ(ff::f_chdir(path("/A/B").c_str()), ff::FAT_OK);
    EXPECT_EQ(ff::f_rename(path("/A").c_str(), "X"), ff::FAT_DENIED);
    EXPECT_EQ(ff::f_rename(path("/A").c_str(), "C/X"), ff::FAT_DENIED);
    ASSERT_EQ(ff::f_chdir(path("/").c_str()), ff::FAT_OK);
    // Moves out of the subtree, beside it and within the same parent go.
    EXPECT_EQ(ff::f_rename(path("A/B/C").c_str(), "/D/C"), ff::FAT_OK);
    EXPECT_EQ(ff::f_rename(path("A").c_str(), "/D/C/A"), ff::FAT_OK);
    EXPECT_EQ(ff::f_rename(path("D/C/A/B").c_str(), "/D/C/A/B2"), ff::FAT_OK);
    writeBack();

    EXPECT_TRUE(fsckClean(image));
    const std::string tree = mdirTree(image);
    for (const char* kept : {"::/D/C/F.TXT", "::/D/C/A/B2/"})
        EXPECT_NE(tree.find(kept), std::string::npos) << kept << "\n" << tree;
    EXPECT_EQ(mtype(image, "/D/C/F.TXT"), (Bytes{'a', 'b', 'c'}));
}

INSTANTIATE_TEST_SUITE_P(Images, FatImageTest,
                         ::testing::Values(Mode{12, false}, Mode{12, true}, Mode{16, false},
                                           Mode{16, true}, Mode{32, false}, Mode{32, true}),
                         modeName);

} // namespace
} // namespace tests_Fat_test_fat_images
