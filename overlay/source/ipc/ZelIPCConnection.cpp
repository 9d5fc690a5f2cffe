#include <ZelIPCConnection.h>

ZelIPCConnection::ZelIPCConnection(const char* name, uint64_t imageBinSize)
    : mName(name != nullptr ? name : ""), mImageBinSize(imageBinSize) {}

ZelIPCConnection::~ZelIPCConnection() = default;

bool ZelIPCConnection::send(std::shared_ptr<ZelIPCMessage>) { return true; }
