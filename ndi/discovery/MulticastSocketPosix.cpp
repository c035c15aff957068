// MulticastSocket.h on POSIX systems.

#include "ndi/discovery/MulticastSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>

namespace lumbrel
{

namespace
{

// Every send, multicast or unicast, leaves with this hop limit.
constexpr int multicastHops = 255; // RFC 6762 section 11

/// 224.0.0.251 or ff02::fb.
IpAddress group(int family)
{
    // Any family other than 6 gets the IPv4 group.
    IpAddress out;
    out.family = family;
    if (family == 6)
        out.bytes = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb};
    else
        out.bytes = {224, 0, 0, 251};
    return out;
}

IpAddress fromV4(const in_addr& a)
{
    IpAddress out;
    out.family = 4;
    std::memcpy(out.bytes.data(), &a, 4);
    return out;
}

// The scope survives only on link-local addresses; every other IPv6 address gets scope 0.
IpAddress fromV6(const in6_addr& a, uint32_t scope)
{
    IpAddress out;
    out.family = 6;
    std::memcpy(out.bytes.data(), &a, 16);
    out.scopeId = out.isLinkLocalV6() ? scope : 0;
    return out;
}

} // namespace

// getifaddrs lists one entry per address, so entries are merged by interface index, and interfaces
// without an IPv4 or IPv6 address never appear. An empty `only` accepts all names; failure gives
// an empty list.
std::vector<NetworkInterface> multicastInterfaces(const std::vector<std::string>& only)
{
    std::vector<NetworkInterface> result;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return result;
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next)
    {
        if (it->ifa_addr == nullptr || it->ifa_name == nullptr)
            continue;
        if ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_MULTICAST) == 0)
            continue;
        const std::string name = it->ifa_name;
        if (!only.empty() && std::find(only.begin(), only.end(), name) == only.end())
            continue;
        const int family = it->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6)
            continue;
        const uint32_t index = if_nametoindex(it->ifa_name);
        // Index 0 means the name no longer maps to an interface.
        if (index == 0)
            continue;
        auto found = std::find_if(result.begin(), result.end(),
                                  [&](const NetworkInterface& i) { return i.index == index; });
        if (found == result.end())
        {
            NetworkInterface itf;
            itf.name = name;
            itf.index = index;
            itf.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
            result.push_back(itf);
            // Taken again after push_back, which may reallocate the vector.
            found = result.end() - 1;
        }
        if (family == AF_INET)
            found->ipv4.push_back(
                fromV4(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr));
        else
            found->ipv6.push_back(
                fromV6(reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr, index));
    }
    freeifaddrs(list);
    // Sorted by index so the order does not depend on getifaddrs.
    std::sort(result.begin(), result.end(),
              [](const NetworkInterface& a, const NetworkInterface& b)
              { return a.index < b.index; });
    return result;
}

// The new socket is set up in a local Socket and moved into the member only after bind succeeds.
// Because close() ran first, every failing return leaves the object closed with its old family and
// port fields.
bool MulticastSocket::open(int family, uint16_t port, std::string& error)
{
    close();
    Socket s(family, Socket::Type::datagram);
    if (!s.isOpen())
    {
        error = "socket: " + lastSocketError();
        return false;
    }
    // Lets this socket share the multicast DNS port with other responders on the machine.
    s.setReuseAddress();
    s.setReceiveBufferSize(256 * 1024); // bursts of answers from many responders
    const int fd = s.handle();
    const int one = 1;
    // Only the family is set on `any`; bind pairs it with the requested port.
    IpAddress any;
    any.family = family;
    if (family == 6)
    {
        // V6ONLY leaves IPv4 traffic to the separate IPv4 socket. RECVPKTINFO, like IP_PKTINFO
        // below, lets receive() learn the arrival interface; the results of these calls are not
        // checked.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
        setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &one, sizeof one);
        setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &multicastHops, sizeof multicastHops);
        setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &multicastHops, sizeof multicastHops);
    }
    else
    {
        const unsigned char loop = 1;
        const unsigned char ttl = multicastHops;
        setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
        setsockopt(fd, IPPROTO_IP, IP_TTL, &multicastHops, sizeof multicastHops);
    }
    if (!s.bind({any, port}))
    {
        error = "bind: " + lastSocketError();
        return false;
    }
    // Non-blocking so that receive() returns 0 instead of waiting.
    s.setNonBlocking();
    socket = std::move(s);
    addressFamily = family;
    boundPort = port;
    return true;
}

