#pragma once
// Addresses of both families, the ranges --allow takes, and the server
// addresses as people write them. Only text and numbers: nothing here looks a
// name up or touches a socket, and no address ever goes on the wire.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// An IPv4 or IPv6 address. IPv4 is held as a dual-stack socket sees it
// (::ffff:a.b.c.d), so that a client compares alike however it came in, and
// is shown dotted.
struct IpAddress {
    std::array<uint8_t, 16> bytes{};  // network order

    bool IsV4() const;           // ::ffff:0:0/96
    bool IsUnspecified() const;  // :: or 0.0.0.0, "every address"
    friend auto operator<=>(const IpAddress&, const IpAddress&) = default;
};

// An IPv4 address given in network order.
IpAddress Ipv4Address(uint32_t networkOrder);
// The IPv4 address in network order; only for an IsV4 address.
uint32_t Ipv4Of(const IpAddress& address);
// A numeric address: "127.0.0.1", "::1", "::ffff:127.0.0.1" (a name or anything else: none).
std::optional<IpAddress> ParseIpAddress(const std::string& text);
// "127.0.0.1" (also for ::ffff:127.0.0.1), "fd00::7": the normal form.
std::string AddressText(const IpAddress& address);
// "127.0.0.1:5198", "[::1]:5198".
std::string EndpointText(const IpAddress& address, uint16_t port);
// A host as given and a port: "goodhost:5198", "[::1]:5198" (an IPv6 address in brackets).
std::string HostPortText(const std::string& host, uint16_t port);

// A CIDR range: the addresses whose first prefixBits bits (of the 128 of the
// IPv6 form) are those of first. A single address is a range of its own.
struct AddressRange {
    IpAddress first;
    int prefixBits = 128;

    bool Contains(const IpAddress& address) const;
    bool operator==(const AddressRange&) const = default;
};

AddressRange SingleAddress(const IpAddress& address);
// "10.0.0.0/24", "fd00::/8", "10.0.0.7" or "::1"; none, with why (after the
// value: "the prefix after / must be ..."), when the text is none of these.
// A range with bits set past its prefix is refused, since it names two ranges
// at once: the host and its network.
std::optional<AddressRange> ParseAddressRange(const std::string& text, std::string* why = nullptr);
// "10.0.0.0/24", "fd00::/8", "10.0.0.7" (a single address without its prefix).
std::string RangeText(const AddressRange& range);
// Whether a peer is let in: anyone when allowed is empty, else those in one of its ranges.
bool IsAllowed(const std::vector<AddressRange>& allowed, const IpAddress& peer);

// What --allow takes, checked before any look-up: a range (as above) or a
// host name; false, with why, when it can be neither ("10.0.0.300" is not an
// address and no name either).
bool IsAllowValue(const std::string& text, std::string& why);

// A server's address as people write it: "goodhost", "goodhost:6000",
// "10.0.0.7:6000", "::1" (two colons or more: all of it is the host),
// "[::1]:6000" or "[::1]".
struct AddressForm {
    std::string host;                 // without brackets
    std::optional<std::string> port;  // the text after the colon, when one is given (unchecked)
};
// False, with why, when the brackets do not close, something other than
// :PORT follows them, or no host comes before the port.
bool SplitAddressForm(const std::string& text, AddressForm& form, std::string& why);
