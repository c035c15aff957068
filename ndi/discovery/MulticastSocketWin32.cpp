// MulticastSocket.h on Windows (Winsock 2 and the IP helper library).
//
// Groups are joined and sent to by the interface's IPv4 address (ip_mreq, IP_MULTICAST_IF
// with an in_addr): the forms that every Windows version and Wine take. The arrival
// interface of a datagram comes from WSARecvMsg with IP_PKTINFO.

#include "ndi/discovery/MulticastSocket.h"

#include <winsock2.h> // first: it brings windows.h in the order Winsock needs

#include <iphlpapi.h>
#include <mswsock.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>

namespace lumbrel
{

namespace
{

// Used for both the multicast and the unicast hop limit in open(), on IPv4 and IPv6 alike.
constexpr DWORD multicastHops = 255; // RFC 6762 section 11

/// 224.0.0.251 or ff02::fb.
IpAddress group(int family)
{
    IpAddress out;
    out.family = family;
    // Only 6 selects the IPv6 group; any other family value yields the IPv4 one.
    if (family == 6)
        out.bytes = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb};
    else
        out.bytes = {224, 0, 0, 251};
    return out;
}

SOCKET native(SocketHandle handle)
{
    return static_cast<SOCKET>(handle);
}

bool setOption(SocketHandle s, int level, int name, DWORD value)
{
    // Every option set here is a DWORD passed by address with its size; true only when setsockopt
    // reports success, and open() does not check the result.
    return setsockopt(native(s), level, name, reinterpret_cast<const char*>(&value),
                      sizeof value) == 0;
}

std::string toUtf8(const wchar_t* text)
{
    if (text == nullptr)
        return {};
    // With no output buffer and a length of -1, the first call returns the UTF-8 size including
    // the terminating zero: for L"eth0" that is 5, so the string is sized 5 and trimmed to 4 after
    // the conversion.
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    // 0 (the conversion failed) and 1 (only the terminator, an empty name) both give an empty
    // string.
    if (bytes <= 1)
        return {};
    std::string out(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), bytes, nullptr, nullptr);
    out.pop_back(); // the terminating zero
    return out;
}

IpAddress fromSockaddr(const sockaddr* address, uint32_t scope)
{
    IpAddress out;
    // Any family other than AF_INET6 is read as IPv4; the callers check sa_family before calling.
    if (address->sa_family == AF_INET6)
    {
        out.family = 6;
        std::memcpy(out.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr,
                    16);
        // The scope is kept only for link-local IPv6 addresses, which need it to name their link;
        // other IPv6 addresses get 0.
        out.scopeId = out.isLinkLocalV6() ? scope : 0;
    }
    else
    {
        out.family = 4;
        std::memcpy(out.bytes.data(), &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
    }
    return out;
}

/// WSARecvMsg is reached through a pointer that the socket provider hands out; it is the
/// same for every UDP socket of the process.
LPFN_WSARECVMSG receiveMessageFunction(SocketHandle s)
{
    // The lambda runs once, on the first call, with the socket passed then; later calls return
    // that cached pointer whichever socket they pass.
    static const LPFN_WSARECVMSG function = [s]
    {
        GUID id = WSAID_WSARECVMSG;
        LPFN_WSARECVMSG found = nullptr;
        DWORD returned = 0;
        // The ioctl writes the pointer for the GUID into found; a nonzero result returns null
        // instead.
        if (WSAIoctl(native(s), SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &found,
                     sizeof found, &returned, nullptr, nullptr) != 0)
            return LPFN_WSARECVMSG{nullptr};
        return found;
    }();
    return function;
}

} // namespace

