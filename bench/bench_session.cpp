/*
 * Runs one capture session without windows and shuts it down in a fixed order. The constructor
 * ties engine and commands to each other, begin() starts the capture and returns once live frames
 * flow, and end() closes the session and waits for the writers, then for the capture thread. When
 * a worker does not end in time, the helpers leave through std::_Exit, because destroying the
 * session would take its members from under running threads.
 */
#include "bench_session.h"

#include <iostream>
#include <regex>
#include <thread>

BenchSession::BenchSession(std::unique_ptr<VideoSources> sources)
    : m_diagnostics(m_out, std::cerr),
      m_channel(std::make_unique<ControlChannel>(bench::freeLoopbackEndpoint())),
      m_pattern(TestPatternSource::Pacing::RealTime), m_camera(std::move(sources))
{
    VideoSources& active = m_camera ? *m_camera : static_cast<VideoSources&>(m_pattern);
    active.getDeviceList(); // position 0 is the first source listed
    m_engine = std::make_unique<CaptureEngine>(m_requests, *m_channel, active, m_view, m_fullScreen,
                                               m_workers, m_clock, m_diagnostics);
    // The engine has to exist first because the commands take its recorder; setCommands() then
    // closes the circle.
    m_commands = std::make_unique<SessionCommands>(
        *m_channel, m_requests, m_view, m_engine->recorder(), m_footPedal, m_clock, m_diagnostics);
    m_engine->setCommands(*m_commands);
}

BenchSession::~BenchSession() = default;

std::string BenchSession::begin(const std::filesystem::path& folder)
{
    try {
        m_channel->bindPublisher();
    } catch (const std::exception& error) {
        return std::string("the control channel could not be opened: ") + error.what();
    }
    // Set only once the bind has succeeded: after a failed bind end() returns true at once, while
    // after a time-out below it still shuts the workers down.
    m_begun = true;

    std::error_code error;
    std::filesystem::create_directories(folder, error);
    m_engine->startCapture({folder.string(), "BENCH", 0, 1});
    m_commands->openSession(); // as Start Session does: the commands act from now on
    if (!waitFor([this] { return m_view.updates() >= 30; }, 30.0))
        return "the capture loop showed no live frames";
    return {};
}

bool BenchSession::end()
{
    if (!m_begun)
        return true;
    m_commands->closeSession();
    m_requests.endSession.set();
    m_channel->send("newexamyes");
    // A time-out here or in the next wait leaves m_begun set, so another end() sends the requests
    // again and waits anew.
    if (!m_workers.waitIdle({WorkerTracker::Kind::Writer}, std::chrono::seconds(300)))
        return false;
    if (!m_workers.waitIdle({WorkerTracker::Kind::Capture}, std::chrono::seconds(30)))
        return false;
    m_begun = false;
    return true;
}

std::string BenchSession::diagnosticLines() const
{
    // Only read once every worker has ended (after end()).
    return m_out.str();
}

bool BenchSession::beginOrReport(const std::filesystem::path& folder)
{
    const std::string problem = begin(folder);
    if (problem.empty())
        return true;
    // std::endl flushes the line before a possible std::_Exit, which runs no destructors.
    std::cout << "report.error: " << problem << std::endl;
    if (!end())
        std::_Exit(2);
    return false;
}

void BenchSession::stopAndWaitForWriter(std::chrono::seconds limit)
{
    m_commands->stop();
    if (!m_workers.waitIdle({WorkerTracker::Kind::Writer}, limit)) {
        std::cout << "report.error: the recording writer did not end" << std::endl;
        std::_Exit(3);
    }
}

void BenchSession::endOrExit()
{
    if (!end()) {
        std::cout << "report.error: the session did not end" << std::endl;
        std::_Exit(3);
    }
}

long long BenchSession::bufferedBytes() const
{
    return m_engine ? m_engine->bufferedBytes() : 0;
}

long long BenchSession::bufferDropped() const
{
    const std::string lines = diagnosticLines();
    std::smatch match;
    // The first match anywhere in the text counts: "dropped frames: 12" gives 12.
    static const std::regex droppedLine("dropped frames: ([0-9]+)");
    return std::regex_search(lines, match, droppedLine) ? std::stoll(match[1].str()) : 0;
}
