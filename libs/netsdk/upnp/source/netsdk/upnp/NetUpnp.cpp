#include <netsdk/upnp/NetUpnp.h>

#include <netsdk/core/NetConn.h>
#include <netsdk/core/Socket.h>
#include <netsdk/core/SocketAddrText.h>
#include <netsdk/core/Tolm.h>
#include <netsdk/core/TolmCritGuard.h>
#include <netsdk/core/TolmString.h>
#include <netsdk/core/TolmXml.h>
#include <netsdk/http/NetHttp.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::int32_t sel(const char (&code)[5]) { return TolmFourCc(code); }

constexpr std::int32_t kMemTag = TolmFourCc("pupp");
constexpr std::int32_t kMaxServices = 5;
constexpr std::int32_t kDatagramMax = 1264;
constexpr std::int32_t kBodySize = 2048;
constexpr std::int32_t kResponseSize = 16384;
constexpr std::uint32_t kSsdpAddress = 0xEFFFFFFA;  // 239.255.255.250
constexpr std::uint16_t kSsdpPort = 1900;
constexpr std::uint32_t kAnyHost = 0xFFFFFFFF;  // remote host sent as an empty value

constexpr char kSearch[] =
        "M-SEARCH * HTTP/1.1\r\nHost:239.255.255.250:1900\r\n"
        "ST:urn:schemas-upnp-org:device:WANConnectionDevice:1\r\nMan:\"ssdp:discover\"\r\nMX:3\r\n\r\n";
static_assert(sizeof kSearch == 132, "the search goes out with its terminating zero");

constexpr std::int32_t kCommands[] = {sel("idle"), sel("disc"), sel("desc"), sel("sdsc"), sel("gvar"),
                                      sel("gadr"), sel("gprt"), sel("dprt"), sel("aprt")};

struct MacroEntryT {
    std::int32_t command;
    std::int32_t value;
};

constexpr MacroEntryT kMacroDscg[] = {{sel("disc"), 0}, {sel("desc"), 0}, {sel("gadr"), 0}, {0, 0}};
constexpr MacroEntryT kMacroDscp[] = {{sel("disc"), 0}, {sel("desc"), 0}, {sel("gadr"), 0}, {sel("gprt"), 0}, {0, 0}};
constexpr MacroEntryT kMacroAddp[] = {{sel("gprt"), 0}, {sel("aprt"), 0}, {0, 0}};
constexpr MacroEntryT kMacroUpnp[] = {{sel("disc"), 0}, {sel("desc"), 0}, {sel("gadr"), 0},
                                      {sel("gprt"), 0}, {sel("aprt"), 0}, {0, 0}};
constexpr MacroEntryT kMacroTest[] = {{sel("disc"), 0}, {sel("desc"), 0},    {sel("sdsc"), 0},
                                      {sel("gadr"), 0}, {sel("gprt"), 0},    {sel("aprt"), 0},
                                      {sel("dprt"), 0}, {sel("host"), 0},    {sel("aprt"), 0},
                                      {sel("gprt"), 0}, {sel("dprt"), 0},    {sel("host"), -1},
                                      {sel("extp"), 0}, {sel("aprt"), 0},    {sel("gprt"), 0},
                                      {sel("dprt"), 0}, {sel("extp"), 3000}, {sel("aprt"), 0},
                                      {sel("gprt"), 0}, {sel("dprt"), 0},    {0, 0}};

struct ServiceT {
    char type[64];
    char control[256];
    char scpd[128];
};

}  // namespace

struct NetUpnpRefT {
    std::int32_t groupId;
    void* groupData;
    std::int32_t refs;
    SocketT* socket;
    NetHttpRefT* http;
    TolmCritT crit;  // "protoupnp"
    std::uint8_t debug;

    sockaddr_in ssdp;
    std::uint32_t lastSearch;
    std::int32_t status;
    std::uint32_t ownAddress;
    std::uint32_t gateway;  // the address the search answer came from

    char descriptionUrl[128];
    char baseUrl[64];
    char udn[64];
    char deviceText[127];
    std::uint8_t deviceFound;

