#include "control/control_channel.h"

#include <algorithm>
#include <utility>

ControlChannel::ControlChannel(std::string endpoint) : m_endpoint(std::move(endpoint)), m_context(1)
{
}

ControlChannel::~ControlChannel()
{
    // Only tests destroy a channel; the program ends without closing it.
    // A zero linger keeps the context's shutdown from waiting on unsent data.
    {
        std::lock_guard guard(m_subscriberLock);
        if (m_socket) {
            m_socket->set(zmq::sockopt::linger, 0);
            m_socket.reset();
        }
    }
    std::lock_guard guard(m_publisherLock);
    if (m_socket2) {
        m_socket2->set(zmq::sockopt::linger, 0);
        m_socket2.reset();
    }
}

void ControlChannel::connectSubscriber()
{
    std::lock_guard guard(m_subscriberLock);
    m_socket.emplace(m_context, zmq::socket_type::sub);
    m_socket->set(zmq::sockopt::subscribe, "");
    m_socket->connect(m_endpoint);
}

void ControlChannel::bindPublisher()
{
    std::lock_guard guard(m_publisherLock);
    zmq::socket_t publisher(m_context, zmq::socket_type::pub);
    try {
        publisher.bind(m_endpoint);
    } catch (const zmq::error_t& error) {
        publisher.set(zmq::sockopt::linger, 0);
        throw ControlChannelBindError(m_endpoint + ": " + error.what());
    }
    m_socket2.emplace(std::move(publisher));
}

void ControlChannel::send(const std::string& message)
{
    std::lock_guard guard(m_publisherLock);
    if (!m_socket2 || m_closed)
        return;
    try {
        if (m_socket2->send(zmq::buffer(message), zmq::send_flags::dontwait))
            ++m_sent;
    } catch (const zmq::error_t&) {
        // A publisher drops what it cannot deliver; so does the channel.
    }
}

std::optional<std::string> ControlChannel::receive(std::chrono::milliseconds timeout)
{
    std::lock_guard guard(m_subscriberLock);
    if (!m_socket)
        return std::nullopt;
    zmq::pollitem_t item{m_socket->handle(), 0, ZMQ_POLLIN, 0};
    try {
        zmq::poll(&item, 1, timeout);
        if (!(item.revents & ZMQ_POLLIN))
            return std::nullopt;
        zmq::message_t message;
        if (!m_socket->recv(message, zmq::recv_flags::dontwait))
            return std::nullopt;
        ++m_received;
        return message.to_string();
    } catch (const zmq::error_t&) {
        return std::nullopt;
    }
}

int ControlChannel::dropPublishedSoFar(std::chrono::milliseconds limit)
{
    std::uint64_t target = 0;
    {
        std::lock_guard guard(m_publisherLock);
        target = m_sent;
    }
    std::lock_guard guard(m_subscriberLock);
    if (!m_socket)
        return 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int dropped = 0;
    try {
        while (m_received < target) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            zmq::pollitem_t item{m_socket->handle(), 0, ZMQ_POLLIN, 0};
            zmq::poll(&item, 1, left);
            if (!(item.revents & ZMQ_POLLIN))
                continue;
            zmq::message_t message;
            if (m_socket->recv(message, zmq::recv_flags::dontwait)) {
                ++m_received;
                ++dropped;
            }
        }
    } catch (const zmq::error_t&) {
        // A broken subscriber has nothing left to deliver.
    }
    // What never came was dropped by the publisher; count it as read so the
    // next call waits for nothing it cannot get.
    m_received = std::max(m_received, target);
    return dropped;
}

void ControlChannel::closeSockets()
{
    {
        std::lock_guard guard(m_subscriberLock);
        m_socket.reset();
    }
    std::lock_guard guard(m_publisherLock);
    m_socket2.reset();
    m_closed = true;
}

bool ControlChannel::isClosed() const
{
    std::lock_guard guard(m_publisherLock);
    return m_closed;
}
