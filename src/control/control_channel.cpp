/*
 * Publishes text messages on a ZeroMQ PUB socket that exists only between a successful
 * bindPublisher() and closeSockets() or destruction. One mutex covers the socket and the closed
 * flag, because a ZeroMQ socket must not be used by two threads at once. Once set, the flag stays
 * set.
 */
#include "control/control_channel.h"

#include <utility>

ControlChannel::ControlChannel(std::string endpoint) : m_endpoint(std::move(endpoint)), m_context(1)
{
}

ControlChannel::~ControlChannel()
{
    // A zero linger keeps the context's shutdown from waiting on unsent data.
    std::lock_guard guard(m_publisherLock);
    if (m_publisher) {
        m_publisher->set(zmq::sockopt::linger, 0);
        m_publisher.reset();
    }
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
    // Reached only after a successful bind, so a failed one leaves m_publisher as it was.
    m_publisher.emplace(std::move(publisher));
}

void ControlChannel::send(const std::string& message)
{
    std::lock_guard guard(m_publisherLock);
    if (!m_publisher || m_closed)
        return;
    try {
        (void)m_publisher->send(zmq::buffer(message), zmq::send_flags::dontwait);
    } catch (const zmq::error_t&) {
        // A publisher drops what it cannot deliver; so does the channel.
    }
}

void ControlChannel::closeSockets()
{
    std::lock_guard guard(m_publisherLock);
    if (m_publisher) {
        m_publisher->set(zmq::sockopt::linger, 0);
        m_publisher.reset();
    }
    // Set even when nothing was bound, so isClosed() reports the close request, not a missing
    // socket.
    m_closed = true;
}

bool ControlChannel::isClosed() const
{
    std::lock_guard guard(m_publisherLock);
    return m_closed;
}