    std::uint32_t externalAddress;
    std::uint32_t mappingClient;
    std::int32_t mappingPort;
    std::int32_t mappingEnabled;
    char mappingDescription[31];

    ServiceT services[kMaxServices];
    std::int32_t serviceCount;
    std::int32_t serviceIndex;

    std::int32_t state;
    std::uint8_t busy;
    const MacroEntryT* macro;
    std::int32_t cursor;
    std::int32_t lastResult;
    std::int32_t upnpError;
    char action[64];
    std::uint8_t mappingPresent;
    // One retry of each kind for one 'aprt'.
    std::uint8_t retriedLease;
    std::uint8_t retriedHost;
    std::uint8_t deletedForAdd;

    std::uint32_t remoteHost;
    std::int32_t externalPort;
    std::int32_t internalPort;
    std::int32_t lease;
    std::int32_t enabled;

    char body[kBodySize];
    std::int32_t bodyLength;
    std::int32_t bodySent;
    char response[kResponseSize];
};

namespace {

NetUpnpRefT* gModule = nullptr;
std::atomic<NetUpnpClockT> gClock{nullptr};

std::uint32_t now() {
    const NetUpnpClockT clock = gClock.load();
    return clock != nullptr ? clock() : TolmGetTickMs();
}

void idleStep(void* userData, std::uint32_t) { NetUpnpUpdate(static_cast<NetUpnpRefT*>(userData)); }

void releaseModule(NetUpnpRefT* m) {
    if (m->http != nullptr) NetHttpDestroy(m->http);
    if (m->socket != nullptr) SocketClose(m->socket);
    if (m->crit != nullptr) TolmCritKill(&m->crit);
    vel::foundation::sdkMemFree(m, kMemTag, m->groupId, m->groupData);
}

// The host of an "http://host[:port]" URL as an IPv4 address when the URL
// names one in dotted text and nothing but a path follows; else 0.
std::uint32_t urlHost(const char* url) {
    if (TolmStrnicmp(url, "http://", 7) != 0) return 0;
    const char* host = url + 7;
    std::int32_t length = 0;
    while (host[length] != '\0' && host[length] != ':' && host[length] != '/') ++length;
    if (length == 0 || length > 15) return 0;
    char text[16];
    std::memcpy(text, host, static_cast<std::size_t>(length));
    text[length] = '\0';
    const char* rest = host + length;
    if (*rest == ':') {
        ++rest;
        if (*rest < '0' || *rest > '9') return 0;
        while (*rest >= '0' && *rest <= '9') ++rest;
    }
    if (*rest != '\0' && *rest != '/') return 0;
    return SocketInetParse(text);
}

bool namesGateway(const NetUpnpRefT* m, const char* url) { return m->gateway != 0 && urlHost(url) == m->gateway; }

// NetConn's 'addr'; where the network layer reports none (0 or one of its
// small negative codes), the local address of the route to the router.
std::uint32_t ownAddress(NetUpnpRefT* m) {
    if (m->ownAddress != 0) return m->ownAddress;
    const std::int32_t reported = NetConnStatus(sel("addr"), 0, nullptr, 0);
    if (reported != 0 && (reported > 0 || reported < -64)) {
        m->ownAddress = static_cast<std::uint32_t>(reported);
        return m->ownAddress;
    }
    if (m->gateway == 0) return 0;
    SocketT* probe = SocketCreate(AF_INET, SOCK_DGRAM, 0);
    if (probe == nullptr) return 0;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kSsdpPort);
    to.sin_addr.s_addr = htonl(m->gateway);
    sockaddr_in local{};
    if (SocketConnect(probe, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
        SocketStatus(probe, sel("bind"), 0, &local, sizeof local) == 0)
        m->ownAddress = ntohl(local.sin_addr.s_addr);
    SocketClose(probe);
    return m->ownAddress;
}

const char* hostText(std::uint32_t host, char* buffer) {
    if (host == 0 || host == kAnyHost) {
        buffer[0] = '\0';
        return buffer;
    }
    return SocketInetText(host, buffer);
}

// ---- SOAP.

struct Writer {
    char* out;
    std::int32_t size;
    std::int32_t length;
    void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (length >= size - 1) return;
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(out + length, static_cast<std::size_t>(size - length), format, args);
        va_end(args);
        if (n > 0) length = length + n < size - 1 ? length + n : size - 1;
    }
};

