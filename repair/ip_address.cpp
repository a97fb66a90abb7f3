/*
 * Keeps IPv4 and IPv6 addresses in one 16-byte form, with IPv4 behind a fixed twelve-byte prefix,
 * so that comparing, masking and range checks need no separate case for each family. Text is
 * parsed into that form and printed back from it, and ranges count their prefix over all 128 bits.
 * The allow-list check and the splitting of host and port build on the same rules of brackets and
 * colons.
 */
#include "ip_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace {

// The twelve bytes before an IPv4 address in its IPv6 form.
constexpr uint8_t kV4Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
// Added to an IPv4 prefix on parsing and taken off on printing: /24 is held as 120.
constexpr int kV4PrefixBits = 96;

// The address with every bit past the first bits cleared.
IpAddress Masked(const IpAddress& address, int bits) {
    IpAddress masked = address;
    for (size_t i = 0; i < masked.bytes.size(); ++i) {
        // With 20 bits, bytes 0 and 1 keep 8 each, byte 2 keeps 4 (0xFF00 >> 4, cut to 0xF0), and
        // from byte 3 on the clamp gives 0, which clears them.
        const int kept = std::clamp(bits - 8 * static_cast<int>(i), 0, 8);
        masked.bytes[i] &= static_cast<uint8_t>(0xFF00u >> kept);
    }
    return masked;
}

bool IsAllDigits(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool IpAddress::IsV4() const {
    return std::memcmp(bytes.data(), kV4Prefix, sizeof kV4Prefix) == 0;
}

bool IpAddress::IsUnspecified() const {
    const bool v4Any = IsV4() && bytes[12] == 0 && bytes[13] == 0 && bytes[14] == 0 && bytes[15] == 0;
    return v4Any || *this == IpAddress{};
}

IpAddress Ipv4Address(uint32_t networkOrder) {
    IpAddress address;
    std::memcpy(address.bytes.data(), kV4Prefix, sizeof kV4Prefix);
    // The value is already in network order, so its bytes are copied as they lie, without a swap.
    std::memcpy(address.bytes.data() + 12, &networkOrder, 4);
    return address;
}

// Takes the last four bytes whatever the address is; the result means something only when IsV4
// holds.
uint32_t Ipv4Of(const IpAddress& address) {
    uint32_t networkOrder = 0;
    std::memcpy(&networkOrder, address.bytes.data() + 12, 4);
    return networkOrder;
}

std::optional<IpAddress> ParseIpAddress(const std::string& text) {
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return Ipv4Address(v4.s_addr);
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::nullopt;
    IpAddress address;
    std::memcpy(address.bytes.data(), &v6, 16);
    return address;
}

std::string AddressText(const IpAddress& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.IsV4()) {
        in_addr v4{};
        v4.s_addr = Ipv4Of(address);
        inet_ntop(AF_INET, &v4, text, sizeof text);
    } else {
        in6_addr v6{};
        std::memcpy(&v6, address.bytes.data(), 16);
        inet_ntop(AF_INET6, &v6, text, sizeof text);
    }
    return text;
}

std::string EndpointText(const IpAddress& address, uint16_t port) {
    const std::string host = AddressText(address);
    return (address.IsV4() ? host : "[" + host + "]") + ":" + std::to_string(port);
}

