#pragma once
// Shared pieces of the wrist-device fuzz targets: the shipped log definition
// of a model, and a port on which a device answers each request with what
// the input says, so a device object runs its real tasks, DIZ layer and host
// (with its poll thread) against answers as they arrive.

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/Matcher/DevicesDocument.h"
#include "Tarvo/Vuduzudad/Port/IPort.h"
#include "Tarvo/Vuduzudad/Protocol/DizPacket.h"
#include "Tarvo/Vuduzudad/Protocol/ProtocolPacket.h"

#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace DravikFuzz {

using Tree = boost::property_tree::ptree;

inline void quietLogs()
{
    static const bool once = [] {
        ::Tarvo::setDebugLevel(LOG_ERROR + 1);
        return true;
    }();
    (void)once;
}

// The "log" option of the first shipped entry named `name` that has one.
inline Tree shippedLogDefinition(const std::string& name)
{
    std::ifstream in(std::string(TARVO_SOURCE_DIR) + "/config/Devices.xml");
    const auto document = Vuduzudad::loadDevicesDocument(Vuduzudad::readDevicesXml(in));
    for (const auto& entry : document.entries)
        if (entry.name == name && entry.options && entry.options->get_child_optional("log"))
            return entry.options->get_child("log");
    std::abort();
}

// Answers from the input, one script per request, consumed in order:
//
//   [control] [length] [data: length bytes]   (repeated while bit 7 is set)
//
// control bits 0-2: the answer's error flags; bit 3: DATA_CONTINUE; bit 4:
// another sub-id; bit 5: another packet number (a stale answer); bit 6: not
// sent (silence); bit 7: another answer to the same request follows. Once
// the input is used up every request is refused (FAILED), so every walk
// comes to an end.
class ScriptedAnswers {
public:
    ScriptedAnswers(const uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

    // The wire bytes of the answers to `request`.
    std::vector<uint8_t> answer(const DizPacket& request)
    {
        ++m_requests;
        std::vector<uint8_t> out;
        bool more = true;
        while (more) {
            DizPacket reply;
            reply.header.id = request.header.id;
            reply.header.subId = request.header.subId;
            reply.header.flags = DIZ_FLAG_DEVICE | DIZ_FLAG_ACK;
            reply.header.connectionId = request.header.connectionId;
            reply.header.packetNumber = request.header.packetNumber;
            if (m_at + 2 > m_size) {
                reply.header.errorFlags = DIZ_ERROR_FLAG_FAILED;
                const uint8_t refused[4] = {0, 0xFF, 0, 0};
                reply.setData(refused, sizeof refused);
                reply.serialize(out);
                return out;
            }
            const uint8_t control = m_data[m_at];
            std::size_t length = m_data[m_at + 1];
            m_at += 2;
            if (length > m_size - m_at)
                length = m_size - m_at;
            reply.header.errorFlags = control & 0x07;
            if (control & 0x08)
                reply.header.flags |= DIZ_FLAG_DATA_CONTINUE;
            if (control & 0x10)
                reply.header.subId = uint8_t(reply.header.subId + 1);
            if (control & 0x20)
                reply.header.packetNumber = uint16_t(reply.header.packetNumber - 1);
            reply.setData(m_data + m_at, length);
            m_at += length;
            if ((control & 0x40) == 0) {
                std::vector<uint8_t> bytes;
                reply.serialize(bytes);
                out.insert(out.end(), bytes.begin(), bytes.end());
            }
            more = (control & 0x80) != 0;
        }
        return out;
    }
    std::size_t requests() const { return m_requests; }

private:
    const uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
    std::size_t m_requests = 0;
};

// A port whose far end is the script: every request written is parsed and
// its answers become readable at once. The host's poll thread waits on an
// event descriptor, as it waits on a socket.
class ScriptedPort : public Vuduzudad::PortBase {
public:
    explicit ScriptedPort(ScriptedAnswers& answers)
        : PortBase(Vuduzudad::PORT_TYPE_NETWORK), m_answers(answers), m_event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
    }
    ~ScriptedPort() override
    {
        if (m_event >= 0)
            ::close(m_event);
    }
    bool configure() override { return true; }
    std::string getName() override { return "FUZZ"; }

    bool write(const unsigned char* data, unsigned length, unsigned* written) override
    {
        if (written)
            *written = length;
        std::lock_guard<std::mutex> lock(m_lock);
        m_sent.insert(m_sent.end(), data, data + length);
        // Whole requests only: the DIZ layer writes each in one piece, but
        // a split would not lose one.
        while (m_sent.size() >= kDizHeaderSize) {
            const DizHeader header = DizHeader::parse(m_sent.data());
            if (header.dataSize > kDizMaxDataSize)
                std::abort(); // the host sent a request its own layer refuses
            const std::size_t whole = kDizHeaderSize + header.dataSize;
            if (m_sent.size() < whole)
                break;
            DizPacket request;
            if (DizPacket::parse(m_sent.data(), whole, request) != DizPacket::ParseResult::Ok)
                std::abort();
            m_sent.erase(m_sent.begin(), m_sent.begin() + long(whole));
            const std::vector<uint8_t> reply = m_answers.answer(request);
            m_pending.insert(m_pending.end(), reply.begin(), reply.end());
        }
        if (!m_pending.empty()) {
            const uint64_t one = 1;
            (void)!::write(m_event, &one, sizeof one);
        }
        return true;
    }

    bool read(unsigned char* buffer, unsigned length, unsigned* got) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const std::size_t n = std::min<std::size_t>(length, m_pending.size());
        std::copy(m_pending.begin(), m_pending.begin() + long(n), buffer);
        m_pending.erase(m_pending.begin(), m_pending.begin() + long(n));
        if (m_pending.empty()) {
            uint64_t drained = 0;
            (void)!::read(m_event, &drained, sizeof drained);
        }
        *got = unsigned(n);
        return true;
    }

    bool waitReadable(int wakeFd, unsigned timeoutMs) override
    {
        pollfd fds[2] = {{m_event, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        ::poll(fds, wakeFd >= 0 ? 2 : 1, int(timeoutMs));
        return true;
    }

private:
    ScriptedAnswers& m_answers;
    int m_event;
    std::mutex m_lock;
    std::vector<uint8_t> m_sent;
    std::deque<uint8_t> m_pending;
};

} // namespace DravikFuzz
