#pragma once
// What a session's capture thread is handed when it starts, and the memory
// and disk limits of its recordings. Plain values: the capture thread never
// reads the windows for them.

#include <string>

struct SessionParams {
    std::string destination;     // the destination folder, as Start Session set labPath
    std::string referenceNumber; // the reference number, as Start Session set labRN
    int sourceIndex = -1;        // the source position, -1 for none
    int session = 0;             // the session's number, carried by its thumbnails
};

// Memory and disk limits of a recording, in one place so tests can scale them.
struct CaptureLimits {
    long long bufferCapBytes = 1LL << 30;  // frames beyond are dropped and counted
    double recordingLimitSeconds = 1800.0; // auto-stop
    // Free space a recording keeps at its destination: it does not start, and
    // stops cleanly, below the larger of these two.
    long long recordingReserveBytes = 500LL << 20;
    double recordingReserveSeconds = 30.0;      // of the file's growth so far
    double noFrameStopSeconds = 1.0;            // source silent while recording
    long long pictureReserveBytes = 50LL << 20; // a picture needs this much free space
    // The largest file a recording may write before it goes on in the next
    // file; 0: as large as the destination allows (its file system and the
    // process's file-size limit), probed when the recording starts.
    long long largestFileBytes = 0;
};
