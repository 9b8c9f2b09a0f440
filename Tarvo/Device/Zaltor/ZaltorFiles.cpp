#include "Tarvo/Device/Zaltor/ZaltorDevice.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Common/TarvoException.h"
#include "Tarvo/Filesystem/Fat/Fat.h"

#include <algorithm>

namespace {

// A file transfer that broke off: carries the failed task's result to the
// operation that opened the file, which closes it.
class FileException : public Tarvo::TarvoException {
public:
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

DeviceResult ZaltorDevice::fileSize(const std::string& name, uint32_t& size)
{
    return openFile(name, size, nullptr);
}

DeviceResult ZaltorDevice::openFile(const std::string& name, uint32_t& size, std::vector<uint8_t>* buffer)
{
    size = 0;
    if (buffer)
        buffer->clear();
    if (m_volume) {
        std::unique_ptr<Tarvo::FatFS::File> file = m_volume->open(name);
        if (!file)
            return DEVICE_RESULT_ERROR;
        size = file->size();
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
        const uint32_t read = size > 0 ? file->read(buffer->data(), size) : 0;
        file->close();
        if (read != size) {
            buffer->clear();
            return DEVICE_RESULT_ERROR;
        }
        return DEVICE_RESULT_OK;
    }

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
        // The size is the device's word; the buffer is taken only for what
        // the device can hold at all.
        if (buffer && size > getExtFlashSize()) {
            TLOG_ERROR("ZaltorDevice::loadFile: %s claims %u bytes, more than the device's memory; not read",
                       name.c_str(), unsigned(size));
            throw FileException(Task::TASK_RESULT_ERROR);
        }
        if (buffer)
            buffer->resize(size);
        const uint32_t piece = uint32_t(std::max<int32_t>(1, getMaxPacketSize() - int32_t(kFilePieceOverhead)));
        uint32_t done = 0;
        while (buffer && done < size) {
            const uint32_t count = std::min(piece, size - done);
            Task::DIZ::FileRead read(count, this);
            const Task::TaskResult result = read.runTask();
            if (result != Task::TASK_RESULT_OK)
                throw FileException(result);
            read.getData(buffer->data() + done, count);
            done += count;
        }
    } catch (const FileException& e) {
        if (buffer)
            buffer->clear();
        size = 0;
        Task::DIZ::FileClose close(this);
        close.runTask();
        return taskResultToDeviceResult(e.result());
    }
    Task::DIZ::FileClose close(this);
    // The file came whole, but a device gone at its close answers nothing
    // more: the caller keeps what was read and learns that it is gone.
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
        entries = read.getEntriesBeforeFailure();
        return taskResultToDeviceResult(result);
    }
    entries = read.getEntries();
    Task::DIZ::DirectoryClose close(this);
    result = close.runTask();
    if (result != Task::TASK_RESULT_OK)
        return taskResultToDeviceResult(result);
    return DEVICE_RESULT_OK;
}