std::vector<NetworkInterface> multicastInterfaces(const std::vector<std::string>& only)
{
    std::vector<NetworkInterface> result;
    // Without networking started, the list is empty.
    if (!startNetworking())
        return result;
    // When the buffer is too small, GetAdaptersAddresses writes the size it needs into size, so
    // each retry grows storage to that; after four tries, or on any status other than NO_ERROR,
    // the list is empty.
    ULONG size = 16 * 1024;
    std::vector<unsigned char> storage;
    ULONG status = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 4 && status == ERROR_BUFFER_OVERFLOW; ++attempt)
    {
        storage.resize(size);
        status = GetAdaptersAddresses(
            AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
            nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(storage.data()), &size);
    }
    if (status != NO_ERROR)
        return result;
    // The adapters form a linked list inside storage, so storage must outlive this walk.
    for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(storage.data());
         adapter != nullptr; adapter = adapter->Next)
    {
        // Adapters that are down or cannot multicast are skipped before their name is converted.
        if (adapter->OperStatus != IfOperStatusUp || (adapter->Flags & IP_ADAPTER_NO_MULTICAST))
            continue;
        NetworkInterface itf;
        itf.name = toUtf8(adapter->FriendlyName);
        // An empty only list keeps every adapter; otherwise the friendly name must equal one entry
        // exactly, case included.
        if (!only.empty() && std::find(only.begin(), only.end(), itf.name) == only.end())
            continue;
        // IfIndex is 0 on an adapter without IPv4, so the IPv6 index stands in; an adapter with
        // neither index is dropped below.
        itf.index = adapter->IfIndex != 0 ? adapter->IfIndex : adapter->Ipv6IfIndex;
        itf.loopback = adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
        // Link-local IPv6 addresses are scoped by the IPv6 index, or by the chosen index when the
        // adapter reports none.
        const uint32_t scope = adapter->Ipv6IfIndex != 0 ? adapter->Ipv6IfIndex : itf.index;
        for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
             unicast = unicast->Next)
        {
            const sockaddr* address = unicast->Address.lpSockaddr;
            if (address == nullptr)
                continue;
            if (address->sa_family == AF_INET)
                itf.ipv4.push_back(fromSockaddr(address, 0));
            else if (address->sa_family == AF_INET6)
                itf.ipv6.push_back(fromSockaddr(address, scope));
        }
        // An interface without an index, or without any IPv4 or IPv6 address, cannot be joined or
        // sent on, so it is left out.
        if (itf.index != 0 && (!itf.ipv4.empty() || !itf.ipv6.empty()))
            result.push_back(std::move(itf));
    }
    // Sorting by index gives the same order on every call, whatever order the adapters came in.
    std::sort(result.begin(), result.end(),
              [](const NetworkInterface& a, const NetworkInterface& b)
              { return a.index < b.index; });
    return result;
}

