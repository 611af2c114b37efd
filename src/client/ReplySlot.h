// ReplySlot: one request at a time, and the hand-over of its reply from the
// receiving thread to the application thread that waits for it.
//
// An application thread holds RequestLock() for the whole of a request (the
// handshake and the host check hold it once for both): requests on one core
// never overlap, whoever calls. No worker takes it, and nothing is logged
// while it is held, since a log callback may make a request of its own.
//
// replyMutex guards the two flags, the reply copy and the description list;
// the receiving thread takes it to deliver, the requester to arm and wait.
// It is never held with another lock but RequestLock() (outside it).
// Each attempt is armed before its request is sent, so a reply that arrives
// before the requester starts waiting is still copied for that requester.
//
// The requested frame is decoded by the receiving thread just before it
// delivers the reply that confirms it, and read by the requester after. It
// is decoded only while a frame request waits for its answer (FrameAwaited),
// so a repeated or late answer never replaces the frame a caller was handed:
// that one stays what it is until the caller's next request.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "KestroLib.h"
#include "client/Counter.h"
#include "protocol/Packet.h"

namespace kestro {

enum class Exchange {
    Answered,    // a reply arrived that the request accepts
    NoAnswer,    // every attempt waited in vain
    SendFailed,  // a send failed and the request gave up at once (errno kept)
};

class ReplySlot {
public:
    ReplySlot();
    ~ReplySlot();  // releases the requested frame's arrays and an unclaimed list
    ReplySlot(const ReplySlot&) = delete;
    ReplySlot& operator=(const ReplySlot&) = delete;

    std::mutex& RequestLock() { return requestMutex; }

    // Requester side, with RequestLock() held.
    //
    // Up to `attempts` times: arm, `send()` (false: the send failed), wait up
    // to `timeoutMs` for a reply and ask `answers(Reply())` whether it is the
    // one asked for; if not, go on with the next attempt. With
    // `giveUpOnSendError`, a failed send ends the exchange at once (errno as
    // the send left it); otherwise the attempt simply waits in vain. The one
    // place where requests are sent, sent again and given up on.
    template <class Send, class Answers>
    Exchange Request(int attempts, int64_t timeoutMs, Send&& send, Answers&& answers, bool giveUpOnSendError) {
        for (int attempt = 0; attempt < attempts; ++attempt) {
            Arm();
            (attempt == 0 ? sent_ : resent_).Add();
            if (!send() && giveUpOnSendError) return Exchange::SendFailed;
            if (Wait(timeoutMs) && answers(Reply())) return Exchange::Answered;
        }
        if (attempts > 0) timedOut_.Add();
        return Exchange::NoAnswer;
    }
    // Requests sent (first attempts), attempts sent again, requests that got
    // no answer. Written by the requester under RequestLock(); any thread reads.
    uint64_t Sent() const { return sent_.Get(); }
    uint64_t Resent() const { return resent_.Get(); }
    uint64_t TimedOut() const { return timedOut_.Get(); }
    // A connection starts.
    void ResetCounts() {
        sent_.Set(0);
        resent_.Set(0);
        timedOut_.Set(0);
    }
    // One attempt's steps, for Request and for the engine's
    // ClearCommandConfirmation and WaitForCommandConfirmation.
    void Arm();
    bool Wait(int64_t timeoutMs);
    // The packet that confirmed the last attempt (the bytes that arrived).
    const sPacket& Reply() const { return replyPacket; }
    sPacket& Reply() { return replyPacket; }
    // The list the last KST_DESCRIPTIONS carried; the caller owns it from here.
    sDataDescriptions* TakeDescriptions();
    sFrameOfMocapData& RequestedFrame() { return requestedFrame; }

    // While the handshake waits for KST_HOST_INFO. A host answers every
    // KST_CONNECT, so an answer to a retried connect can arrive while the host
    // check waits; it refreshes the host record but must not be taken as the
    // check's reply.
    void ExpectHostInfo(bool expecting) { expectingHostInfo.store(expecting); }
    bool ExpectingHostInfo() const { return expectingHostInfo.load(); }
    // While a frame request's exchange runs (the requester, under RequestLock()).
    void ExpectFrame(bool expecting) { expectingFrame.store(expecting); }
    // Receiving side: a frame request is armed and not answered yet, so a
    // KST_FRAME from the host's command address may be decoded for it.
    bool FrameAwaited();

    // Receiving side: a reply has arrived. Copied for the requester if one is
    // armed, then the requester is woken.
    void Deliver(const sPacket& reply);
    // Keeps the newest decoded list (null when the decoder failed) until a
    // requester takes it; an unclaimed older one is released.
    void StoreDescriptions(sDataDescriptions* list);

    // A connection starts (no receiving thread runs): the requested frame is
    // cleared and its arrays released.
    void ResetRequestedFrame();

    // The flags, for tests.
    bool Received() const { return replyReceived.load(); }
    bool Armed() const { return awaitingReply.load(); }

private:
    std::mutex requestMutex;
    std::mutex replyMutex;
    std::condition_variable replyCondition;
    // Both also change only under replyMutex; atomic so tests may look.
    std::atomic<bool> awaitingReply{false};  // a requester wants the next reply copied
    std::atomic<bool> replyReceived{false};  // a reply arrived since the last arming
    std::atomic<bool> expectingHostInfo{false};
    std::atomic<bool> expectingFrame{false};
    sPacket replyPacket;                        // written under replyMutex
    sDataDescriptions* descriptions = nullptr;  // guarded by replyMutex
    sFrameOfMocapData requestedFrame;
    OwnedCounter sent_, resent_, timedOut_;
};

}  // namespace kestro
