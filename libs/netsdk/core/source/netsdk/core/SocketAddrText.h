#pragma once
// Text forms of network addresses: IPv4 dotted text, IPv6 text with zero
// compression and a dotted tail, their parsing, address-and-port text,
// address comparison and byte-order conversions.
//
// The SDK speaks of hosts through the platform's 16-byte IPv4 socket address
// (struct sockaddr_in layout); IPv6 addresses use struct sockaddr_in6. The
// functions copy addresses in and out with memcpy, so callers may pass any
// suitably sized storage.
#include <cstdint>

struct sockaddr;

// Dotted decimal text of an IPv4 address in host order; buffer needs 16 bytes.
char* SocketInetText(std::uint32_t address, char* buffer);

// Address text of an IPv4 or IPv6 socket address (no port), cut to size - 1
// characters; null for other families or a buffer of no size.
char* SocketAddrText(const struct sockaddr* address, char* buffer, std::int32_t size);

// Parses text into the address part of a socket address whose family is
// already set (AF_INET: dotted text, AF_INET6: IPv6 text). Returns 0, or -1
// for text that is not an address of that family (the address is then
// zero) or an unsupported family.
std::int32_t SocketAddrParse(struct sockaddr* address, const char* text);

// The IPv4 address of a dotted text (exactly four octets 0-255) in host
// order; 0 when the text is not such an address.
std::uint32_t SocketInetParse(const char* text);

// Reads "address[:port]" into a zeroed IPv4 socket address (network order).
// Leading control characters and blanks are skipped; a short address such as
// "10.1" fills the low bytes. Returns bit 0 when the address is not 0 and
// bit 1 when a port was found; -1 for an octet above 255, more than four
// octets or a port above 65535 (the address is then left zero).
std::int32_t SocketInetParsePort(struct sockaddr* address, const char* text);

// As SocketInetParsePort in host order; a second ':' after the port
// introduces a second port. Bit 2 reports the second port, only when
// secondPort is given. -1 for the same faults (outputs are then 0).
std::int32_t SocketInetParse2(std::uint32_t* address, std::uint16_t* port, std::uint16_t* secondPort, const char* text);

// Orders two socket addresses: the difference of the families when they
// differ; for IPv4 port and address bytes; for IPv6 port, flow information
// and all 16 address bytes; -1 for other families.
std::int32_t SocketAddrCompare(const struct sockaddr* a, const struct sockaddr* b);

std::uint16_t SocketHtons(std::uint16_t value);
std::uint16_t SocketNtohs(std::uint16_t value);
std::uint32_t SocketHtonl(std::uint32_t value);
std::uint32_t SocketNtohl(std::uint32_t value);
