/*
 * Serves device-initiated class-18 requests. startListening loads the device's descriptors into
 * the codec, then registers processPacketCB with the host. processPacket checks and decodes each
 * request, runs the callback, and then either acknowledges or sends an error reply, or queues the
 * encoded response. The answer thread takes queued responses one by one and sends each with
 * PathRequestAck under the device's exchange lock. m_lock guards the device, the callback and the
 * codec; m_answerLock guards the queue, m_stopping and the thread.
 */
#include "Tarvo/Tasks/DizRequestHandler.h"

#include "Tarvo/Common/Logging.h"
#include "Tarvo/Device/EndDevice.h"
#include "Tarvo/Tasks/DizPathTasks.h"
#include "Tarvo/Vuduzudad/Protocol/DizHost.h"
#include "Tarvo/Vuduzudad/Protocol/DizProtocol.h"

#include <chrono>
#include <exception>

DizRequestHandler::DizRequestHandler(std::unique_ptr<Vuduzudad::IMarkupCodec> codec)
    : m_codec(std::move(codec)) {}

DizRequestHandler::~DizRequestHandler() {
    // The host registration and the answer thread are ended before the members they use are
    // destroyed.
    stopListening();
}

std::shared_ptr<Vuduzudad::DizHost> DizRequestHandler::hostOf(EndDevice* device) const {
    if (!device)
        return nullptr;
    // A protocol host that is not a DizHost yields null, which is treated as no host.
    return std::dynamic_pointer_cast<Vuduzudad::DizHost>(device->getProtocolHost());
}

void DizRequestHandler::setRequestCallback(RequestCallback callback, void* user) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_callback = callback;
    m_user = user;
}

bool DizRequestHandler::startListening(EndDevice* device) {
    // Any earlier registration and answer thread are torn down first, so calling this again moves
    // the handler to the new device.
    stopListening();
    bool loaded = false;
    auto host = hostOf(device);
    if (host) {
        DeviceResult result = DEVICE_RESULT_NOT_SUPPORTED;
        std::shared_ptr<const Vuduzudad::MarkupDescriptorSet> descriptors;
        // A device without this interface keeps NOT_SUPPORTED, so listening fails.
        if (auto* source = dynamic_cast<Vuduzudad::IMarkupDescriptorSource*>(device)) {
            try {
                result = source->getDescriptors(descriptors);
            } catch (const std::exception& e) {
                TLOG_ERROR("DizRequestHandler: reading the descriptors failed: %s", e.what());
                result = DEVICE_RESULT_ERROR;
            }
        }
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        // Evaluation stops early, so the codec only sees a non-empty set of descriptors.
        loaded = result == DEVICE_RESULT_OK && descriptors && !descriptors->empty() && m_codec &&
                 m_codec->loadDescriptors(descriptors);
        if (loaded)
            m_device = device;
    }
    if (!loaded) {
        TLOG_ERROR("DizRequestHandler: Failed to start listening");
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(m_answerLock);
        // A previous stop left m_stopping true; it is cleared before registering so that the first
        // response can be queued.
        m_stopping = false;
    }
    // Without the handler's lock: the host calls processPacket under its own.
    host->addRequestHandler(kMsgId, &DizRequestHandler::processPacketCB, this);
    return true;
}

void DizRequestHandler::stopListening() {
    EndDevice* device = nullptr;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        // The device is copied out so that the host call below runs without m_lock.
        device = m_device;
    }
    // Once this returns no processPacket is running: the host calls it under
    // the lock that removal takes.
    if (auto host = hostOf(device))
        host->removeRequestHandler(kMsgId);
    // Stopping the answer thread drops pending responses and joins the one being sent.
    stopAnswerThread();
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // The device is cleared only after the join, so the response in flight can still reach it.
    m_device = nullptr;
}

bool DizRequestHandler::isRequest(DizPacket& packet) {
    const DizHeader& h = packet.header;
    return h.id == kMsgId && (h.subId == kSubIdGet || h.subId == kSubIdSet) &&
           (h.flags & DIZ_FLAG_ACK) == 0 && (h.flags & DIZ_FLAG_DEVICE) != 0;
}