struct ArgT {
    const char* name;
    const char* value;
};

void resetResults(NetUpnpRefT* m) {
    m->lastResult = 0;
    m->upnpError = 0;
}

std::int32_t startSoap(NetUpnpRefT* m, std::int32_t state, const char* action, const ArgT* args, std::int32_t count) {
    if (m->serviceCount <= 0) return -1;
    const ServiceT& service = m->services[m->serviceIndex];
    resetResults(m);
    TolmStrCopy(m->action, action, sizeof m->action);
    char header[256];
    std::snprintf(header, sizeof header,
                  "Content-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: \"%s#%s\"\r\nCache-Control: no-cache\r\n",
                  service.type, action);
    NetHttpControl(m->http, sel("apnd"), 0, 0, header);

    Writer w{m->body, kBodySize, 0};
    w.add("<s:Envelope s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
          "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">\r\n");
    w.add(" <s:Body>\r\n");
    w.add("  <u:%s xmlns:u=\"%s\">\r\n", action, service.type);
    for (std::int32_t i = 0; i < count; ++i) w.add("   <%s>%s</%s>\r\n", args[i].name, args[i].value, args[i].name);
    w.add("  </u:%s>\r\n </s:Body>\r\n</s:Envelope>\r\n\r\n", action);
    m->bodyLength = w.length;
    m->body[m->bodyLength] = '\0';

    NetHttpControl(m->http, sel("keep"), 0, 0, nullptr);
    const std::int32_t sent = NetHttpPost(m->http, service.control, m->body, m->bodyLength, 0);
    if (sent < 0) {
        m->lastResult = sent;
        return -1;
    }
    m->bodySent = sent;
    m->state = state;
    m->busy = 1;
    return 0;
}

std::int32_t startGet(NetUpnpRefT* m, std::int32_t state, const char* url) {
    resetResults(m);
    m->action[0] = '\0';
    m->bodyLength = 0;
    m->bodySent = 0;
    NetHttpControl(m->http, sel("apnd"), 0, 0, nullptr);
    const std::int32_t result = NetHttpGet(m->http, url, 0);
    if (result < 0) {
        m->lastResult = result;
        return -1;
    }
    m->state = state;
    m->busy = 1;
    return 0;
}

std::int32_t mappingCommand(NetUpnpRefT* m, std::int32_t state, const char* action) {
    char host[16];
    char port[16];
    std::snprintf(port, sizeof port, "%d", m->externalPort);
    const ArgT args[] = {
            {"NewRemoteHost", hostText(m->remoteHost, host)}, {"NewExternalPort", port}, {"NewProtocol", "UDP"}};
    return startSoap(m, state, action, args, 3);
}

std::int32_t addMapping(NetUpnpRefT* m) {
    char host[16];
    char external[16];
    char internal[16];
    char client[16];
    char enabled[16];
    char lease[16];
    std::snprintf(external, sizeof external, "%d", m->externalPort);
    std::snprintf(internal, sizeof internal, "%d", m->internalPort);
    std::snprintf(enabled, sizeof enabled, "%d", m->enabled);
    std::snprintf(lease, sizeof lease, "%d", m->lease);
    SocketInetText(ownAddress(m), client);
    const ArgT args[] = {{"NewRemoteHost", hostText(m->remoteHost, host)},
                         {"NewExternalPort", external},
                         {"NewProtocol", "UDP"},
                         {"NewInternalPort", internal},
                         {"NewInternalClient", client},
                         {"NewEnabled", enabled},
                         {"NewPortMappingDescription", kNetUpnpMappingName},
                         {"NewLeaseDuration", lease}};
    m->deletedForAdd = 0;
    return startSoap(m, kNetUpnpAddMapping, "AddPortMapping", args, 8);
}

// 'aprt': an existing mapping of ours goes first (the macro comes back to
// 'aprt' afterwards); one that points at another host is left alone.
std::int32_t startAdd(NetUpnpRefT* m) {
    if (m->mappingPresent && !m->deletedForAdd) {
        if (m->mappingClient != ownAddress(m)) {
            m->lastResult = -1;
            return -1;
        }
        if (mappingCommand(m, kNetUpnpDeleteMapping, "DeletePortMapping") != 0) return -1;
        m->deletedForAdd = 1;
        if (m->macro != nullptr && m->cursor >= 0) --m->cursor;
        return 0;
    }
    return addMapping(m);
}

void resetDiscovery(NetUpnpRefT* m) {
    m->status = 0;
    m->serviceIndex = 0;
    m->serviceCount = 0;
    std::memset(m->services, 0, sizeof m->services);
    m->descriptionUrl[0] = m->baseUrl[0] = m->udn[0] = m->deviceText[0] = '\0';
    m->deviceFound = 0;
    m->gateway = 0;
    m->ownAddress = 0;
    m->externalAddress = 0;
    m->mappingClient = 0;
    m->mappingPort = 0;
    m->mappingEnabled = 0;
    m->mappingDescription[0] = '\0';
    m->mappingPresent = 0;
}

bool setParameter(NetUpnpRefT* m, std::int32_t selector, std::int32_t value) {
    if (selector == sel("extp")) m->externalPort = value;
    else if (selector == sel("host")) m->remoteHost = static_cast<std::uint32_t>(value);
    else if (selector == sel("intp")) m->internalPort = value;
    else if (selector == sel("ldur")) m->lease = value;
    else if (selector == sel("port")) m->externalPort = m->internalPort = value;
    else if (selector == sel("spam")) {
        m->debug = static_cast<std::uint8_t>(value);
        NetHttpControl(m->http, sel("spam"), value, 0, nullptr);
    } else return false;
    return true;
}

const MacroEntryT* macroOf(std::int32_t value) {
    if (value == sel("addp")) return kMacroAddp;
    if (value == sel("dscg")) return kMacroDscg;
    if (value == sel("dscp")) return kMacroDscp;
    if (value == sel("test")) return kMacroTest;
    if (value == sel("upnp")) return kMacroUpnp;
    return nullptr;
}

std::int32_t command(NetUpnpRefT* m, std::int32_t selector, std::int32_t value, const char* text) {
    if (m->state != kNetUpnpIdle || m->busy) return -1;
    if (selector == sel("disc")) {
        resetDiscovery(m);
        m->lastSearch = now() - kNetUpnpSearchPeriodMs;
        m->state = kNetUpnpDiscover;
        return 0;
    }
    if (selector == sel("macr")) {
        const MacroEntryT* macro = macroOf(value);
        if (macro == nullptr) return -1;
        m->macro = macro;
        m->cursor = 0;
        m->deletedForAdd = 0;
        if (!setParameter(m, macro[0].command, macro[0].value)) command(m, macro[0].command, macro[0].value, nullptr);
        return 0;
    }
    if (!m->deviceFound) return -1;
    if (selector == sel("desc")) return startGet(m, kNetUpnpDescription, m->descriptionUrl);
    if (m->serviceCount <= 0) return -1;
    if (selector == sel("sdsc")) return startGet(m, kNetUpnpScpd, m->services[m->serviceIndex].scpd);
    if (selector == sel("gvar")) {
        char name[64];
        TolmStrCopy(name, text != nullptr ? text : "", sizeof name);
        const ArgT args[] = {{"varName", name}};
        return startSoap(m, kNetUpnpQueryVariable, "QueryStateVariable", args, 1);
    }
    if (selector == sel("gadr")) return startSoap(m, kNetUpnpExternalAddress, "GetExternalIPAddress", nullptr, 0);
    if (selector == sel("gprt")) return mappingCommand(m, kNetUpnpGetMapping, "GetSpecificPortMappingEntry");
    if (selector == sel("ggpt")) {
        char index[16];
        std::snprintf(index, sizeof index, "%d", value);
        const ArgT args[] = {{"NewPortMappingIndex", index}};
        return startSoap(m, kNetUpnpGetMapping, "GetGenericPortMappingEntry", args, 1);
    }
    if (selector == sel("dprt")) return mappingCommand(m, kNetUpnpDeleteMapping, "DeletePortMapping");
    if (selector == sel("aprt")) {
        m->retriedLease = m->retriedHost = 0;
        return startAdd(m);
    }
    return -1;
}

// ---- Discovery.

void readSearchAnswer(NetUpnpRefT* m) {
    char datagram[kDatagramMax + 1];
    sockaddr_in from{};
    std::int32_t fromLength = sizeof from;
    const std::int32_t n =
            SocketRecvfrom(m->socket, datagram, kDatagramMax, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n <= 0) return;
    datagram[n] = '\0';
    m->status |= kNetUpnpHeard;
    if (std::strncmp(datagram, "HTTP", 4) != 0) return;
    if (TolmStristr(datagram, "urn:schemas-upnp-org:device:wanconnectiondevice") == nullptr) return;
    const char* location = TolmStristr(datagram, "Location:");
    if (location == nullptr) return;
    location += 9;
    while (*location == ' ' || *location == '\t') ++location;
    char url[128];
    std::int32_t length = 0;
    while (length < static_cast<std::int32_t>(sizeof url) - 1 && location[length] != '\0' && location[length] != '\r' &&
           location[length] != '\n')
        ++length;
    std::memcpy(url, location, static_cast<std::size_t>(length));
    url[length] = '\0';
    // Only the router that answered may name the description.
    const std::uint32_t sender = ntohl(from.sin_addr.s_addr);
    if (sender == 0 || urlHost(url) != sender) return;

    m->gateway = sender;
    TolmStrCopy(m->descriptionUrl, url, sizeof m->descriptionUrl);
    m->baseUrl[0] = '\0';
    if (const char* scheme = std::strstr(url, "http")) {
        if (const char* slashes = std::strstr(scheme, "//")) {
            if (const char* path = std::strchr(slashes + 2, '/'))
                TolmStrSubCopy(m->baseUrl, sizeof m->baseUrl, url, static_cast<std::int32_t>(path - url));
        }
    }
    m->deviceFound = 1;
    m->state = kNetUpnpIdle;
}

// ---- Description.

// The base URL, a "/" where needed and the URL, unless the URL is absolute;
// an absolute URL must name the router. False when the URL is refused.
bool fullUrl(const NetUpnpRefT* m, const char* url, char* out, std::int32_t size) {
    if (TolmStrnicmp(url, "http", 4) == 0) {
        if (!namesGateway(m, url)) return false;
        TolmStrCopy(out, url, size);
        return true;
    }
    TolmStrCopy(out, m->baseUrl, size);
    if (url[0] != '/') TolmStrCat(out, "/", size);
    TolmStrCat(out, url, size);
    return true;
}

bool containsNoCase(const char* element, const char* path, const char* word) {
    char text[256];
    TolmXmlContentText(TolmXmlFind(element, path), text, sizeof text, "");
    return TolmStristr(text, word) != nullptr;
}

// The first device, depth first through nested device lists, whose type
// names a WAN connection device.
const char* findConnectionDevice(const char* device, std::int32_t depth) {
    for (; device != nullptr; device = TolmXmlNextSame(device)) {
        if (containsNoCase(device, ".deviceType", "WANConnectionDevice")) return device;
        if (depth < 8) {
            if (const char* found = findConnectionDevice(TolmXmlFind(device, ".deviceList.device"), depth + 1))
                return found;
        }
    }
    return nullptr;
}

void readDescription(NetUpnpRefT* m) {
    const char* doc = m->response;
    char base[64];
    if (TolmXmlContentText(TolmXmlFind(doc, "root.URLBase"), base, sizeof base, "") > 0 && namesGateway(m, base)) {
        const auto length = static_cast<std::int32_t>(std::strlen(base));
        if (base[length - 1] == '/') base[length - 1] = '\0';
        TolmStrCopy(m->baseUrl, base, sizeof m->baseUrl);
    }
    const char* device = findConnectionDevice(TolmXmlFind(doc, "root.device"), 0);
    if (device == nullptr) return;
    TolmXmlContentText(TolmXmlFind(device, ".UDN"), m->udn, sizeof m->udn, "");
    char maker[128];
    char model[128];
    char number[128];
    TolmXmlContentText(TolmXmlFind(device, ".manufacturer"), maker, sizeof maker, "");
    TolmXmlContentText(TolmXmlFind(device, ".modelName"), model, sizeof model, "");
    TolmXmlContentText(TolmXmlFind(device, ".modelNumber"), number, sizeof number, "");
    Writer text{m->deviceText, sizeof m->deviceText, 0};
    text.add("%s %s %s", maker, model, number);

    m->serviceCount = 0;
    for (const char* service = TolmXmlFind(device, ".serviceList.service");
         service != nullptr && m->serviceCount < kMaxServices; service = TolmXmlNextSame(service)) {
        ServiceT& slot = m->services[m->serviceCount];
        TolmXmlContentText(TolmXmlFind(service, ".serviceType"), slot.type, sizeof slot.type, "");
        if (TolmStristr(slot.type, "connection") == nullptr) continue;
        char url[256];
        TolmXmlContentText(TolmXmlFind(service, ".controlURL"), url, sizeof url, "");
        if (!fullUrl(m, url, slot.control, sizeof slot.control)) continue;
        TolmXmlContentText(TolmXmlFind(service, ".SCPDURL"), url, sizeof url, "");
        if (!fullUrl(m, url, slot.scpd, sizeof slot.scpd)) continue;
        ++m->serviceCount;
    }
    for (std::int32_t i = m->serviceCount; i < kMaxServices; ++i) m->services[i] = ServiceT{};
    if (m->serviceCount > 0) m->status |= kNetUpnpServices;
}

// ---- Answers.

const char* soapAnswer(const NetUpnpRefT* m, const char* action) {
    char path[128];
    std::snprintf(path, sizeof path, "%%*:Envelope.%%*:Body.%%*:%sResponse", action);
    return TolmXmlFind(m->response, path);
}

void readAddress(NetUpnpRefT* m, bool ok) {
    std::uint32_t address = 0;
    if (ok) {
        const char* answer = soapAnswer(m, "GetExternalIPAddress");
        address = TolmXmlContentAddress(answer, 0);
        if (address == 0) address = TolmXmlContentAddress(TolmXmlFind(answer, ".NewExternalIPAddress"), 0);
    }
    if (address != 0) {
        m->externalAddress = address;
        m->status |= kNetUpnpExternal;
    } else if (m->serviceIndex + 1 < m->serviceCount) {
        ++m->serviceIndex;
        command(m, sel("gadr"), 0, nullptr);
    }
}

void readMapping(NetUpnpRefT* m, bool ok) {
    if (ok) {
        const char* answer = soapAnswer(m, "GetSpecificPortMappingEntry");
        m->mappingClient = TolmXmlContentAddress(TolmXmlFind(answer, ".NewInternalClient"), 0);
        m->mappingPort = TolmXmlContentInt(TolmXmlFind(answer, ".NewInternalPort"), 0);
        m->mappingEnabled = TolmXmlContentInt(TolmXmlFind(answer, ".NewEnabled"), 0);
        TolmXmlContentText(TolmXmlFind(answer, ".NewPortMappingDescription"), m->mappingDescription,
                           sizeof m->mappingDescription, "");
        m->status |= kNetUpnpEntryFound;
        m->mappingPresent = 1;
        m->deletedForAdd = 0;
    } else if (m->upnpError == 501 || m->upnpError == 714) {
        m->mappingPresent = 0;
    }
}

void readAdd(NetUpnpRefT* m, bool ok) {
    if (ok) {
        m->status |= kNetUpnpMapped;
        return;
    }
    if (m->upnpError == 716) return;
    if (m->upnpError == 726) {
        if (m->retriedHost) return;
        m->retriedHost = 1;
        m->remoteHost = 0;
    } else if (m->upnpError == 725) {
        if (m->retriedLease) return;
        m->retriedLease = 1;
        m->lease = 0;
    } else if (m->lease != 0) {
        m->lease = 0;
    } else if (m->remoteHost != 0) {
        m->remoteHost = 0;
    } else {
        return;
    }
    addMapping(m);
}

void finishExchange(NetUpnpRefT* m, std::int32_t length) {
    const std::int32_t state = m->state;
    m->busy = 0;
    m->state = kNetUpnpIdle;
    const std::int32_t code = NetHttpStatus(m->http, sel("code"), nullptr, 0);
    if (code == 500) {
        const char* error = TolmXmlFind(m->response, "%*:Envelope.%*:Body.%*:Fault.detail.UPnPError");
        m->upnpError = TolmXmlContentInt(TolmXmlFind(error, ".errorCode"), 0);
    }
    const bool ok = code == 200 && length > 0;
    switch (state) {
    case kNetUpnpDescription: readDescription(m); break;
    case kNetUpnpExternalAddress: readAddress(m, ok); break;
    case kNetUpnpGetMapping: readMapping(m, ok); break;
    case kNetUpnpDeleteMapping:
        if (ok) m->status |= kNetUpnpDeleted;
        if (ok || m->upnpError == 714) m->mappingPresent = 0;
        break;
    case kNetUpnpAddMapping: readAdd(m, ok); break;
    default: break;
    }
}

void driveExchange(NetUpnpRefT* m) {
    NetHttpUpdate(m->http);
    if (m->bodySent < m->bodyLength) {
        const std::int32_t sent = NetHttpSend(m->http, m->body + m->bodySent, m->bodyLength - m->bodySent);
        if (sent > 0) m->bodySent += sent;
    }
    const std::int32_t length = NetHttpRecvWhole(m->http, m->response, kResponseSize);
    if (length == kNetHttpNotYet) return;
    if (length < 0) {
        m->lastResult = length;
        m->busy = 0;
        m->state = kNetUpnpIdle;
        return;
    }
    finishExchange(m, length);
}

void stepMacro(NetUpnpRefT* m) {
    ++m->cursor;
    const MacroEntryT& entry = m->macro[m->cursor];
    if (entry.command == 0) {
        m->macro = nullptr;
        m->cursor = 0;
        return;
    }
    if (!setParameter(m, entry.command, entry.value)) command(m, entry.command, entry.value, nullptr);
}

void discover(NetUpnpRefT* m) {
    const std::uint32_t tick = now();
    if (static_cast<std::int32_t>(tick - m->lastSearch) >= static_cast<std::int32_t>(kNetUpnpSearchPeriodMs)) {
        m->lastSearch = tick;
        SocketSendto(m->socket, kSearch, sizeof kSearch, 0, reinterpret_cast<const sockaddr*>(&m->ssdp),
                     sizeof m->ssdp);
    }
    readSearchAnswer(m);
}

template <std::size_t N>
std::int32_t copyOut(const char (&text)[N], void* buffer, std::int32_t size) {
    if (buffer == nullptr || size <= 0) return -1;
    return TolmStrSubCopy(static_cast<char*>(buffer), size, text, static_cast<std::int32_t>(N) - 1);
}

}  // namespace

