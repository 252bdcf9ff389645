#pragma once
// Helpers shared by the control tests (core and window side): an outside
// subscriber as another process would connect, a clock whose pauses return at
// once, and a diagnostics writer whose lines and flushes the test can read
// back. The channels come from support/test_channel.h.

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "base/clock.h"
#include "base/diagnostics.h"
#include "control/control_channel.h"
#include "support/captured_diagnostics.h"
#include "support/fake_clock.h"
#include "support/polling.h"
#include "support/test_channel.h"

namespace controltest {

inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    return testsupport::waitUntil(condition, timeout, std::chrono::milliseconds(2));
}

// A wall-clock time at the given local time of day, so expected texts can be
// written out literally.
inline std::chrono::system_clock::time_point localTimeOfDay(int hour, int minute, int second)
{
    return testsupport::localDateTime(2024, 5, 17, hour, minute, second);
}

// Pauses return at once and are only added up; noon by the wall until the
// test sets another time.
class FakeClock final : public testsupport::FakeClock {
  public:
    FakeClock() : testsupport::FakeClock(0.0, localTimeOfDay(12, 0, 0)) {}
};

using testsupport::CapturedDiagnostics;

// Publishes `probe` until `receive` returns it, then drains what is left, so
// the subscription has surely reached the publisher (a publisher drops every
// message sent before). Returns false when it never arrives.
inline bool primeUntilReceived(ControlChannel& channel,
                               const std::function<std::optional<std::string>(int)>& receive)
{
    const std::string probe = "probe";
    bool arrived = false;
    for (int attempt = 0; attempt < 200 && !arrived; ++attempt) {
        channel.send(probe);
        for (auto message = receive(25); message; message = receive(25))
            if (*message == probe)
                arrived = true;
    }
    while (receive(50)) {
    }
    return arrived;
}

// A subscriber of another process: its own context and socket, connected to
// the channel's endpoint.
class OutsideSubscriber {
  public:
    explicit OutsideSubscriber(const std::string& endpoint)
        : m_context(1), m_socket(m_context, zmq::socket_type::sub)
    {
        m_socket.set(zmq::sockopt::linger, 0);
        m_socket.set(zmq::sockopt::subscribe, "");
        m_socket.connect(endpoint);
    }

    // Waits until messages from `channel` arrive here.
    bool prime(ControlChannel& channel)
    {
        return primeUntilReceived(channel, [this](int ms) { return receive(ms); });
    }

    std::optional<std::string> receive(int timeoutMs)
    {
        zmq::pollitem_t item{m_socket.handle(), 0, ZMQ_POLLIN, 0};
        zmq::poll(&item, 1, std::chrono::milliseconds(timeoutMs));
        if (!(item.revents & ZMQ_POLLIN))
            return std::nullopt;
        zmq::message_t message;
        if (!m_socket.recv(message, zmq::recv_flags::dontwait))
            return std::nullopt;
        return message.to_string();
    }

    // Every message up to (not including) `sentinel`, which the caller has
    // published after the messages of interest. Stops after 10 s of silence.
    std::vector<std::string> receiveUntil(const std::string& sentinel)
    {
        std::vector<std::string> messages;
        for (auto message = receive(10000); message; message = receive(10000)) {
            if (*message == sentinel)
                return messages;
            messages.push_back(*message);
        }
        messages.push_back("<sentinel never arrived>");
        return messages;
    }

  private:
    zmq::context_t m_context;
    zmq::socket_t m_socket;
};

} // namespace controltest
