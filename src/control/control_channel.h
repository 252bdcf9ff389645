#pragma once
// The control channel: a ZeroMQ publisher (socket2) bound and a subscriber
// (socket) connected at one loopback endpoint, carrying single-part ASCII
// control messages from the session controller to the listener thread.
//
// Threads: send() may be called from any thread (GUI, capture, recording
// writer); it holds its own lock for the whole send, and closeSockets() takes
// the same lock. receive() is for the listener thread alone and holds the
// subscriber's lock while it waits, so closing never races a receive.

#include <chrono>
#include <cstdint>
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

    // Creates the subscriber, subscribes to every message and connects it
    // before the publisher exists; the connection completes once the
    // publisher is bound.
    void connectSubscriber();
    // Creates and binds the publisher. Throws
    // ControlChannelBindError when the endpoint is taken.
    void bindPublisher();

    // Publishes one message. Never blocks, reports nothing; a no-op once the
    // publisher is closed or before it is bound.
    void send(const std::string& message);

    // Waits up to `timeout` for the next message on the subscriber.
    // Returns nothing on time-out or once the subscriber is closed.
    std::optional<std::string> receive(std::chrono::milliseconds timeout);

    // Drops, unread, every message published on this channel before the
    // call, waiting up to `limit` for those still on their way. A message the
    // publisher itself dropped (sent before the subscription reached it) is
    // given up after `limit`. Returns how many were dropped. For the
    // subscriber's one reader, while no listener thread runs.
    int dropPublishedSoFar(std::chrono::milliseconds limit);

    // The capture loop's quit check: closes the subscriber, then the publisher.
    void closeSockets();
    bool isClosed() const;

    const std::string& endpoint() const { return m_endpoint; }

  private:
    const std::string m_endpoint;
    zmq::context_t m_context;
    mutable std::mutex m_publisherLock;
    std::mutex m_subscriberLock;
    std::optional<zmq::socket_t> m_socket;  // subscriber
    std::optional<zmq::socket_t> m_socket2; // publisher
    bool m_closed = false;
    // Messages handed to the publisher (guarded by m_publisherLock) and taken
    // from the subscriber (guarded by m_subscriberLock); ZeroMQ keeps their
    // order, so the difference is what is still on its way.
    std::uint64_t m_sent = 0;
    std::uint64_t m_received = 0;
};