// Both families join by interface index.
bool MulticastSocket::join(const NetworkInterface& itf)
{
    if (!isOpen())
        return false;
    if (addressFamily == 6)
    {
        ipv6_mreq req{};
        std::memcpy(&req.ipv6mr_multiaddr, group(6).bytes.data(), 16);
        req.ipv6mr_interface = itf.index;
        // EADDRINUSE means the membership already exists, so joining twice counts as success.
        return setsockopt(socket.handle(), IPPROTO_IPV6, IPV6_JOIN_GROUP, &req, sizeof req) == 0 ||
               errno == EADDRINUSE;
    }
    ip_mreqn req{};
    std::memcpy(&req.imr_multiaddr, group(4).bytes.data(), 4);
    req.imr_ifindex = static_cast<int>(itf.index);
    return setsockopt(socket.handle(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) == 0 ||
           errno == EADDRINUSE;
}

// One socket serves all interfaces, so the outgoing interface is chosen before each send. The
// destination is the group on the bound port, and the call is true only when sendTo reports done.
bool MulticastSocket::sendMulticast(const uint8_t* data, size_t size, const NetworkInterface& itf)
{
    if (!isOpen())
        return false;
    Endpoint to;
    to.port = boundPort;
    if (addressFamily == 6)
    {
        const unsigned int index = itf.index;
        if (setsockopt(socket.handle(), IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) != 0)
            return false;
        to.address = group(6);
        // ff02::fb is link-local, so the scope id names the link.
        to.address.scopeId = itf.index;
        return socket.sendTo(data, size, to) == SocketResult::done;
    }
    ip_mreqn via{};
    via.imr_ifindex = static_cast<int>(itf.index);
    // The interface index still picks the link when no IPv4 address is known.
    if (!itf.ipv4.empty()) // the source address; without it the kernel may send from 0.0.0.0
        std::memcpy(&via.imr_address, itf.ipv4.front().bytes.data(), 4);
    if (setsockopt(socket.handle(), IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) != 0)
        return false;
    to.address = group(4);
    return socket.sendTo(data, size, to) == SocketResult::done;
}

// Loops until a usable datagram arrives or none is left. It retries on EINTR and returns 0 on
// EAGAIN from the non-blocking socket and on any other error.
size_t MulticastSocket::receive(uint8_t* buffer, size_t capacity, IpAddress& from,
                                uint16_t& fromPort, uint32_t& interfaceIndex)
{
    if (!isOpen())
        return 0;
    for (;;)
    {
        sockaddr_storage source{};
        iovec io{buffer, capacity};
        // Room for the packet-info control messages requested in open().
        alignas(cmsghdr) char control[256];
        msghdr msg{};
        msg.msg_name = &source;
        msg.msg_namelen = sizeof source;
        msg.msg_iov = &io;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t got = recvmsg(socket.handle(), &msg, 0);
        if (got < 0)
        {
            if (errno == EINTR)
                continue;
            return 0;
        }
        // MSG_TRUNC means only part of a datagram longer than capacity was copied.
        if ((msg.msg_flags & MSG_TRUNC) != 0 || got == 0)
            continue; // larger than any message we accept: drop it and look at the next
        // Reset so a datagram without packet info reports 0, not an earlier datagram's interface.
        interfaceIndex = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
        {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
            {
                in_pktinfo info{};
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                interfaceIndex = static_cast<uint32_t>(info.ipi_ifindex);
            }
            else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO)
            {
                in6_pktinfo info{};
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                interfaceIndex = info.ipi6_ifindex;
            }
        }
        if (source.ss_family == AF_INET)
        {
            const auto* s = reinterpret_cast<const sockaddr_in*>(&source);
            from = fromV4(s->sin_addr);
            fromPort = ntohs(s->sin_port);
        }
        else if (source.ss_family == AF_INET6)
        {
            const auto* s = reinterpret_cast<const sockaddr_in6*>(&source);
            // A source without a scope id takes the arrival interface, so a link-local sender can
            // be answered on the right link.
            from = fromV6(s->sin6_addr, s->sin6_scope_id != 0 ? s->sin6_scope_id : interfaceIndex);
            fromPort = ntohs(s->sin6_port);
        }
        else
            continue;
        return static_cast<size_t>(got);
    }
}

} // namespace lumbrel
