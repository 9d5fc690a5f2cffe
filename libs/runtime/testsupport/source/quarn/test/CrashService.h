#pragma once

// A stand-in for the crash-report and telemetry services the Mirelock uploaders post to:
// a python3 ThreadingHTTPServer on 127.0.0.1 (HTTP/1.1, connections kept alive) that
// records every request and answers as the test tells it. It stops when the object goes,
// and by itself after ten minutes when the test process is gone.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace Quarn::Test {

class CrashService {
public:
    struct Request {
        int connection = 0;  // 1 for the first TCP connection accepted, then 2, ...
        std::string method;
        std::string path;
        // The request line and the header lines as they arrived, each with its line end,
        // and the blank line that ends them.
        std::string header;
        std::string body;

        // The header lines without the request line, the blank line and the line ends.
        std::vector<std::string> HeaderLines() const;
        // The value of the first field of that name (case ignored), blanks around it cut;
        // empty when there is none.
        std::string Field(const std::string& name) const;
    };

    enum class Answer {
        kOk,           // 200 with the body "OK"
        kServerError,  // 500 with the body "error"
        kDrop,         // the connection is closed without an answer, once the body is read
        kDelay,        // 200, after the delay given to SetAnswer
    };

    // port() is 0 when the server could not be started.
    CrashService();
    ~CrashService();
    CrashService(const CrashService&) = delete;
    CrashService& operator=(const CrashService&) = delete;

    int port() const { return mPort; }
    // "http://127.0.0.1:<port>" and the path.
    std::string url(const std::string& path = "") const;

    // How the requests read from now on are answered; false when the server did not take
    // the order within the time-out.
    bool SetAnswer(Answer answer, double delaySeconds = 0);
    // Waits until at least count requests are recorded; false after the time-out.
    bool WaitForRequests(size_t count, int timeoutMs = 60000);
    std::vector<Request> Requests() const;
    // TCP connections accepted so far.
    int Connections() const;

private:
    void ReadEvents();
    bool Start(int port);
    void Stop();

    pid_t mPid = -1;
    int mCommands = -1;  // the server's standard input
    int mEvents = -1;    // its standard output, read by mReader
    int mPort = 0;
    std::thread mReader;

    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<Request> mRequests;  // guarded by mMutex
    int mConnections = 0;            // guarded by mMutex
    int mAcks = 0;                   // guarded by mMutex
    int mListening = 0;              // guarded by mMutex: 1 listening, -1 ended or failed
};

}  // namespace Quarn::Test
