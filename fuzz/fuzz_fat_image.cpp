// A FAT image is device input (the file-system part of a device's flash, or
// an image file handed to a device). Mount it from memory, open and read every
// file, and list every directory. A damaged image can make directories loop,
// so the walk is bounded in depth and in entries; within those bounds the
// module must end every operation by itself, and never touch memory outside
// the image.
#include "FuzzTarget.h"
#include "Tarvo/Filesystem/Fat/Fat.h"
#include "Tarvo/Filesystem/Fat/ff.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace fuzz_fat_image {
namespace {

constexpr int kMaxDepth = 4;
constexpr unsigned kMaxEntries = 4096;
constexpr uint32_t kMaxRead = 1 << 20;

void walk(Tarvo::FatFS& vol, const std::string& dir, int depth, unsigned& entries)
{
    ff::DIR dj;
    if (ff::f_opendir(&dj, vol.buildFilename(dir).c_str()) != ff::FAT_OK)
        return;
    while (entries < kMaxEntries) {
        ff::FILINFO info;
        if (ff::f_readdir(&dj, &info) != ff::FAT_OK || info.fname[0] == 0)
            break;
        ++entries;
        const std::string name = info.fname;
        if (name == "." || name == "..")
            continue;
        const std::string path = dir + "/" + name;
        if (info.fattrib & ff::AM_DIR) {
            if (depth < kMaxDepth)
                walk(vol, path, depth + 1, entries);
            continue;
        }
        ff::FIL f;
        if (ff::f_open(&f, vol.buildFilename(path).c_str(), ff::FA_READ) != ff::FAT_OK)
            continue;
        std::vector<uint8_t> buf(4096);
        uint32_t total = 0, n = 0;
        while (total < kMaxRead && ff::f_read(&f, buf.data(), uint32_t(buf.size()), &n) == ff::FAT_OK &&
               n > 0)
            total += n;
        ff::f_close(&f);
    }
}

} // namespace

TARVO_FUZZ_TARGET(fat_image)
{
    // The volume reads the caller's buffer; a copy keeps the input const.
    std::vector<uint8_t> image(data, data + size);
    Tarvo::FatFS vol(image.data(), image.size());
    unsigned entries = 0;
    walk(vol, "", 0, entries);
    auto file = vol.open("CVPMEM.DAT");
    if (file) {
        uint8_t buf[512];
        file->read(buf, sizeof buf);
    }
    return 0;
}
} // namespace fuzz_fat_image