std::string HostPortText(const std::string& host, uint16_t port) {
    // A host already written in brackets ("[::1]", as in a URL) keeps its one pair.
    const bool v6 = host.find(':') != std::string::npos && host.front() != '[';
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool AddressRange::Contains(const IpAddress& address) const {
    // Both sides are masked, so a range matches even when its first address has bits set past the
    // prefix.
    return Masked(address, prefixBits) == Masked(first, prefixBits);
}

AddressRange SingleAddress(const IpAddress& address) {
    return AddressRange{address, 128};
}

std::optional<AddressRange> ParseAddressRange(const std::string& text, std::string* why) {
    const auto refuse = [&](const std::string& reason) -> std::optional<AddressRange> {
        if (why != nullptr) *why = reason;
        return std::nullopt;
    };
    const size_t slash = text.find('/');
    // Without a slash the length is npos and the host is the whole text.
    const std::string host = text.substr(0, slash);
    const std::optional<IpAddress> address = ParseIpAddress(host);
    if (slash == std::string::npos) {
        if (address) return SingleAddress(*address);
        if (host.find(':') != std::string::npos) return refuse("not an IPv6 address");
        return refuse("not an IPv4 address");
    }
    if (!address) return refuse("a range needs an IPv4 or IPv6 address before the /");
    const bool v4 = address->IsV4() && host.find(':') == std::string::npos;
    const int most = v4 ? 32 : 128;
    const std::string prefix = text.substr(slash + 1);
    // Digits and length are checked before stoi runs, so it cannot throw on a non-number or an
    // overflow.
    if (!IsAllDigits(prefix) || prefix.size() > 3 || std::stoi(prefix) > most)
        return refuse("the prefix after the / must be a whole number from 0 to " + std::to_string(most));
    AddressRange range{*address, std::stoi(prefix) + (v4 ? kV4PrefixBits : 0)};
    if (Masked(range.first, range.prefixBits) != range.first) {
        range.first = Masked(range.first, range.prefixBits);
        return refuse("the address has bits set past its /" + prefix + " prefix (the range would be " +
                      RangeText(range) + ")");
    }
    return range;
}

std::string RangeText(const AddressRange& range) {
    const bool v4 = range.first.IsV4() && range.prefixBits >= kV4PrefixBits;
    const int bits = v4 ? range.prefixBits - kV4PrefixBits : range.prefixBits;
    const std::string address = AddressText(range.first);
    return range.prefixBits == 128 ? address : address + "/" + std::to_string(bits);
}

bool IsAllowed(const std::vector<AddressRange>& allowed, const IpAddress& peer) {
    // An empty list admits every peer.
    return allowed.empty() || std::any_of(allowed.begin(), allowed.end(),
                                          [&](const AddressRange& range) { return range.Contains(peer); });
}

bool IsAllowValue(const std::string& text, std::string& why) {
    if (text.empty()) {
        why = "a host name, an address or a range is needed";
        return false;
    }
    // A failed parse fills why even when the text then passes as a host name, so why counts only
    // when the result is false.
    if (ParseAddressRange(text, &why)) return true;
    // Slashes, colons and bare numbers are meant as addresses: the range's words say what is wrong.
    const bool numeric =
        std::all_of(text.begin(), text.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
    // 10.0.0 or 1.2.3.4.5 stops here with the reason from the range parser instead of passing as a
    // host name.
    if (text.find_first_of("/:") != std::string::npos || numeric) return false;
    const bool name = std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '.' || c == '_';
    });
    if (!name || text.front() == '-' || text.front() == '.') {
        why = "not an address, a range or a host name";
        return false;
    }
    return true;
}

// Only splits the text; neither the host nor the port is checked for being valid. [::1]:80 gives
// ::1 and 80, and name:80 gives name and 80.
bool SplitAddressForm(const std::string& text, AddressForm& form, std::string& why) {
    form = AddressForm{};
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos) {
            why = "the [ has no ]";
            return false;
        }
        form.host = text.substr(1, close - 1);
        const std::string rest = text.substr(close + 1);
        if (form.host.empty()) {
            why = "no address inside the brackets";
            return false;
        }
        if (!rest.empty() && rest.front() != ':') {
            why = "only :PORT may follow the ]";
            return false;
        }
        // The colon is skipped, so a text ending in "]:" gives an empty port and still succeeds.
        if (!rest.empty()) form.port = rest.substr(1);
        return true;
    }
    const size_t colon = text.find(':');
    // Two or more colons outside brackets can only be an IPv6 address here, so ::1 stays whole and
    // no port is cut from it.
    if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) {
        form.host = text;  // a name, an IPv4 address, or an IPv6 address without a port
        return true;
    }
    form.host = text.substr(0, colon);
    form.port = text.substr(colon + 1);
    if (form.host.empty()) {
        why = "a host is needed before the colon";
        return false;
    }
    return true;
}
