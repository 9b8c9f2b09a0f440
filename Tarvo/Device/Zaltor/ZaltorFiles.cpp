/*
 * Reads, sizes, writes and lists files on the device, or in a FAT image once m_volume is set.
 * loadFile, loadFileUnlessMarked and fileSize all go through openFile; the device path holds the
 * exchange lock from the open to the close. A failed task inside a transfer is thrown as
 * FileException and caught where the file was opened, so every file that opened is closed again.
 * Marks are built by fileMarkOf from markedParts and partsDigest, read back by parseFileMark, and
 * compared by openFile, which reads only the covered parts.
 */
#include "Tarvo/Device/Zaltor/ZaltorDevice.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/Device/Logging/BZML/ZmlParser.h"
#include "Tarvo/Filesystem/Fat/Fat.h"
#include "Tarvo/Storage/LogContentKey.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <string>

namespace {

// A file transfer that broke off: carries the failed task's result to the
// operation that opened the file, which closes it.
class FileException : public Tarvo::TarvoException {
public:
    // The code passed to TarvoException is always 0; the task's result is what callers act on.
    explicit FileException(Task::TaskResult result) : TarvoException("File exception", 0), m_result(result) {}
    Task::TaskResult result() const { return m_result; }

private:
    Task::TaskResult m_result;
};

} // namespace

DeviceResult ZaltorDevice::loadFile(const std::string& name, std::vector<uint8_t>& buffer)
{
    uint32_t size = 0;
    return openFile(name, size, &buffer);
}

DeviceResult ZaltorDevice::loadFileUnlessMarked(const std::string& name, const std::vector<std::string>& marks,
                                                std::vector<uint8_t>& buffer, std::optional<std::size_t>& matched)
{
    uint32_t size = 0;
    return openFile(name, size, &buffer, marks, &matched);
}

DeviceResult ZaltorDevice::fileSize(const std::string& name, uint32_t& size)
{
    return openFile(name, size, nullptr);
}

std::pair<std::pair<uint32_t, uint32_t>, std::pair<uint32_t, uint32_t>>
ZaltorDevice::markedParts(uint32_t size, uint32_t dataOffset)
{
    // Clamping the offset to the size keeps size - firstBegin from wrapping. For size 1000 and
    // offset 40: first [40,168), second begins at max(168, 872), so [872,1000). For size 200:
    // second is max(168, 72), so [168,200). For size 100: first [40,100), second [100,100), empty.
    // The second part never starts before the first ends, so no byte is covered twice.
    const uint32_t firstBegin = std::min(dataOffset, size);
    const uint32_t firstEnd = firstBegin + std::min(kMarkSpan, size - firstBegin);
    const uint32_t secondBegin = std::max(firstEnd, size >= kMarkSpan ? size - kMarkSpan : 0u);
    return {{firstBegin, firstEnd}, {secondBegin, size}};
}

namespace {

// The digest of the parts of a whole file's `bytes` that a mark covers.
std::string partsDigest(const uint8_t* bytes, const std::pair<uint32_t, uint32_t>& first,
                        const std::pair<uint32_t, uint32_t>& second)
{
    // The ranges must lie within `bytes`. The first part comes before the second, which is the
    // order openFile's device path reads them in, so both give the same digest.
    std::vector<uint8_t> parts(bytes + first.first, bytes + first.second);
    parts.insert(parts.end(), bytes + second.first, bytes + second.second);
    return Tarvo::logContentKey(parts.data(), parts.size());
}

bool readNumber(const std::string& text, uint32_t& value)
{
    // At most ten digits keeps stoull in range; "4294967296" passes this test and is refused
    // below. Leading zeros are accepted.
    if (text.empty() || text.size() > 10 || !std::all_of(text.begin(), text.end(), [](unsigned char c) {
            return std::isdigit(c) != 0;
        }))
        return false;
    const unsigned long long number = std::stoull(text);
    if (number > UINT32_MAX)
        return false;
    value = uint32_t(number);
    return true;
}

} // namespace

