#pragma once
// Control channels for the tests, each on a loopback port of its own so that
// tests running side by side (and a running program on 5001) never meet.

#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "control/control_channel.h"

namespace testsupport {

// A loopback endpoint on a random port, never the program's 5001.
inline std::string randomLoopbackEndpoint()
{
    static thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> ports(20000, 60000);
    const int port = ports(random);
    return "tcp://127.0.0.1:" + std::to_string(port == 5001 ? 5002 : port);
}

// A channel set up as the program does at start-up (the publisher bound),
// on a free loopback port.
inline std::unique_ptr<ControlChannel> openBoundChannel()
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        auto channel = std::make_unique<ControlChannel>(randomLoopbackEndpoint());
        try {
            channel->bindPublisher();
            return channel;
        } catch (const ControlChannelBindError&) {
            // Taken by someone else: try another port.
        }
    }
    throw std::runtime_error("no free loopback port for the control channel");
}

} // namespace testsupport
