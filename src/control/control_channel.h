#pragma once
// The control channel: a ZeroMQ publisher bound at one loopback endpoint,
// carrying single-part ASCII control messages to peers. The program
// publishes what its commands did; it does not read its messages back.
//
// Threads: send() may be called from any thread (GUI, capture, recording
// writer); it holds its own lock for the whole send, and closeSockets() takes
// the same lock.

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include <zmq.hpp>

inline constexpr const char* kControlEndpoint = "tcp://127.0.0.1:5001";

class ControlChannelBindError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class ControlChannel {
  public:
    explicit ControlChannel(std::string endpoint = kControlEndpoint);
    ~ControlChannel();

    ControlChannel(const ControlChannel&) = delete;
    ControlChannel& operator=(const ControlChannel&) = delete;

    // Creates and binds the publisher. Throws
    // ControlChannelBindError when the endpoint is taken.
    void bindPublisher();

    // Publishes one message. Never blocks, reports nothing; a no-op once the
    // publisher is closed or before it is bound.
    void send(const std::string& message);

    // The capture loop's quit check: closes the publisher.
    void closeSockets();
    bool isClosed() const;

    const std::string& endpoint() const { return m_endpoint; }

  private:
    const std::string m_endpoint;
    zmq::context_t m_context;
    mutable std::mutex m_publisherLock;
    std::optional<zmq::socket_t> m_publisher; // guarded by m_publisherLock
    bool m_closed = false;
};
