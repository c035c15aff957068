/*
 * Implements the POSIX side of the multicast DNS sockets, with raw descriptors kept in an integer
 * handle. It lists multicast-capable interfaces from getifaddrs and opens one UDP socket per
 * address family on a shared port. It joins and sends to the group per interface, and receives
 * datagrams with the arrival interface read from packet-info control messages. Waker pairs a
 * non-blocking pipe with poll so that a wait can be cut short. Join, send and receive return false
 * or 0 until open() has succeeded.
 */
#include "ndi/discovery/MulticastSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace lumbrel
{

namespace
{

constexpr const char* groupV4 = "224.0.0.251";
constexpr const char* groupV6 = "ff02::fb";
constexpr int multicastHops = 255; // RFC 6762 section 11

// The handle is stored as intptr_t; this narrows it back to a descriptor.
int fd(intptr_t h)
{
    return static_cast<int>(h);
}

// If the flags cannot be read, the descriptor stays blocking.
void setNonBlocking(int s)
{
    const int flags = fcntl(s, F_GETFL, 0);
    if (flags >= 0)
        fcntl(s, F_SETFL, flags | O_NONBLOCK);
}

IpAddress fromV4(const in_addr& a)
{
    IpAddress out;
    out.family = 4;
    std::memcpy(out.bytes.data(), &a, 4);
    return out;
}

// The scope is kept only for link-local addresses, so any other IPv6 address gets scope 0 and
// prints without a zone.
IpAddress fromV6(const in6_addr& a, uint32_t scope)
{
    IpAddress out;
    out.family = 6;
    std::memcpy(out.bytes.data(), &a, 16);
    out.scopeId = out.isLinkLocalV6() ? scope : 0;
    return out;
}

} // namespace

std::string IpAddress::toString() const
{
    // Room for the longest IPv6 text plus a "%zone" suffix.
    char text[INET6_ADDRSTRLEN + 16] = {};
    if (family == 4)
    {
        in_addr a{};
        std::memcpy(&a, bytes.data(), 4);
        inet_ntop(AF_INET, &a, text, sizeof text);
        return text;
    }
    in6_addr a{};
    std::memcpy(&a, bytes.data(), 16);
    inet_ntop(AF_INET6, &a, text, sizeof text);
    std::string out = text;
    // A scoped address is printed with its zone: the interface name when the index resolves,
    // otherwise the number, e.g. "fe80::1%eth0" or "fe80::1%3".
    if (scopeId != 0)
    {
        char name[IF_NAMESIZE] = {};
        if (if_indextoname(scopeId, name) != nullptr)
            out += std::string("%") + name;
        else
            out += "%" + std::to_string(scopeId);
    }
    return out;
}

// getifaddrs yields one entry per address, so entries are grouped by interface index into one
// NetworkInterface each. An interface with no IPv4 or IPv6 address never appears. An empty `only`
// accepts every name, and a failing getifaddrs gives an empty list.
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
        // Index 0 means the name no longer maps to an interface.
        const uint32_t index = if_nametoindex(it->ifa_name);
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
            // The iterator is taken again after push_back, which may have reallocated the vector.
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
    // Sorted by index so the result does not depend on the order getifaddrs reports entries in.
    std::sort(result.begin(), result.end(),
              [](const NetworkInterface& a, const NetworkInterface& b)
              { return a.index < b.index; });
    return result;
}

