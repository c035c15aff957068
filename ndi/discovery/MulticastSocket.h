#pragma once

// The operating system's side of discovery: the interfaces that carry multicast, and the
// multicast DNS sockets. MulticastSocketPosix.cpp implements it with getifaddrs and
// recvmsg, MulticastSocketWin32.cpp with GetAdaptersAddresses and WSARecvMsg. Addresses,
// the waker of the network thread and the machine's host name come from the socket layer
// (ndi/net/Socket.h). Only the network thread uses these objects.

#include "ndi/net/Socket.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lumbrel
{

struct NetworkInterface
{
    std::string name; ///< "eth0"; on Windows the adapter's friendly name ("Ethernet")
    uint32_t index = 0;
    bool loopback = false;
    std::vector<IpAddress> ipv4;
    std::vector<IpAddress> ipv6;
};

/// The interfaces that are up and can carry multicast (loopback included), optionally only
/// those named in `only`.
std::vector<NetworkInterface> multicastInterfaces(const std::vector<std::string>& only);

/// A UDP socket bound to the multicast DNS port of one address family, sharing the port with
/// other processes, with multicast loop on.
class MulticastSocket
{
public:
    MulticastSocket() = default;
    MulticastSocket(const MulticastSocket&) = delete;
    MulticastSocket& operator=(const MulticastSocket&) = delete;

    /// family 4 joins 224.0.0.251, family 6 ff02::fb. False (with a reason) on failure.
    bool open(int family, uint16_t port, std::string& error);
    void close() { socket.close(); }
    bool isOpen() const { return socket.isOpen(); }
    int family() const { return addressFamily; }

    /// Joins the group on the interface (by its IPv4 address, or its index for IPv6);
    /// joining twice is harmless.
    bool join(const NetworkInterface& itf);
    /// Sends to the group through the interface (chosen by the same means).
    bool sendMulticast(const uint8_t* data, size_t size, const NetworkInterface& itf);
    /// Sends to one address and port (answers to one-shot queriers).
    bool sendUnicast(const uint8_t* data, size_t size, const IpAddress& to, uint16_t port)
    {
        return to.family == addressFamily &&
               socket.sendTo(data, size, {to, port}) == SocketResult::done;
    }

    /// One datagram if one is waiting (never blocks), with its sender and the interface it
    /// arrived on; returns its size, 0 when none. Datagrams longer than capacity are dropped.
    size_t receive(uint8_t* buffer, size_t capacity, IpAddress& from, uint16_t& fromPort,
                   uint32_t& interfaceIndex);

    SocketHandle nativeHandle() const { return socket.handle(); }

private:
    Socket socket;
    int addressFamily = 0;
    uint16_t boundPort = 0;
};

} // namespace lumbrel