bool DizRequestHandler::processPacket(DizPacket& packet) {
    if (!isRequest(packet))
        return false;
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const DizHeader& h = packet.header;
    const bool wantsAck = (h.flags & DIZ_FLAG_REQUIRE_ACK) != 0;
    // A dataSize of 14 fails this check; handled stays false, and an error reply follows if an
    // acknowledgement was asked for.
    const bool wellFormed = h.dataSize >= kMinRequestSize && h.dataSize <= kDizMaxDataSize &&
                            packet.data[4] != 0 && packet.data[5] != 0;

    bool handled = false;
    std::string response;
    if (wellFormed) {
        std::string request;
        bool decoded = false;
        try {
            if (m_codec) {
                request = m_codec->decode(packet.data.data() + kMarkupOffset,
                                          h.dataSize - kMarkupOffset);
                decoded = true;
            }
        } catch (...) {
        }
        if (!decoded) {
            TLOG_DEBUG("DizRequestHandler: Not valid zml request");
        } else if (!m_callback) {
            handled = true;
        } else {
            try {
                handled = m_callback(m_user, h.subId == kSubIdSet, request, response);
            } catch (const std::exception& e) {
                // Nothing may escape into the host's poll thread; the device
                // learns that its request failed.
                TLOG_ERROR("DizRequestHandler: request callback failed: %s", e.what());
                handled = false;
            } catch (...) {
                TLOG_ERROR("DizRequestHandler: request callback failed");
                handled = false;
            }
        }
    }

    // An empty response, or a request that asks for no acknowledgement, skips this block and gets
    // a plain acknowledgement or error reply below.
    if (handled && wantsAck && !response.empty()) {
        std::vector<uint8_t> message;
        bool encoded = false;
        try {
            // m_codec is non-null here because handled requires a decoded request.
            encoded = m_codec->encode(response, message);
        } catch (...) {
            encoded = false;
        }
        if (!encoded) {
            TLOG_ERROR("DizRequestHandler: could not encode response");
            handled = false;
        } else if (queueResponse(packet, std::move(message))) {
            return true; // the response is the acknowledgement
        } else {
            // The queue refused the response because it is full or stopping, so the device gets an
            // error reply instead.
            handled = false;
        }
    }

    if (wantsAck) {
        if (auto host = hostOf(m_device)) {
            if (auto layer = host->getDizLayer()) {
                if (handled)
                    layer->transmitAckFor(&packet);
                else
                    layer->transmitErrorFor(&packet, DIZ_ERROR_FLAG_FAILED);
            }
        }
    }
    return true;
}

bool DizRequestHandler::processPacketCB(void* handler, DizPacket& packet,
                                        std::shared_ptr<Vuduzudad::DizHost> /*host*/) {
    try {
        return static_cast<DizRequestHandler*>(handler)->processPacket(packet);
    } catch (const std::exception& e) {
        // The poll thread must go on reading the port.
        TLOG_ERROR("DizRequestHandler: handling a request failed: %s", e.what());
    } catch (...) {
        TLOG_ERROR("DizRequestHandler: handling a request failed");
    }
    // True even after an exception, so the host does not route the packet on.
    return true;
}

bool DizRequestHandler::queueResponse(const DizPacket& request, std::vector<uint8_t> message) {
    std::lock_guard<std::mutex> guard(m_answerLock);
    if (m_stopping)
        return false;
    if (m_responses.size() >= kMaxPendingResponses) {
        TLOG_ERROR("DizRequestHandler: %u responses are waiting to be sent, refusing the request",
                   unsigned(m_responses.size()));
        return false;
    }
    m_responses.push_back(Response{request, std::move(message)});
    // The thread starts on the first response. After stopAnswerThread has moved it out, a later
    // request starts a new one.
    if (!m_answerThread.joinable())
        m_answerThread = std::thread([this] { answerThread(); });
    m_answerSignal.notify_all();
    return true;
}

void DizRequestHandler::answerThread() {
    for (;;) {
        Response response;
        {
            std::unique_lock<std::mutex> lock(m_answerLock);
            // The predicate covers spurious wakeups; once stopping is set, the thread returns
            // without sending anything further.
            m_answerSignal.wait(lock, [this] { return m_stopping || !m_responses.empty(); });
            if (m_stopping)
                return;
            // The response is taken under the lock and sent without it, so the poll thread can
            // queue more meanwhile.
            response = std::move(m_responses.front());
            m_responses.pop_front();
        }
        try {
            sendResponse(response);
        } catch (const std::exception& e) {
            TLOG_ERROR("DizRequestHandler: sending a response failed: %s", e.what());
        } catch (...) {
            TLOG_ERROR("DizRequestHandler: sending a response failed");
        }
    }
}

void DizRequestHandler::sendResponse(const Response& response) {
    EndDevice* device = nullptr;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        device = m_device;
    }
    if (!device)
        return;
    // The exchange lock is tried, not waited for, so that stopListening,
    // perhaps called by the thread that holds it, never waits on us.
    EndDevice::ExchangeLock exchange;
    for (;;) {
        exchange = device->tryLockExchange();
        if (exchange.owns_lock())
            break;
        std::unique_lock<std::mutex> lock(m_answerLock);
        // This retries every 5 ms; wait_for returns true as soon as m_stopping is set, and the
        // response is then abandoned.
        if (m_answerSignal.wait_for(lock, std::chrono::milliseconds(kExchangeRetryMs),
                                    [this] { return m_stopping; })) {
            TLOG_DEBUG("DizRequestHandler: stopped before the response could be sent");
            return;
        }
    }
    // The exchange lock stays held in `exchange` until this function returns.
    Task::DIZ::PathRequestAck task(response.request, response.message.data(),
                                   response.message.size(), device);
    const Task::TaskResult result = task.runTask();
    if (result != Task::TASK_RESULT_OK) {
        TLOG_ERROR("DizRequestHandler: could not send the response: %d (%s)", int(result),
                   Task::DeviceTask::taskResultStr(result));
    }
}

void DizRequestHandler::stopAnswerThread() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> guard(m_answerLock);
        m_stopping = true;
        if (!m_responses.empty()) {
            TLOG_DEBUG("DizRequestHandler: dropping %u responses not sent",
                       unsigned(m_responses.size()));
            m_responses.clear();
        }
        m_answerSignal.notify_all();
        // The thread is moved out under the lock and joined outside it, because the answer thread
        // needs m_answerLock to see the stop.
        thread = std::move(m_answerThread);
    }
    if (thread.joinable())
        thread.join();
}
