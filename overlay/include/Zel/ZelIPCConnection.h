#pragma once

// One end of an overlay IPC connection. So far only what the image bin's handles need of it:
// a connection without ports, whose send drops the message.

#include <ZelIPCMessage.h>

#include <cstdint>
#include <memory>
#include <string>

class ZelIPCConnection {
public:
    ZelIPCConnection(const char* name, uint64_t imageBinSize);
    virtual ~ZelIPCConnection();
    ZelIPCConnection(const ZelIPCConnection&) = delete;
    ZelIPCConnection& operator=(const ZelIPCConnection&) = delete;

    // Any thread. Without a send port the message is dropped and the result is true.
    bool send(std::shared_ptr<ZelIPCMessage> message);

private:
    std::string mName;
    uint64_t mImageBinSize;
};
