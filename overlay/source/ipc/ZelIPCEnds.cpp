#include <ZelIPC.h>
#include <ZelIPCClient.h>
#include <ZelIPCProxyHost.h>
#include <ZelIPCServer.h>

#include <ambrel/mac/ZelIPCProxy.h>

#include <utility>

ZelIPCClient* ZelIPC::createClient(const char* name, uint64_t imageBinSize, Ambrel::ILogger* logger,
                                   Ambrel::ITelemetry* telemetry) {
    return new ZelIPCClient(name, imageBinSize, logger, telemetry);
}

ZelIPCServer* ZelIPC::createServer(const char* name, uint64_t imageBinSize, Ambrel::ILogger* logger,
                                   Ambrel::ITelemetry* telemetry) {
    return new ZelIPCServer(name, imageBinSize, logger, telemetry);
}

ZelIPCProxyHost* ZelIPC::createProxyHost(const char* name, uint64_t imageBinSize, Ambrel::ILogger* logger,
                                         Ambrel::ITelemetry* telemetry) {
    return new ZelIPCProxyHost(name, imageBinSize, logger, telemetry);
}

ZelIPCProxy* ZelIPC::createProxy(ZelIPCProxyConfig config) { return new ZelIPCProxy(std::move(config)); }
