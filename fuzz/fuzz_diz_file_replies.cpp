// Replies to the file read, file size and directory read tasks built from
// arbitrary bytes. Whatever arrives, a file read never writes outside its
// buffer nor takes more than it asked, a directory listing stays within its
// caps, and no reply is read past its data area.

#include "FuzzTarget.h"
#include "Tarvo/Tasks/DizFileTasks.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace fuzz_diz_file_replies {
namespace {

// Stands in for a real device so the tasks have an owner; it reports nothing and its identity
// strings are fixed.
class FuzzDevice : public EndDevice {
public:
    FuzzDevice() : EndDevice() {}
    bool queryDevice() override { return false; }
    std::string getName() override { return "Fuzz"; }
    std::string getSerialNumber() override { return "F"; }
    std::string getClassName() override { return "FuzzDevice"; }
    std::string getDeviceFamily() override { return "Fuzz"; }
};

class FuzzFileRead : public Task::DIZ::FileRead {
public:
    using FileRead::FileRead;
    // Puts the task in the state it would be in after sending read request `number`. The requested
    // amount is clamped to what is still missing: with mCount 9 and mReceived 4, asking for 1016
    // gives mRequested 5 and mMissing 5.
    void expect(uint16_t number, uint32_t requested) {
        mHasOutstanding = true;
        mOutstandingSubId = DIZ_MSG_SUBID_FILE_READ;
        mOutstandingNumber = number;
        mRequested = std::min(requested, mCount - mReceived);
        mMissing = mCount - mReceived;
    }
};

class FuzzFileSize : public Task::DIZ::FileSize {
public:
    using FileSize::FileSize;
    // Marks size request `number` as outstanding, so the next reply is judged against that number
    // and sub-id.
    void expect(uint16_t number) {
        mHasOutstanding = true;
        mOutstandingSubId = DIZ_MSG_SUBID_FILE_SIZE;
        mOutstandingNumber = number;
    }
};

class FuzzDirectoryRead : public Task::DIZ::DirectoryRead {
public:
    using DirectoryRead::DirectoryRead;
    // Marks directory request `number` as outstanding, in the same way as the size task.
    void expect(uint16_t number) {
        mHasOutstanding = true;
        mOutstandingSubId = DIZ_MSG_SUBID_FILE_DIRECTORY_READ;
        mOutstandingNumber = number;
    }
};

// Each record: [flags][number match][length low][length high] data...
struct Record {
    uint8_t flags;
    // Taken from the low bit of the second header byte, it decides whether the reply carries the
    // expected packet number or a stale one.
    bool matches;
    std::vector<uint8_t> data;
};

// Reads the length as little-endian and clamps it to the input that remains. Example: header 00 01
// 05 00 with 3 bytes left gives a length of 3. A tail shorter than four bytes is dropped.
std::vector<Record> records(const uint8_t* data, std::size_t size) {
    std::vector<Record> out;
    std::size_t at = 0;
    while (at + 4 <= size) {
        Record r;
        r.flags = data[at];
        r.matches = (data[at + 1] & 1) != 0;
        const std::size_t length =
            std::min<std::size_t>(size_t(data[at + 2]) | (size_t(data[at + 3]) << 8), size - at - 4);
        // Data is cut to kDizMaxDataSize, but `at` still advances by the full length, so the next
        // record starts after all of this one's bytes.
        r.data.assign(data + at + 4, data + at + 4 + std::min(length, kDizMaxDataSize));
        out.push_back(std::move(r));
        at += 4 + length;
    }
    return out;
}

DizPacket packetOf(const Record& r, uint8_t subId, uint16_t number) {
    DizPacket p;
    p.header.id = DIZ_MSG_ID_FILE;
    p.header.subId = subId;
    p.header.flags = r.flags;
    // A record that does not match gets number + 1, so the mismatched-number path in each task is
    // exercised.
    p.header.packetNumber = r.matches ? number : uint16_t(number + 1);
    p.header.dataSize = uint32_t(r.data.size());
    std::copy(r.data.begin(), r.data.end(), p.data.begin());
    return p;
}

} // namespace

TARVO_FUZZ_TARGET(diz_file_replies) {
    if (size < 1)
        return 0;
    FuzzDevice device;
    // Gives counts from 1 up to 2041 (255 * 8 + 1).
    const uint32_t count = uint32_t(data[0]) * 8 + 1;
    const auto input = records(data + 1, size - 1);

    FuzzFileRead read(count, &device);
    FuzzFileSize fileSize(&device);
    FuzzDirectoryRead directory(&device);
    uint16_t number = 1;
    // Each record is fed to all three tasks in turn, and all three are primed with the same
    // number, which advances once per record.
    for (const Record& r : input) {
        read.expect(number, 1016);
        DizPacket p = packetOf(r, DIZ_MSG_SUBID_FILE_READ, number);
        read.processPacket(p);
        if (read.getReceived() > count)
            __builtin_trap();

        fileSize.expect(number);
        p = packetOf(r, DIZ_MSG_SUBID_FILE_SIZE, number);
        fileSize.processPacket(p);

        directory.expect(number);
        p = packetOf(r, DIZ_MSG_SUBID_FILE_DIRECTORY_READ, number);
        directory.processPacket(p);
        if (directory.getEntries().size() > Task::DIZ::DirectoryRead::kMaxEntries)
            __builtin_trap();
        for (const auto& entry : directory.getEntries())
            if (entry.name.size() > kDizMaxDataSize)
                __builtin_trap();
        ++number;
    }
    // The 16 bytes past `count` are guards filled with 0xA5. If any of them changes, getData wrote
    // past the length it was given.
    std::vector<uint8_t> out(count + 16, 0xA5);
    if (read.getData(out.data(), count) > count)
        __builtin_trap();
    for (std::size_t i = count; i < out.size(); ++i)
        if (out[i] != 0xA5)
            __builtin_trap();
    return 0;
}
} // namespace fuzz_diz_file_replies
