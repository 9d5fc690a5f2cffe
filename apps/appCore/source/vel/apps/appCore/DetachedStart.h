#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>

namespace vel::apps {

// What a detached start's children tell the caller over a close-on-exec pipe, one 8-byte record
// each (atomic, being below PIPE_BUF): the started process's pid, sent by its parent, and an errno
// from whatever failed before the exec. The end of the pipe (every write end closed) without an
// errno means the program was exec'd.
enum class StartRecordKind : int32_t { Pid = 1, Error = 2 };

// Writes one record; safe between fork and exec.
void sendStartRecord(int writeEnd, StartRecordKind kind, int32_t value);

struct StartAnswer {
    enum class Outcome {
        Started,   // the pipe ended with no errno
        Failed,    // an errno came: error
        TimedOut,  // the bound passed with the pipe still open; the process (pid) was killed
        NoAnswer,  // the pipe broke or carried a record of no known kind
    };
    Outcome outcome = Outcome::NoAnswer;
    int error = 0;
    pid_t pid = 0;  // from the pid record, 0 when none came
};

// Reads the records from readEnd until an errno comes or every write end is closed, within bound
// when there is one.
// Past it the process of the pid record is killed (SIGKILL), stopped or not, when the pipe is still
// open: then it has neither exec'd nor ended, so the pid is still its own. The caller makes sure that
// process is then the only one holding a write end. Does not close readEnd.
StartAnswer awaitDetachedStart(int readEnd, std::optional<std::chrono::milliseconds> bound);

}  // namespace vel::apps
