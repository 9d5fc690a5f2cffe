#pragma once
// The client of the CA-certificate service: one per process, made by
// NetConn's start-up after the TLS module and destroyed before it.
#include <cstdint>

// Service names without a '-' are completed as "<name>-<year>-<platform>".
constexpr std::int32_t kTolmCertServiceYear = 2024;
constexpr const char* kTolmCertPlatform = "osx";  // the platform text the service expects
constexpr std::int32_t kTolmCertNameMax = 127;

// 0; -1 when the client exists already; -3 when it cannot be allocated; -4
// when its HTTP instance cannot be made.
std::int32_t TolmCertCreate();
// 0; -1 when there is no client.
std::int32_t TolmCertDestroy();
// 'snam' service name (text), 'time' time-out in ms (value), 'prld' preload
// flag (value). 0; -1 for another selector or without a client.
std::int32_t TolmCertControl(std::int32_t selector, std::int32_t value, std::int32_t value2, const char* text);
// 'snam': copies the service name (cut to size) when a buffer is given; 0
// when a name is set, -1 when none is (or another selector, or no client).
// 'time' and 'prld' answer their values.
std::int32_t TolmCertStatus(std::int32_t selector, void* buffer, std::int32_t size);
// Requests for a missing CA, one HTTPS exchange at a time driven by the
// idle step. A fetch answers the request id (1-16; requesters missing the
// same CA share one), -2 without a service name, -1 when every slot is
// busy. Status: 0 pending, 1 done (the certificates that chain to the store
// were added), -4 failed. Release: 1 when the slot was freed, 0 while others
// hold it. Status and release answer -2 for an id outside 1-16 and -3 for a
// slot not in use. All answer -1 without a client.
struct NetSSLCertInfo;
std::int32_t TolmCertFetchCA(const NetSSLCertInfo* info, const char* host, std::int32_t port);
std::int32_t TolmCertFetchStatus(std::int32_t id);
std::int32_t TolmCertFetchRelease(std::int32_t id);

// The service's base address ("https://host[:port][/path]", at most 63
// characters; empty until the application core sets it; requests fail
// while it is not https) and the host name in it.
void TolmCertSetBaseAddress(const char* address);
const char* TolmCertServiceHost();

// The client's step in the library's idle pass.
std::int32_t TolmCertIdle(void* state);
