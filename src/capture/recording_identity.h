#pragma once
// The identity a recording's file carries, so that the repair after a crash
// changes only the file the program wrote. The writer puts a random id into
// the padding the AVI header already reserves (a top-level JUNK chunk, which
// players and tag editors skip), and the journal keeps the id with the
// file's device and inode. After a crash the path may name another file (a
// symlink put in a shared folder, a file copied over it): its id tells.
//
// The id is text: the marker "pelmor-recording-id " and 32 lower-case hex
// digits at the start of the JUNK chunk's data.
//
// Threads: free functions on a descriptor; any thread.

#include <optional>
#include <string>

namespace recording_identity {

// A new id: 32 hex digits from the system's random source.
std::string newRecordingId();

// Writes `id` into the header padding of the AVI file open on `fd` (read
// and write), whose header the muxer has written. Empty text on success,
// else why not; nothing is written when the header has no room.
std::string writeIntoHeader(int fd, const std::string& id);

// The id found in the header of the AVI file on `fd`: nullopt when it has
// none. Throws std::system_error when the file cannot be read.
std::optional<std::string> readFromHeader(int fd);

} // namespace recording_identity
