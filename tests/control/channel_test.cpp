// The control channel as other processes and several threads see it.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "control/control_test_support.h"

using namespace controltest;

namespace {

TEST(ControlChannel, SendFromThreeThreadsAtOnceNeverInterleaves)
{
    auto channel = testsupport::openBoundChannel();
    OutsideSubscriber outside(channel->endpoint());
    ASSERT_TRUE(outside.prime(*channel));

    // Messages of different lengths, so a torn or merged one cannot pass for
    // another. 3 x 200 stays below the subscribers' high-water mark.
    constexpr int kPerThread = 200;
    auto messageOf = [](int thread, int index) {
        return "takepicyes-" + std::string(1 + (index % 7) * (thread + 1), char('a' + thread)) +
               "-" + std::to_string(index);
    };
    std::multiset<std::string> sent;
    for (int thread = 0; thread < 3; ++thread)
        for (int index = 0; index < kPerThread; ++index)
            sent.insert(messageOf(thread, index));

    std::vector<std::thread> senders;
    for (int thread = 0; thread < 3; ++thread)
        senders.emplace_back([&, thread] {
            for (int index = 0; index < kPerThread; ++index)
                channel->send(messageOf(thread, index));
        });
    for (auto& sender : senders)
        sender.join();
    channel->send("end");

    const auto received = outside.receiveUntil("end");
    EXPECT_EQ(std::multiset<std::string>(received.begin(), received.end()), sent);

    // Each thread's messages arrive in the order that thread sent them.
    for (int thread = 0; thread < 3; ++thread) {
        std::vector<std::string> ofThread;
        for (const auto& message : received)
            if (message.find(std::string("-") + char('a' + thread)) != std::string::npos)
                ofThread.push_back(message);
        std::vector<std::string> expected;
        for (int index = 0; index < kPerThread; ++index)
            expected.push_back(messageOf(thread, index));
        EXPECT_EQ(ofThread, expected) << "thread " << thread;
    }
}

TEST(ControlChannel, SendAfterCloseIsANoOp)
{
    auto channel = testsupport::openBoundChannel();
    OutsideSubscriber outside(channel->endpoint());
    ASSERT_TRUE(outside.prime(*channel));
    EXPECT_FALSE(channel->isClosed());
    channel->closeSockets();
    EXPECT_TRUE(channel->isClosed());
    channel->send("recordyes"); // must neither throw nor block
    EXPECT_EQ(outside.receive(100), std::nullopt);
}

TEST(ControlChannel, SecondBindOnTheSameEndpointIsRefused)
{
    auto first = testsupport::openBoundChannel();
    ControlChannel second(first->endpoint());
    EXPECT_THROW(second.bindPublisher(), ControlChannelBindError);
}

} // namespace
