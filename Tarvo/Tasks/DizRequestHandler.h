#pragma once

#include "Tarvo/Device/MarkupCodec.h"
#include "Tarvo/Vuduzudad/Protocol/DizPacket.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class EndDevice;

namespace Vuduzudad {
class DizHost;
}

// Serves the markup path requests (class 18, get or set) that a DIZ device
// sends on its own initiative. The request's markup message is decoded with
// the device's descriptors and handed to the request callback; the request is
// acknowledged, answered with an error reply, or answered with the response
// the callback gave, encoded and sent in pieces (Task::DIZ::PathRequestAck).
//
// Threads. Requests are handled on the DIZ host's poll thread, serialised by
// the handler's lock; a plain acknowledgement or error reply is sent from
// there at once. A response is not: its pieces must each be acknowledged by
// the device, and those acknowledgements are read by the poll thread itself,
// so a response sent from it would wait for answers that nobody reads. The
// poll thread therefore hands each response to the handler's answer thread
// (started on first need), which sends it under the device's exchange lock
// as any task does; responses go out one at a time, in the order of their
// requests. stopListening drops responses not yet begun and waits for the
// one being sent (bounded by its time-outs, and ended at once when the link
// is lost).
//
// The device offers its descriptors through Vuduzudad::IMarkupDescriptorSource;
// one that does not cannot be listened to.
class DizRequestHandler {
public:
    // Called on the poll thread with the callback's user pointer, true for a
    // set request and false for a get request, the request as markup text
    // and the response to fill in (empty: nothing to send back). True when
    // the request was handled. It must not call stopListening.
    using RequestCallback = bool (*)(void* user, bool isSet, const std::string& request,
                                     std::string& response);

    static constexpr uint8_t kMsgId = 18; // the markup path class
    static constexpr uint8_t kSubIdGet = 0;
    static constexpr uint8_t kSubIdSet = 1;
    // A request holds 6 bytes before its markup message and at least the
    // message header and one byte more.
    static constexpr std::size_t kMinRequestSize = 15;
    static constexpr std::size_t kMarkupOffset = 6;
    // Responses waiting for the answer thread; a request beyond them is
    // answered with an error reply.
    static constexpr std::size_t kMaxPendingResponses = 16;
    // How often the answer thread looks again for the device's exchange lock
    // while another thread talks to the device.
    static constexpr unsigned kExchangeRetryMs = 5;

    // The codec that decodes requests and encodes responses; without one
    // the handler cannot start listening.
    explicit DizRequestHandler(std::unique_ptr<Vuduzudad::IMarkupCodec> codec);
    virtual ~DizRequestHandler();

    DizRequestHandler(const DizRequestHandler&) = delete;
    DizRequestHandler& operator=(const DizRequestHandler&) = delete;

    // Loads the device's descriptors into the codec and registers with the
    // device's DIZ host for class 18. False, with ERROR "DizRequestHandler:
    // Failed to start listening", when the device has no descriptors (or
    // none to offer), the codec refuses them or the device has no DIZ host.
    // The device must outlive the listening.
    bool startListening(EndDevice* device);
    // Unregisters from the host and forgets the device; also run by the
    // destructor. Not to be called from the request callback.
    void stopListening();

    void setRequestCallback(RequestCallback callback, void* user);

    // Handles one message routed by the host; false for a message that is
    // not a device request, which the host then routes on.
    virtual bool processPacket(DizPacket& packet);
    // Class 18, sub-id 0 or 1, DIZ_FLAG_ACK clear, DIZ_FLAG_DEVICE set.
    virtual bool isRequest(DizPacket& packet);

    static bool processPacketCB(void* handler, DizPacket& packet,
                                std::shared_ptr<Vuduzudad::DizHost> host);

private:
    struct Response {
        DizPacket request;
        std::vector<uint8_t> message;
    };

    // Hands a response to the answer thread; false when it cannot take it.
    bool queueResponse(const DizPacket& request, std::vector<uint8_t> message);
    void answerThread();
    void sendResponse(const Response& response);
    void stopAnswerThread();
    std::shared_ptr<Vuduzudad::DizHost> hostOf(EndDevice* device) const;

    // Guarded by m_lock (recursive: a callback may come back into the
    // handler). Never held while calling into the host, whose own lock is
    // held around processPacket.
    std::recursive_mutex m_lock;
    EndDevice* m_device = nullptr;
    RequestCallback m_callback = nullptr;
    void* m_user = nullptr;
    std::unique_ptr<Vuduzudad::IMarkupCodec> m_codec;

    // The answer thread and its queue, guarded by m_answerLock.
    std::mutex m_answerLock;
    std::condition_variable m_answerSignal;
    std::deque<Response> m_responses;
    bool m_stopping = false;
    std::thread m_answerThread;
};