std::string machineHostName()
{
    char name[256] = {};
    // Passing one byte less than the zeroed buffer keeps a terminating NUL even when the name is
    // cut short; an empty string signals failure.
    if (gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

MulticastSocket::~MulticastSocket()
{
    close();
}

void MulticastSocket::close()
{
    if (handle >= 0)
        ::close(fd(handle));
    // Reset to -1 so a second close, or the destructor after close, does not close the descriptor
    // again.
    handle = -1;
}

bool MulticastSocket::open(int family, uint16_t port, std::string& error)
{
    // Any earlier descriptor is closed first, so one object holds at most one.
    close();
    const int s = socket(family == 6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    if (s < 0)
    {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    const int one = 1;
    // Address and port reuse let this socket share the multicast DNS port with other responders on
    // the machine; the results of these calls are not checked.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#ifdef SO_REUSEPORT
    setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
#endif
    const int receiveBuffer = 256 * 1024; // bursts of answers from many responders
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    int bound = -1;
    if (family == 6)
    {
        // V6ONLY keeps IPv4 traffic off the IPv6 socket, leaving it to the separate IPv4 socket.
        // RECVPKTINFO lets receive() report the arrival interface.
        setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        setsockopt(s, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
        setsockopt(s, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &one, sizeof one);
        // Multicast and unicast sends alike leave with hop limit 255.
        setsockopt(s, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &multicastHops, sizeof multicastHops);
        setsockopt(s, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &multicastHops, sizeof multicastHops);
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_port = htons(port);
        addr.sin6_addr = in6addr_any;
        // Bound to the wildcard address so that group traffic from every joined interface arrives
        // on this one socket.
        bound = bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    else
    {
        const unsigned char loop = 1;
        const unsigned char ttl = multicastHops;
        setsockopt(s, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
        setsockopt(s, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
        setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
        setsockopt(s, IPPROTO_IP, IP_TTL, &multicastHops, sizeof multicastHops);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        bound = bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    // On bind failure the new descriptor is closed and handle stays -1, so the object is left
    // closed.
    if (bound != 0)
    {
        error = std::string("bind: ") + std::strerror(errno);
        ::close(s);
        return false;
    }
    // Non-blocking so that receive() returns 0 instead of waiting when nothing is queued.
    setNonBlocking(s);
    handle = s;
    addressFamily = family;
    boundPort = port;
    return true;
}

// Both families join the group by interface index.
bool MulticastSocket::join(const NetworkInterface& itf)
{
    if (handle < 0)
        return false;
    if (addressFamily == 6)
    {
        ipv6_mreq req{};
        inet_pton(AF_INET6, groupV6, &req.ipv6mr_multiaddr);
        req.ipv6mr_interface = itf.index;
        // EADDRINUSE means the membership already exists, so a repeated join counts as success.
        return setsockopt(fd(handle), IPPROTO_IPV6, IPV6_JOIN_GROUP, &req, sizeof req) == 0 ||
               errno == EADDRINUSE;
    }
    ip_mreqn req{};
    inet_pton(AF_INET, groupV4, &req.imr_multiaddr);
    req.imr_ifindex = static_cast<int>(itf.index);
    return setsockopt(fd(handle), IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) == 0 ||
           errno == EADDRINUSE;
}

// One socket serves every interface, so the outgoing interface is set before each send. The
// datagram goes to the group on the port the socket was bound to, and the call is true only when
// the whole datagram was sent.
bool MulticastSocket::sendMulticast(const uint8_t* data, size_t size, const NetworkInterface& itf)
{
    if (handle < 0)
        return false;
    if (addressFamily == 6)
    {
        const unsigned int index = itf.index;
        if (setsockopt(fd(handle), IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) != 0)
            return false;
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_port = htons(boundPort);
        inet_pton(AF_INET6, groupV6, &to.sin6_addr);
        // ff02::fb is link-local, so the scope id names the link it is sent on.
        to.sin6_scope_id = itf.index;
        return sendto(fd(handle), data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(size);
    }
    ip_mreqn via{};
    via.imr_ifindex = static_cast<int>(itf.index);
    // The interface index still picks the link when no IPv4 address is known.
    if (!itf.ipv4.empty()) // the source address; without it the kernel may send from 0.0.0.0
        std::memcpy(&via.imr_address, itf.ipv4.front().bytes.data(), 4);
    if (setsockopt(fd(handle), IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) != 0)
        return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(boundPort);
    inet_pton(AF_INET, groupV4, &to.sin_addr);
    return sendto(fd(handle), data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(size);
}

bool MulticastSocket::sendUnicast(const uint8_t* data, size_t size, const IpAddress& address,
                                  uint16_t port)
{
    // The address family must match the socket's; for example, an IPv4 address given to the IPv6
    // socket is refused.
    if (handle < 0 || (address.family == 6) != (addressFamily == 6))
        return false;
    if (addressFamily == 6)
    {
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_port = htons(port);
        std::memcpy(&to.sin6_addr, address.bytes.data(), 16);
        to.sin6_scope_id = address.scopeId;
        return sendto(fd(handle), data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(size);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    std::memcpy(&to.sin_addr, address.bytes.data(), 4);
    return sendto(fd(handle), data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(size);
}

// Loops until it has a usable datagram or the queue is empty. It retries on EINTR and returns 0 on
// EAGAIN from the non-blocking socket and on any other error.
size_t MulticastSocket::receive(uint8_t* buffer, size_t capacity, IpAddress& from,
                                uint16_t& fromPort, uint32_t& interfaceIndex)
{
    if (handle < 0)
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
        const ssize_t got = recvmsg(fd(handle), &msg, 0);
        if (got < 0)
        {
            if (errno == EINTR)
                continue;
            return 0;
        }
        // MSG_TRUNC means only part of a datagram longer than capacity was copied.
        if ((msg.msg_flags & MSG_TRUNC) != 0 || got == 0)
            continue; // larger than any message we accept: drop it and look at the next
        // Reset so that a datagram without packet info reports interface 0 rather than an earlier
        // datagram's.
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
            // be answered by unicast on the right link.
            from = fromV6(s->sin6_addr, s->sin6_scope_id != 0 ? s->sin6_scope_id : interfaceIndex);
            fromPort = ntohs(s->sin6_port);
        }
        else
            continue;
        return static_cast<size_t>(got);
    }
}

// If pipe fails, both ends stay -1: wake() then does nothing and wait() polls only the sockets.
Waker::Waker()
{
    int ends[2] = {-1, -1};
    if (pipe(ends) == 0)
    {
        setNonBlocking(ends[0]);
        setNonBlocking(ends[1]);
        readEnd = ends[0];
        writeEnd = ends[1];
    }
}

Waker::~Waker()
{
    if (readEnd >= 0)
        ::close(fd(readEnd));
    if (writeEnd >= 0)
        ::close(fd(writeEnd));
}

void Waker::wake()
{
    if (writeEnd >= 0)
    {
        const char byte = 1;
        // A full pipe makes the write fail, which is harmless because the byte already pending
        // wakes the next wait.
        [[maybe_unused]] const ssize_t ignored = write(fd(writeEnd), &byte, 1);
    }
}

// Returns when a socket or the pipe is readable or the timeout passes. A negative timeout becomes
// 0, so the call never waits without limit. When the pipe is present it is always fds[0].
void Waker::wait(const std::vector<const MulticastSocket*>& sockets, int timeoutMs)
{
    std::vector<pollfd> fds;
    if (readEnd >= 0)
        fds.push_back({fd(readEnd), POLLIN, 0});
    for (const auto* s : sockets)
        if (s->isOpen())
            fds.push_back({fd(s->nativeHandle()), POLLIN, 0});
    const int ready = poll(fds.data(), static_cast<nfds_t>(fds.size()), std::max(timeoutMs, 0));
    if (ready > 0 && readEnd >= 0 && (fds[0].revents & POLLIN) != 0)
    {
        char drain[64];
        // All pending bytes are drained so several wake() calls before one wait wake it once, and
        // the next wait can block again.
        while (read(fd(readEnd), drain, sizeof drain) > 0)
        {
        }
    }
}

} // namespace lumbrel
