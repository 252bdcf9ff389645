// pelmor-bench: the program's benchmarks. Without a mode it runs the
// pass-cost micro-benchmarks (Google Benchmark; its own --benchmark_* flags
// apply). The whole-run figures are modes of their own:
//
//   pelmor-bench [--passes N] [--benchmark_...]   pass_cost_live, pass_cost_recording
//   pelmor-bench --encode-ratio DIR [--rounds N]   encode_ratio (noisy) and absolute rates
//                [--smooth] [--program-only]       encode_ratio_smooth; the program's side alone
//   pelmor-bench --encode-4k DIR [--rounds N]      encode_fps_4k
//   pelmor-bench --write-raw FILE [--smooth]       the same frames raw, for the reference
//   pelmor-bench --noisy-recording DIR --name N    bgr_fed_lost_frames_N (and with --memory
//                [--seconds S] [--width W] [--height H] [--fps F] [--memory] [--cpu]
//                                                  bgr_fed_recording_peak_rss_N, with --cpu
//                                                  bgr_fed_recording_cpu,
//                [--log-buffered]                  with --log-buffered bgr_fed_buffered_peak_N: the
//                                                  buffered bytes logged once a second)
//   pelmor-bench --record-noisy DIR ...            the noisy recording child (internal)
//   pelmor-bench --recording DIR [--seconds S]     dropped_frames
//   pelmor-bench --picture-latency DIR [--count N] picture_latency
//   pelmor-bench --live-latency DIR [--seconds S]  live_latency (offscreen platform)
//   pelmor-bench --record-60s DIR [--seconds S]    the recording child (internal)
//   pelmor-bench --camera-pass-cost LABEL [--seconds S]
//                                                  camera_pass_cost, camera_reader_cpu
//   pelmor-bench --repair-time DIR [--gib G]       repair_time_10gib (the file G GiB, 10 unless
//                                                  told)
//   pelmor-bench --camera-session DIR --label L --device-log FILE [--seconds S]
//                [--pictures-every S] [--product-figures SOURCE]
//                                                  camera_session_L_* (with --product-figures
//                                                  also recording_cpu, recording_peak_rss,
//                                                  said to be measured on SOURCE)
// The camera modes run on the emulated V4L2 device that scripts/bench
// preloads into this process.
//
// Each figure is printed as one line "name: value unit ..."; a figure that
// cannot be measured is printed as "name: n/a (reason)".

#include <QApplication>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "camera_run.h"
#include "camera_session.h"
#include "encode_ratio.h"
#include "live_latency.h"
#include "lost_frames.h"
#include "pass_cost.h"
#include "picture_latency.h"
#include "recording_run.h"
#include "repair_time.h"

namespace {

// The value after `name` among the arguments, or `fallback`.
std::string option(const std::vector<std::string>& args, const std::string& name,
                   const std::string& fallback)
{
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == name)
            return args[i + 1];
    return fallback;
}

int usage()
{
    std::cerr << "usage: pelmor-bench [--passes N] [--benchmark_...]\n"
                 "       pelmor-bench --encode-ratio DIR [--rounds N]\n"
                 "       pelmor-bench --recording DIR [--seconds S]\n"
                 "       pelmor-bench --picture-latency DIR [--count N]\n"
                 "       pelmor-bench --live-latency DIR [--seconds S]\n"
                 "       pelmor-bench --camera-session DIR --label L --device-log FILE "
                 "[--seconds S]\n";
    return 2;
}

// Qt widgets without a display: the offscreen platform unless one is chosen.
void preferOffscreen()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    const std::string mode = args.empty() ? std::string() : args.front();
    const std::string folder = args.size() > 1 ? args[1] : std::string();
    try {
        const auto has = [&args](const char* flag) {
            return std::find(args.begin(), args.end(), flag) != args.end();
        };
        if (mode == "--encode-ratio" && !folder.empty())
            return runEncodeRatio(folder, std::stoi(option(args, "--rounds", "3")),
                                  !has("--smooth"), has("--program-only"));
        if (mode == "--encode-4k" && !folder.empty())
            return runEncode4k(folder, std::stoi(option(args, "--rounds", "3")));
        if (mode == "--write-raw" && !folder.empty())
            return writeRawPattern(folder, !has("--smooth"));
        if ((mode == "--noisy-recording" || mode == "--record-noisy") && !folder.empty()) {
            NoisyRun run;
            run.seconds = std::stod(option(args, "--seconds", "60"));
            run.width = std::stoi(option(args, "--width", "1920"));
            run.height = std::stoi(option(args, "--height", "1080"));
            run.fps = std::stod(option(args, "--fps", "30"));
            run.pictureEvery = std::stod(option(args, "--pictures-every", "5"));
            run.logBuffered = has("--log-buffered");
            if (mode == "--record-noisy")
                return runNoisyRecordingChild(folder, run);
            return runNoisyRecording("/proc/self/exe", folder, run, option(args, "--name", "noisy"),
                                     has("--memory"), has("--cpu"));
        }
        if (mode == "--recording" && !folder.empty())
            return runRecording("/proc/self/exe", folder,
                                std::stod(option(args, "--seconds", "60")));
        if (mode == "--camera-pass-cost" && !folder.empty())
            return runCameraPassCost(folder, std::stod(option(args, "--seconds", "10")));
        if (mode == "--camera-session" && !folder.empty()) {
            CameraSessionRun run;
            run.label = option(args, "--label", "camera");
            run.seconds = std::stod(option(args, "--seconds", "60"));
            run.pictureEvery = std::stod(option(args, "--pictures-every", "2"));
            run.deviceLog = option(args, "--device-log", "");
            run.productSource = option(args, "--product-figures", "");
            run.productFigures = !run.productSource.empty();
            return runCameraSession(folder, run);
        }
        if (mode == "--record-60s" && !folder.empty())
            return runRecordingChild(folder, std::stod(option(args, "--seconds", "60")));
        if (mode == "--repair-time" && !folder.empty())
            return runRepairTime(folder, std::stod(option(args, "--gib", "10")), has("--smooth"));
        if (mode == "--picture-latency" && !folder.empty())
            return runPictureLatency(folder, std::stoi(option(args, "--count", "50")));
        if (mode == "--live-latency" && !folder.empty()) {
            preferOffscreen();
            QApplication app(argc, argv);
            return runLiveLatency(app, folder, std::stod(option(args, "--seconds", "10")));
        }
        if (mode.rfind("--", 0) == 0 && mode.rfind("--benchmark_", 0) != 0 && mode != "--passes")
            return usage();

        // The pass-cost micro-benchmarks; --passes is ours, the rest is
        // Google Benchmark's.
        const int passes = std::stoi(option(args, "--passes", "1000"));
        std::vector<char*> rest{argv[0]};
        for (int i = 1; i < argc; ++i) {
            if (std::strcmp(argv[i], "--passes") == 0) {
                ++i;
                continue;
            }
            rest.push_back(argv[i]);
        }
        int restCount = static_cast<int>(rest.size());
        preferOffscreen();
        int qtArgc = 1;
        QApplication app(qtArgc, argv);
        return runPassCost(restCount, rest.data(), app, passes);
    } catch (const std::exception& error) {
        std::cerr << "pelmor-bench: " << error.what() << std::endl;
        return 1;
    }
}