bool MulticastSocket::open(int family, uint16_t port, std::string& error)
{
    // Closing first lets open() be called on an open socket; on any failure below the object stays
    // closed, since s is moved in only at the end.
    close();
    Socket s(family, Socket::Type::datagram);
    if (!s.isOpen())
    {
        error = "socket: " + lastSocketError();
        return false;
    }
    // receive() needs WSARecvMsg to learn the arrival interface, so a socket without it is refused
    // before any option is set.
    if (receiveMessageFunction(s.handle()) == nullptr)
    {
        error = "WSARecvMsg: " + lastSocketError();
        return false;
    }
    s.setReuseAddress();
    s.setReceiveBufferSize(256 * 1024); // bursts of answers from many responders
    IpAddress any;
    any.family = family;
    if (family == 6)
    {
        // V6ONLY keeps this socket to IPv6 so an IPv4 socket can use the same port; PKTINFO
        // supplies the arrival interface receive() reads; loopback lets sockets on this host get
        // what it sends.
        setOption(s.handle(), IPPROTO_IPV6, IPV6_V6ONLY, 1);
        setOption(s.handle(), IPPROTO_IPV6, IPV6_PKTINFO, 1);
        setOption(s.handle(), IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 1);
        setOption(s.handle(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS, multicastHops);
        setOption(s.handle(), IPPROTO_IPV6, IPV6_UNICAST_HOPS, multicastHops);
    }
    else
    {
        // IP_PKTINFO is where receive() reads the arrival interface from; without it
        // interfaceIndex stays 0.
        setOption(s.handle(), IPPROTO_IP, IP_PKTINFO, 1);
        setOption(s.handle(), IPPROTO_IP, IP_MULTICAST_LOOP, 1);
        setOption(s.handle(), IPPROTO_IP, IP_MULTICAST_TTL, multicastHops);
        setOption(s.handle(), IPPROTO_IP, IP_TTL, multicastHops);
    }
    // Every option above is set before binding; only the result of bind decides success.
    if (!s.bind({any, port}))
    {
        error = "bind: " + lastSocketError();
        return false;
    }
    // Non-blocking, so receive() returns 0 at once when no datagram is pending instead of waiting.
    s.setNonBlocking();
    socket = std::move(s);
    addressFamily = family;
    boundPort = port;
    return true;
}

bool MulticastSocket::join(const NetworkInterface& itf)
{
    if (!isOpen())
        return false;
    int result = SOCKET_ERROR;
    // IPv6 joins by interface index, IPv4 by the interface's first IPv4 address, so an interface
    // without one cannot join on IPv4.
    if (addressFamily == 6)
    {
        ipv6_mreq req{};
        std::memcpy(&req.ipv6mr_multiaddr, group(6).bytes.data(), 16);
        req.ipv6mr_interface = itf.index;
        result = setsockopt(native(socket.handle()), IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP,
                            reinterpret_cast<const char*>(&req), sizeof req);
    }
    else
    {
        if (itf.ipv4.empty())
            return false;
        ip_mreq req{};
        std::memcpy(&req.imr_multiaddr, group(4).bytes.data(), 4);
        std::memcpy(&req.imr_interface, itf.ipv4.front().bytes.data(), 4);
        result = setsockopt(native(socket.handle()), IPPROTO_IP, IP_ADD_MEMBERSHIP,
                            reinterpret_cast<const char*>(&req), sizeof req);
    }
    // WSAEADDRINUSE means the group is already joined on that interface, so a second join() for it
    // still succeeds.
    return result == 0 || WSAGetLastError() == WSAEADDRINUSE;
}

bool MulticastSocket::sendMulticast(const uint8_t* data, size_t size, const NetworkInterface& itf)
{
    if (!isOpen())
        return false;
    Endpoint to;
    to.port = boundPort;
    // One socket serves every interface, so the outgoing interface is set before each send; the
    // destination port is the one bound in open().
    if (addressFamily == 6)
    {
        if (!setOption(socket.handle(), IPPROTO_IPV6, IPV6_MULTICAST_IF, itf.index))
            return false;
        to.address = group(6);
        // The IPv6 group is link-scoped, so the destination also names the interface through its
        // scope id.
        to.address.scopeId = itf.index;
        return socket.sendTo(data, size, to) == SocketResult::done;
    }
    // IPv4 picks the outgoing interface by its first address, as join() does.
    if (itf.ipv4.empty())
        return false;
    if (!socket.setMulticastInterface(itf.ipv4.front()))
        return false;
    to.address = group(4);
    return socket.sendTo(data, size, to) == SocketResult::done;
}

size_t MulticastSocket::receive(uint8_t* buffer, size_t capacity, IpAddress& from,
                                uint16_t& fromPort, uint32_t& interfaceIndex)
{
    // Returns 0 when the socket is closed or WSARecvMsg is unavailable.
    const LPFN_WSARECVMSG receiveMessage =
        isOpen() ? receiveMessageFunction(socket.handle()) : nullptr;
    if (receiveMessage == nullptr)
        return 0;
    // Repeats until a datagram with an IPv4 or IPv6 source arrives or the receive fails.
    for (;;)
    {
        // Every field of msg is set again on each try, because WSARecvMsg overwrites the name
        // length, control length and flags.
        sockaddr_storage source{};
        WSABUF data{static_cast<ULONG>(capacity), reinterpret_cast<char*>(buffer)};
        // Holds the packet-info header; aligned like WSACMSGHDR so the header macros can walk it.
        alignas(WSACMSGHDR) char control[256];
        WSAMSG msg{};
        msg.name = reinterpret_cast<sockaddr*>(&source);
        msg.namelen = sizeof source;
        msg.lpBuffers = &data;
        msg.dwBufferCount = 1;
        msg.Control.buf = control;
        msg.Control.len = sizeof control;
        DWORD got = 0;
        if (receiveMessage(native(socket.handle()), &msg, &got, nullptr, nullptr) != 0)
        {
            const int error = WSAGetLastError();
            if (error == WSAEMSGSIZE || error == WSAECONNRESET)
                continue; // larger than any message we accept (or a stale error): the next
            // Any other error, including no pending datagram on the non-blocking socket, returns
            // 0.
            return 0;
        }
        // A truncated datagram is dropped rather than returned in part, and an empty one carries
        // nothing; either way the next one is read.
        if ((msg.dwFlags & MSG_TRUNC) != 0 || got == 0)
            continue;
        // Reset so that a datagram without packet info reports 0, not the previous datagram's
        // interface.
        interfaceIndex = 0;
        for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg); c != nullptr; c = WSA_CMSG_NXTHDR(&msg, c))
        {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
            {
                IN_PKTINFO info{};
                // Copied out with memcpy, so the control data is never cast to the struct in
                // place.
                std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
                interfaceIndex = info.ipi_ifindex;
            }
            else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO)
            {
                IN6_PKTINFO info{};
                std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
                interfaceIndex = info.ipi6_ifindex;
            }
        }
        if (source.ss_family == AF_INET)
        {
            from = fromSockaddr(reinterpret_cast<const sockaddr*>(&source), 0);
            fromPort = ntohs(reinterpret_cast<const sockaddr_in*>(&source)->sin_port);
        }
        else if (source.ss_family == AF_INET6)
        {
            const auto* s = reinterpret_cast<const sockaddr_in6*>(&source);
            from = fromSockaddr(reinterpret_cast<const sockaddr*>(&source),
                                s->sin6_scope_id != 0 ? s->sin6_scope_id : interfaceIndex);
            fromPort = ntohs(s->sin6_port);
        }
        else
            continue;
        // got is the payload length, at most capacity, because truncated datagrams were skipped.
        return static_cast<size_t>(got);
    }
}

} // namespace lumbrel
