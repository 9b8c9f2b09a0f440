#pragma once

// The faults a device on the DIZ simulator meets in the matrices, one at a
// time at a chosen message: the answer refused (error flag), a short answer,
// an answer that decodes to nothing (a count of 0, memory that holds no
// record, a markup root without content), no answer however often asked,
// and the device lost (the link closed; the rig does that itself).

#include "CaseRunner.h"
#include "Tarvo/Device/Logging/BZML/BZmlBuilder.h"
#include "support/DizSimulator.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace FaultMatrix {

using Bytes = std::vector<uint8_t>;

enum class DeviceFault { Refused, Short, Nothing, Silent, Lost };
inline constexpr DeviceFault kFaults[] = {DeviceFault::Refused, DeviceFault::Short, DeviceFault::Nothing,
                                          DeviceFault::Silent, DeviceFault::Lost};

inline const char* faultName(DeviceFault fault)
{
    switch (fault) {
    case DeviceFault::Refused: return "refused";
    case DeviceFault::Short: return "short";
    case DeviceFault::Nothing: return "nothing";
    case DeviceFault::Silent: return "silent";
    case DeviceFault::Lost: return "lost";
    }
    return "?";
}

// Equal exactly when the bytes are.
inline std::string contentKey(const Bytes& bytes)
{
    return std::to_string(bytes.size()) + ":" +
           std::to_string(std::hash<std::string>()(std::string(bytes.begin(), bytes.end())));
}

inline bool isAck(const DizPacket& p) { return (p.header.flags & DIZ_FLAG_ACK) != 0 || p.header.errorFlags != 0; }

inline std::string messageName(const DizPacket& p)
{
    return std::to_string(p.header.id) + "/" + std::to_string(p.header.subId) + (isAck(p) ? " ack" : "");
}

// The answer of the same form that holds nothing: a markup message cut to
// its header (a root without content), else every byte after what echoes
// the request zeroed (a count of 0, memory without a record). `changed` is
// false when the answer held nothing to take away.
inline Bytes nothingOf(const DizPacket& request, const Bytes& data, bool& changed)
{
    static const uint8_t magic[] = {'Z', 'B', 'E', 'M'};
    const auto at = std::search(data.begin(), data.end(), std::begin(magic), std::end(magic));
    Bytes out = data;
    if (at != data.end() && std::size_t(data.end() - at) > BZML::kMessageHeaderSize) {
        const std::size_t offset = std::size_t(at - data.begin());
        out.resize(offset + BZML::kMessageHeaderSize);
        // A continuation reply: its word says where the message ends, and
        // this piece is the last.
        if (offset == 6) {
            const uint32_t end = uint32_t(BZML::kMessageHeaderSize);
            for (int i = 0; i < 4; ++i)
                out[std::size_t(i)] = uint8_t(end >> (8 * i));
            out[4] = 1;
        }
        changed = true;
        return out;
    }
    std::size_t echo = 0;
    while (echo < out.size() && echo < request.header.dataSize && out[echo] == request.data[echo])
        ++echo;
    changed = false;
    for (std::size_t i = echo; i < out.size(); ++i) {
        changed = changed || out[i] != 0;
        out[i] = 0;
    }
    return out;
}

// The simulator's fault for `kind`; `applied` tells afterwards whether it
// met an answer it could change.
inline TestSupport::DizSimulator::Fault faultOf(DeviceFault kind,
                                                const std::shared_ptr<std::atomic<bool>>& applied)
{
    TestSupport::DizSimulator::Fault fault;
    fault.count = 1;
    switch (kind) {
    case DeviceFault::Refused:
        fault.errorFlags = DIZ_ERROR_FLAG_FAILED;
        fault.notCarriedOut = true;
        applied->store(true);
        break;
    case DeviceFault::Short:
        fault.rewrite = [applied](const DizPacket&, const Bytes& data) {
            applied->store(!data.empty());
            return Bytes(data.begin(), data.begin() + std::ptrdiff_t(data.size() / 2));
        };
        break;
    case DeviceFault::Nothing:
        fault.rewrite = [applied](const DizPacket& request, const Bytes& data) {
            bool changed = false;
            Bytes out = nothingOf(request, data, changed);
            applied->store(changed);
            return out;
        };
        break;
    case DeviceFault::Silent:
        fault.silent = true;
        fault.notCarriedOut = true;
        fault.count = -1;
        fault.untilOtherRequest = true;
        applied->store(true);
        break;
    case DeviceFault::Lost:
        break;
    }
    return fault;
}

// Which answers of a reference sync a short or a nothing fault can change,
// by message number (counted from 1 after `base` messages), learnt as the
// answers go; then each message of the reference as the matrix sees it.
class AnswerLog {
public:
    AnswerLog(TestSupport::DizSimulator& sim, std::size_t base) : m_answers(std::make_shared<Answers>())
    {
        TestSupport::DizSimulator::Fault observe;
        observe.rewrite = [answers = m_answers, simulator = &sim, base](const DizPacket& request,
                                                                         const Bytes& data) {
            bool changed = false;
            nothingOf(request, data, changed);
            std::lock_guard<std::mutex> guard(answers->lock);
            answers->byNumber[simulator->messageCount() - base] = {!data.empty(), changed};
            return data;
        };
        sim.addFault(observe);
    }

    Message message(const DizPacket& p, std::size_t number) const
    {
        Message m;
        m.number = number;
        m.what = messageName(p);
        m.request = !isAck(p);
        {
            std::lock_guard<std::mutex> guard(m_answers->lock);
            const auto answer = m_answers->byNumber.find(m.number);
            m.shortable = answer != m_answers->byNumber.end() && answer->second.first;
            m.emptiable = answer != m_answers->byNumber.end() && answer->second.second;
        }
        m.runTimeFlag = p.header.id == DIZ_MSG_ID_APP_CUSTOM && (p.header.subId == 25 || p.header.subId == 26);
        return m;
    }

private:
    struct Answers {
        std::mutex lock;
        std::map<std::size_t, std::pair<bool, bool>> byNumber;
    };
    std::shared_ptr<Answers> m_answers;
};

// Whether a fault of `kind` can strike message `m`: a short or a nothing
// answer only where the answer held something to cut or take away, a refusal
// or silence only at a request.
inline bool faultFits(DeviceFault kind, const Message& m)
{
    return kind == DeviceFault::Lost || (kind == DeviceFault::Short     ? m.shortable
                                         : kind == DeviceFault::Nothing ? m.emptiable
                                                                        : m.request);
}

} // namespace FaultMatrix