NetUpnpRefT* NetUpnpCreate() {
    if (gModule != nullptr) {
        ++gModule->refs;
        return gModule;
    }
    std::int32_t groupId = 0;
    void* groupData = nullptr;
    TolmMemGroupGet(&groupId, &groupData);
    auto* m = static_cast<NetUpnpRefT*>(vel::foundation::sdkMemAlloc(sizeof(NetUpnpRefT), kMemTag, groupId, groupData));
    if (m == nullptr) return nullptr;
    std::memset(static_cast<void*>(m), 0, sizeof(NetUpnpRefT));
    m->groupId = groupId;
    m->groupData = groupData;
    m->refs = 1;

    m->socket = SocketCreate(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (m->socket == nullptr || SocketBind(m->socket, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        releaseModule(m);
        return nullptr;
    }
    m->http = NetHttpCreate(1024);
    if (m->http == nullptr || TolmCritInit(&m->crit, "protoupnp") != 0) {
        releaseModule(m);
        return nullptr;
    }
    NetHttpControl(m->http, sel("spam"), 0, 0, nullptr);

    m->ssdp.sin_family = AF_INET;
    m->ssdp.sin_port = htons(kSsdpPort);
    m->ssdp.sin_addr.s_addr = htonl(kSsdpAddress);
    m->remoteHost = kAnyHost;
    m->externalPort = kNetUpnpDefaultPort;
    m->internalPort = kNetUpnpDefaultPort;
    m->lease = kNetUpnpDefaultLease;
    m->enabled = 1;

    NetConnIdleAdd(idleStep, m);
    gModule = m;
    return m;
}

void NetUpnpDestroy(NetUpnpRefT* module) {
    if (module == nullptr || module != gModule) return;
    if (--module->refs > 0) return;
    NetConnIdleDel(idleStep, module);
    gModule = nullptr;
    releaseModule(module);
}

std::int32_t NetUpnpControl(NetUpnpRefT* module, std::int32_t selector, std::int32_t value, std::int32_t,
                            void* pointer) {
    if (module == nullptr) return 0;
    if (selector == sel("abrt")) {
        const tolm::detail::CritGuard hold(&module->crit);
        module->state = kNetUpnpIdle;
        module->busy = 0;
        return 0;
    }
    if (setParameter(module, selector, value)) return 0;
    return command(module, selector, value, static_cast<const char*>(pointer));
}

std::int32_t NetUpnpStatus(NetUpnpRefT* module, std::int32_t selector, void* buffer, std::int32_t size) {
    if (module == nullptr) return 0;
    const NetUpnpRefT* m = module;
    if (selector == sel("body")) return copyOut(m->response, buffer, size);
    if (selector == sel("ctrl")) return kCommands[m->state];
    if (selector == sel("disc")) return m->deviceFound;
    if (selector == sel("dnam")) return copyOut(m->deviceText, buffer, size);
    if (selector == sel("done")) return m->macro != nullptr ? 0 : m->state == kNetUpnpIdle ? 1 : 0;
    if (selector == sel("durn")) return copyOut(m->udn, buffer, size);
    if (selector == sel("extn")) return static_cast<std::int32_t>(m->externalAddress);
    if (selector == sel("extp")) return m->externalPort;
    if (selector == sel("idle")) return m->state == kNetUpnpIdle ? 1 : 0;
    if (selector == sel("intp")) return m->internalPort;
    if (selector == sel("lerr")) {
        if (m->upnpError != 0) return m->upnpError;
        return m->lastResult == -1 ? 0 : m->lastResult;
    }
    if (selector == sel("macr")) {
        if (buffer != nullptr && size > 0) TolmStrCopy(static_cast<char*>(buffer), m->action, size);
        return m->macro != nullptr && m->cursor >= 0 ? m->macro[m->cursor].command : 0;
    }
    if (selector == sel("rbdy")) return copyOut(m->body, buffer, size);
    if (selector == sel("stat")) return m->status;
    return NetHttpStatus(m->http, selector, buffer, size);
}

void NetUpnpUpdate(NetUpnpRefT* module) {
    if (module == nullptr) return;
    const tolm::detail::CritGuard hold(&module->crit);
    if (module->state == kNetUpnpIdle && !module->busy) {
        if (module->macro != nullptr) stepMacro(module);
        return;
    }
    if (module->state == kNetUpnpDiscover) discover(module);
    else driveExchange(module);
}

void NetUpnpSetClock(NetUpnpClockT clock) { gClock.store(clock); }

void NetUpnpSetSearchTarget(NetUpnpRefT* module, std::uint32_t address, std::uint16_t port) {
    if (module == nullptr) return;
    module->ssdp.sin_addr.s_addr = htonl(address);
    module->ssdp.sin_port = htons(port);
}
