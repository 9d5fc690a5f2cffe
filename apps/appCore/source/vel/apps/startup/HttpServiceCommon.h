#pragma once

namespace vel::apps {

// Switches the networking SDK's AES code to the processor's instructions (a WARN when it has
// none) and creates the process-wide HTTP client, a TolmHttpClient keeping up to four
// connections a host. Once per process: a second call is a fatal assertion. The client lives
// until Singleton<IHttpClient>::destroy().
void initHttpServiceCommon();

}  // namespace vel::apps
