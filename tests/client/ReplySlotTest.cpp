// The reply slot through its own interface: arming, waiting, delivering, and
// a request's attempts, with a send that the test plays the host for.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "client/ReplySlot.h"
#include "protocol/Packet.h"

namespace {

using kestro::Exchange;
using kestro::ReplySlot;

std::unique_ptr<sPacket> Text(uint16_t id, const char* text) {
    std::unique_ptr<sPacket> p(new sPacket());
    kestro::BuildText(*p, id, text);
    return p;
}

sDataDescriptions* NewList(int count) {
    auto* list = static_cast<sDataDescriptions*>(std::calloc(1, sizeof(sDataDescriptions)));
    list->descriptionCount = count;  // entries of unknown type: nothing to release but the list
    for (int i = 0; i < count; ++i) list->descriptions[i].type = 99;
    return list;
}

}  // namespace

TEST(ReplySlot, AReplyBeforeTheWaitIsTheArmedCallersReply) {
    ReplySlot slot;
    slot.Arm();  // as every attempt does before it sends
    slot.Deliver(*Text(KST_COMMAND_REPLY, "fast"));
    ASSERT_TRUE(slot.Wait(0));
    EXPECT_EQ(slot.Reply().messageId, KST_COMMAND_REPLY);
    EXPECT_STREQ(slot.Reply().payload, "fast");
}

TEST(ReplySlot, ALateReplyIsStillCopiedUntilTheNextArming) {
    ReplySlot slot;
    slot.Arm();
    EXPECT_FALSE(slot.Wait(1));
    EXPECT_TRUE(slot.Armed());
    slot.Deliver(*Text(KST_COMMAND_REPLY, "late"));
    EXPECT_STREQ(slot.Reply().payload, "late");
    // The next attempt starts afresh: the late reply does not answer it.
    slot.Arm();
    EXPECT_FALSE(slot.Received());
    EXPECT_FALSE(slot.Wait(1));
}

TEST(ReplySlot, ARequestTriesUntilAnAnswerItAccepts) {
    auto wrong = Text(KST_COMMAND_REPLY, "not this");
    auto right = Text(KST_DESCRIPTIONS, "");
    struct Case {
        const char* name;
        int attempts;
        int answerOn;    // the send that gets the accepted reply (1-based); 0: never
        bool sendFails;  // every send fails
        bool giveUpOnSendError;
        Exchange result;
        int sends;
    } cases[] = {
        {"answered at once", 3, 1, false, false, Exchange::Answered, 1},
        {"answered on the last attempt", 3, 3, false, false, Exchange::Answered, 3},
        {"never answered", 3, 0, false, false, Exchange::NoAnswer, 3},
        {"no attempts: nothing sent", 0, 1, false, false, Exchange::NoAnswer, 0},
        {"a failed send only waits in vain", 2, 0, true, false, Exchange::NoAnswer, 2},
        {"a failed send ends the handshake", 3, 0, true, true, Exchange::SendFailed, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReplySlot slot;
        int sends = 0;
        // The host answers every send: the wrong kind of reply, except on the
        // chosen send.
        auto send = [&] {
            ++sends;
            if (c.sendFails) return false;
            slot.Deliver(sends == c.answerOn ? *right : *wrong);
            return true;
        };
        auto accepts = [](const sPacket& reply) { return reply.messageId == KST_DESCRIPTIONS; };
        std::lock_guard<std::mutex> lock(slot.RequestLock());
        EXPECT_EQ(slot.Request(c.attempts, 1, send, accepts, c.giveUpOnSendError), c.result);
        EXPECT_EQ(sends, c.sends);
    }
}

TEST(ReplySlot, AnUnclaimedListIsReplacedNotLost) {
    ReplySlot slot;
    slot.StoreDescriptions(NewList(1));
    slot.StoreDescriptions(NewList(2));  // the first is released here (the leak check sees it otherwise)
    sDataDescriptions* list = slot.TakeDescriptions();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->descriptionCount, 2);
    EXPECT_EQ(slot.TakeDescriptions(), nullptr);  // the caller owns it now
    KestroHelper::FreeDescriptions(list);
    slot.StoreDescriptions(NewList(3));  // released with the slot
}