std::string ZaltorDevice::fileMarkOf(const std::vector<uint8_t>& bytes)
{
    // An offset of 0 means the bytes are no markup message; the empty mark then matches no file.
    const std::size_t offset = BZML::ZmlParser::dataOffset(bytes.data(), bytes.size());
    if (offset == 0)
        return std::string();
    const auto parts = markedParts(uint32_t(bytes.size()), uint32_t(offset));
    return std::to_string(bytes.size()) + ":" + std::to_string(offset) + ":" +
           partsDigest(bytes.data(), parts.first, parts.second);
}

bool ZaltorDevice::parseFileMark(const std::string& text, FileMark& mark)
{
    const std::size_t first = text.find(':');
    // Both colons are needed. The digest is everything after the second one, so a third colon
    // fails the hex test below. Example: "1000:40:" followed by 64 hex digits.
    const std::size_t second = first == std::string::npos ? first : text.find(':', first + 1);
    if (second == std::string::npos)
        return false;
    FileMark read;
    read.digest = text.substr(second + 1);
    // Only 64 lowercase hex digits are taken, and an offset past the size is refused.
    if (!readNumber(text.substr(0, first), read.size) ||
        !readNumber(text.substr(first + 1, second - first - 1), read.dataOffset) || read.dataOffset > read.size ||
        read.digest.size() != 64 || !std::all_of(read.digest.begin(), read.digest.end(), [](unsigned char c) {
            return std::isdigit(c) != 0 || (c >= 'a' && c <= 'f');
        }))
        return false;
    // `mark` is written only on success; a failed parse leaves the caller's value as it was.
    mark = read;
    return true;
}

