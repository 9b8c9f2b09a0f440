#pragma once

// File-system requests of the FILE class (16): open, read, write, seek,
// delete, close and size of a file, and open, read, create and close of a
// directory. The requests carry no handle: the device keeps the open file
// and the open directory, so a caller runs open, transfer and close of one
// file in turn on one thread.
//
// Names and listings come from the device and stay text here; nothing in
// this layer turns them into paths.

#include "Tarvo/Tasks/DizCommandTasks.h"
#include "Tarvo/Tasks/DizTask.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Task {
namespace DIZ {

// 4 bytes (a word or reserved), then the text and its zero byte.
class FileNameCommand : public DizCommandTask {
public:
    FileNameCommand(DizMsgSubId subId, uint32_t word, const std::string& name, EndDevice* device);
    void preparePacket(DizPacket& packet) override;

private:
    uint32_t mWord;
    std::string mName;
};

class FileOpen : public FileNameCommand {
public:
    FileOpen(const std::string& name, bool write, EndDevice* device)
        : FileNameCommand(DIZ_MSG_SUBID_FILE_OPEN, write ? 1 : 0, name, device) {}
    std::string getName() const override { return "DIZ::FileOpen"; }
};

// Reads `count` bytes of the open file in pieces of the device's maximum
// packet size (clamped to 1..1036). A reply is taken only when it answers
// the request outstanding and carries exactly the next bytes: offset =
// received so far, count no more than asked, 8 + count within its data.
class FileRead : public PiecewiseDizTask {
public:
    static constexpr uint32_t kTimeoutMs = 2000;
    // The most a read may ask for when the device names no memory size:
    // the largest file system of a DIZ device (64 MiB of external flash).
    static constexpr uint32_t kMaxFileSize = 64u * 1024u * 1024u;

    FileRead(uint32_t count, EndDevice* device);
    std::string getName() const override { return "DIZ::FileRead"; }
    TaskResult runTask() override;
    bool processResponsePacket(DizPacket& packet) override;
    // Copies min(size, byte count) bytes of the result; returns their number.
    uint32_t getData(uint8_t* destination, uint32_t size) const;
    // A count beyond the device's memory (the largest of its memories, or
    // kMaxFileSize when it names none) ends the task with ERROR, unsent.
    uint32_t memoryLimit() const;
    uint32_t getReceived() const { return mReceived; }

protected:
    void sendPiece() override;
    void beforePieceSent() override;

    uint32_t mCount;
    std::vector<uint8_t> mBuffer;
    uint32_t mPieceSize = 0;
    uint32_t mMissing = 0;
    uint32_t mReceived = 0;
    uint32_t mRequested = 0;
};

// 4 reserved bytes, u32 n, the n bytes (copied).
class FileWrite : public DizCommandTask {
public:
    FileWrite(const uint8_t* bytes, uint32_t length, EndDevice* device);
    std::string getName() const override { return "DIZ::FileWrite"; }
    void preparePacket(DizPacket& packet) override;

private:
    std::vector<uint8_t> mBytes;
};

// u32 position, 4 reserved bytes.
class FileSeek : public DizCommandTask {
public:
    FileSeek(uint32_t position, EndDevice* device)
        : DizCommandTask(DIZ_MSG_ID_FILE, DIZ_MSG_SUBID_FILE_SEEK, device), mPosition(position) {}
    std::string getName() const override { return "DIZ::FileSeek"; }
    void preparePacket(DizPacket& packet) override;

private:
    uint32_t mPosition;
};

class FileDelete : public FileNameCommand {
public:
    FileDelete(const std::string& name, EndDevice* device)
        : FileNameCommand(DIZ_MSG_SUBID_FILE_DELETE, 0, name, device) {}
    std::string getName() const override { return "DIZ::FileDelete"; }
};

class FileClose : public DizCommandTask {
public:
    explicit FileClose(EndDevice* device)
        : DizCommandTask(DIZ_MSG_ID_FILE, DIZ_MSG_SUBID_FILE_CLOSE, device) {}
    std::string getName() const override { return "DIZ::FileClose"; }
};

// The size of the open file: u32 from reply bytes 4-7.
class FileSize : public DizTask {
public:
    explicit FileSize(EndDevice* device) : DizTask(DIZ_MSG_ID_FILE, device) {}
    std::string getName() const override { return "DIZ::FileSize"; }
    void preparePacket(DizPacket& packet) override;
    bool processResponsePacket(DizPacket& packet) override;
    uint32_t getSize() const { return mSize; }

private:
    uint32_t mSize = 0;
};

class DirectoryOpen : public FileNameCommand {
public:
    DirectoryOpen(const std::string& path, EndDevice* device)
        : FileNameCommand(DIZ_MSG_SUBID_FILE_DIRECTORY_OPEN, 0, path, device) {}
    std::string getName() const override { return "DIZ::DirectoryOpen"; }
};

// Lists the open directory over as many replies as the device needs. Each
// reply: u32 entry count n, byte 4 bit 0 end of directory, from byte 8 the n
// entries (u32 type, u32 name length L, the name and a zero byte, the next
// entry L + 9 bytes further). Entries and replies are bounded by the reply's
// data size and by the caps below.
class DirectoryRead : public DizTask {
public:
    struct DirEntry {
        uint32_t type = 0;
        std::string name;
    };
    static constexpr uint32_t kTimeoutMs = 5000;
    // A listing longer than this is not a directory of a wrist device.
    static constexpr std::size_t kMaxEntries = 4096;
    static constexpr std::size_t kMaxReplies = 1024;

    explicit DirectoryRead(EndDevice* device) : DizTask(DIZ_MSG_ID_FILE, device) {}
    std::string getName() const override { return "DIZ::DirectoryRead"; }
    TaskResult runTask() override;
    bool processResponsePacket(DizPacket& packet) override;
    const std::vector<DirEntry>& getEntries() const { return mEntries; }
    // After a failed listing: the entries its replies named before it
    // failed, which tell part of what the directory holds.
    const std::vector<DirEntry>& getEntriesBeforeFailure() const { return mEntriesBeforeFailure; }

protected:
    std::vector<DirEntry> mEntries;
    std::vector<DirEntry> mEntriesBeforeFailure;
    std::size_t mReplies = 0;
    bool mSendNext = false;
};

// Creating a directory has no sub-id among the FILE names; the caller gives
// the one its device uses.
class DirectoryCreate : public FileNameCommand {
public:
    DirectoryCreate(const std::string& path, DizMsgSubId subId, EndDevice* device)
        : FileNameCommand(subId, 0, path, device) {}
    std::string getName() const override { return "DIZ::DirectoryCreate"; }
};

class DirectoryClose : public DizCommandTask {
public:
    explicit DirectoryClose(EndDevice* device)
        : DizCommandTask(DIZ_MSG_ID_FILE, DIZ_MSG_SUBID_FILE_DIRECTORY_CLOSE, device) {}
    std::string getName() const override { return "DIZ::DirectoryClose"; }
};

} // namespace DIZ
} // namespace Task
