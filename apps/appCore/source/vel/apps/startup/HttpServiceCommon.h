#pragma once

#include <string>

namespace vel::apps {

// Starts the networking SDK for this process ("-servicename=<serviceName> -noupnp"), turns its
// IPv6 preference and the CA service's preloading off, then sets up TLS trust: the public-key
// blocklist, then each CA certificate (the "/cacertificates/" resources, then the system's
// anchors) in that order. Returns false, logged, when the SDK did not start; trust failures are
// logged and start-up goes on. Every start needs one stopNetworkSdk().
bool startNetworkSdk(const std::string& serviceName);
void stopNetworkSdk();

// Switches the networking SDK's AES code to the processor's instructions (a WARN when it has
// none) and creates the process-wide HTTP client, a TolmHttpClient keeping up to four
// connections a host. Once per process: a second call is a fatal assertion. The client lives
// until Singleton<IHttpClient>::destroy().
void initHttpServiceCommon();

}  // namespace vel::apps