DeviceResult ZaltorDevice::openFile(const std::string& name, uint32_t& size, std::vector<uint8_t>* buffer,
                                    const std::vector<std::string>& marks, std::optional<std::size_t>* matched)
{
    // Outputs are reset first so that every early return leaves them empty.
    size = 0;
    if (buffer)
        buffer->clear();
    if (matched)
        matched->reset();
    // The marks a file of `fileSize` may match, with their index.
    auto candidates = [&marks](uint32_t fileSize) {
        std::vector<std::pair<std::size_t, FileMark>> out;
        for (std::size_t i = 0; i < marks.size(); ++i) {
            FileMark mark;
            if (parseFileMark(marks[i], mark) && mark.size == fileSize)
                out.emplace_back(i, mark);
        }
        return out;
    };
    if (m_volume) {
        std::unique_ptr<Tarvo::FatFS::File> file = m_volume->open(name);
        if (!file)
            return DEVICE_RESULT_ERROR;
        size = file->size();
        // Without a buffer the call only wants the size (fileSize).
        if (!buffer) {
            file->close();
            return DEVICE_RESULT_OK;
        }
        if (size > getExtFlashSize()) {
            TLOG_ERROR("ZaltorDevice::loadFile: %s claims %u bytes, more than the device's memory; not read",
                       name.c_str(), unsigned(size));
            file->close();
            return DEVICE_RESULT_NOT_VALID_DATA;
        }
        buffer->resize(size);
        // A zero-size file is not read and gives an empty buffer with OK.
        const uint32_t read = size > 0 ? file->read(buffer->data(), size) : 0;
        file->close();
        if (read != size) {
            buffer->clear();
            return DEVICE_RESULT_ERROR;
        }
        // An image file is read where it lies: whole, then held to the marks.
        for (const auto& [index, mark] : candidates(size)) {
            const auto parts = markedParts(size, mark.dataOffset);
            if (matched && partsDigest(buffer->data(), parts.first, parts.second) == mark.digest) {
                *matched = index;
                buffer->clear();
                break;
            }
        }
        return DEVICE_RESULT_OK;
    }

    // Holding the lock from open to close keeps other exchanges from interleaving with this file's
    // tasks.
    ExchangeLock exchange = lockExchange();
    Task::DIZ::FileOpen open(name, false, this);
    const Task::TaskResult opened = open.runTask();
    if (opened != Task::TASK_RESULT_OK)
        return taskResultToDeviceResult(opened);
    try {
        Task::DIZ::FileSize sizeTask(this);
        const Task::TaskResult sized = sizeTask.runTask();
        if (sized != Task::TASK_RESULT_OK)
            throw FileException(sized);
        size = sizeTask.getSize();
        // A read asks for the packet size less the request's overhead, at least 1 byte. With
        // 256-byte packets that is 248 bytes per read; with 8 bytes or fewer it is 1.
        const uint32_t piece = uint32_t(std::max<int32_t>(1, getMaxPacketSize() - int32_t(kFilePieceOverhead)));
        // Where the device's next read begins: reads go on from the last
        // one's end, a seek moves it.
        uint32_t position = 0;
        // A seek is sent only when the wanted start differs from the device's position. For size
        // 1000 and offset 40 that means a seek to 40 and one read of 128, then a seek to 872 and
        // one read of 128. For size 200 the second part starts at 168, where the first read ended,
        // so no second seek is sent.
        auto readAt = [&](uint32_t from, uint32_t count, uint8_t* out) {
            if (count == 0)
                return;
            if (from != position) {
                Task::DIZ::FileSeek seek(from, this);
                const Task::TaskResult result = seek.runTask();
                if (result != Task::TASK_RESULT_OK)
                    throw FileException(result);
                position = from;
            }
            uint32_t done = 0;
            while (done < count) {
                const uint32_t n = std::min(piece, count - done);
                Task::DIZ::FileRead read(n, this);
                const Task::TaskResult result = read.runTask();
                if (result != Task::TASK_RESULT_OK)
                    throw FileException(result);
                read.getData(out + done, n);
                done += n;
                position += n;
            }
        };
        bool partsRefused = false;
        // Parts are read only for loadFileUnlessMarked; loadFile reads straight through.
        if (buffer && matched) {
            try {
                for (const auto& [index, mark] : candidates(size)) {
                    const auto parts = markedParts(size, mark.dataOffset);
                    const uint32_t firstLength = parts.first.second - parts.first.first;
                    // Both parts go into one vector in the same order partsDigest uses, so the key
                    // compares with the stored digest.
                    std::vector<uint8_t> read(firstLength + (parts.second.second - parts.second.first));
                    readAt(parts.first.first, firstLength, read.data());
                    readAt(parts.second.first, uint32_t(read.size()) - firstLength, read.data() + firstLength);
                    if (Tarvo::logContentKey(read.data(), read.size()) == mark.digest) {
                        *matched = index;
                        break;
                    }
                }
            } catch (const FileException& e) {
                // A device that refuses a seek or a read of a part may still
                // give the file whole; one that is gone or silent would not.
                const Task::TaskResult result = e.result();
                // Any other result goes on to the outer catch, which closes the file and returns
                // it.
                if (result != Task::TASK_RESULT_ERROR && result != Task::TASK_RESULT_NOT_SUPPORTED &&
                    result != Task::TASK_RESULT_NOT_IMPLEMENTED)
                    throw;
                TLOG_ERROR("ZaltorDevice::loadFile: %s could not be read in part (%s); it is read whole", name.c_str(),
                           Task::DeviceTask::taskResultStr(result));
                partsRefused = true;
            }
        }
        if (partsRefused) {
            Task::DIZ::FileClose close(this);
            if (taskResultToDeviceResult(close.runTask()) == DEVICE_RESULT_DEVICE_LOST)
                return DEVICE_RESULT_DEVICE_LOST;
            // The file is opened afresh and read whole, without marks, so this goes one level deep
            // at most.
            return openFile(name, size, buffer);
        }
        // The size is the device's word; the buffer is taken only for what
        // the device can hold at all.
        if (buffer && !(matched && *matched) && size > getExtFlashSize()) {
            TLOG_ERROR("ZaltorDevice::loadFile: %s claims %u bytes, more than the device's memory; not read",
                       name.c_str(), unsigned(size));
            // Thrown rather than returned so the outer catch clears the outputs and closes the
            // file.
            throw FileException(Task::TASK_RESULT_ERROR);
        }
        if (buffer && !(matched && *matched)) {
            buffer->resize(size);
            readAt(0, size, buffer->data());
        }
    } catch (const FileException& e) {
        if (buffer)
            buffer->clear();
        if (matched)
            matched->reset();
        size = 0;
        Task::DIZ::FileClose close(this);
        close.runTask();
        return taskResultToDeviceResult(e.result());
    }
    // Only a lost device at the close changes the result; other close failures still give OK.
    Task::DIZ::FileClose close(this);
    // The file came whole (or was known by its mark), but a device gone at
    // its close answers nothing more: the caller keeps what was read and
    // learns that it is gone.
    if (taskResultToDeviceResult(close.runTask()) == DEVICE_RESULT_DEVICE_LOST)
        return DEVICE_RESULT_DEVICE_LOST;
    return DEVICE_RESULT_OK;
}

DeviceResult ZaltorDevice::saveFile(const std::string& name, const uint8_t* data, uint32_t size)
{
    ExchangeLock exchange = lockExchange();
    Task::DIZ::FileOpen open(name, true, this);
    const Task::TaskResult opened = open.runTask();
    if (opened != Task::TASK_RESULT_OK)
        return taskResultToDeviceResult(opened);
    try {
        const uint32_t piece = uint32_t(std::max<int32_t>(1, getMaxPacketSize() - int32_t(kFilePieceOverhead)));
        uint32_t done = 0;
        // A null `data` writes nothing, but the file is still opened and closed, and the call
        // gives OK.
        while (data && done < size) {
            const uint32_t count = std::min(piece, size - done);
            Task::DIZ::FileWrite write(data + done, count, this);
            const Task::TaskResult result = write.runTask();
            if (result != Task::TASK_RESULT_OK)
                throw FileException(result);
            done += count;
        }
    } catch (const FileException& e) {
        Task::DIZ::FileClose close(this);
        close.runTask();
        return taskResultToDeviceResult(e.result());
    }
    Task::DIZ::FileClose close(this);
    close.runTask();
    return DEVICE_RESULT_OK;
}

DeviceResult ZaltorDevice::getDirectoryEntries(const std::string& path, std::vector<DirEntry>& entries)
{
    entries.clear();
    if (m_volume) {
        // The iterator is advanced before each entry is taken. Image directories get type 2, which
        // has kSkipTypeBit set, so a log walk passes over them.
        for (Tarvo::FatFS::iterator it = m_volume->readDir(path); !(++it).atEnd();) {
            DirEntry entry;
            entry.name = it.fileName();
            entry.type = it.isDir() ? kImageDirectoryType : kImageFileType;
            entries.push_back(std::move(entry));
        }
        return DEVICE_RESULT_OK;
    }
    ExchangeLock exchange = lockExchange();
    Task::DIZ::DirectoryOpen open(path, this);
    Task::TaskResult result = open.runTask();
    if (result != Task::TASK_RESULT_OK)
        return taskResultToDeviceResult(result);
    Task::DIZ::DirectoryRead read(this);
    result = read.runTask();
    if (result != Task::TASK_RESULT_OK) {
        // A failed read still gives the entries named before it failed, which the log walk counts
        // as left out.
        entries = read.getEntriesBeforeFailure();
        return taskResultToDeviceResult(result);
    }
    entries = read.getEntries();
    Task::DIZ::DirectoryClose close(this);
    result = close.runTask();
    // A failed close leaves `entries` full while the result reports the failure.
    if (result != Task::TASK_RESULT_OK)
        return taskResultToDeviceResult(result);
    return DEVICE_RESULT_OK;
}
