#pragma once

// The operating system's side of discovery: interfaces, the multicast DNS sockets and a way
// to wake the network thread. Every socket call of the library is in MulticastSocket.cpp
// (POSIX); another platform replaces that one file. Only the network thread uses these
// objects, except Waker::wake(), which any thread may call.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lumbrel
{

struct IpAddress
{
    int family = 4; // 4 or 6
    std::array<uint8_t, 16> bytes{};
    uint32_t scopeId = 0; // interface index of an IPv6 link-local address

    bool isLinkLocalV6() const
    {
        return family == 6 && bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
    }
    std::string toString() const;
    bool operator==(const IpAddress& o) const
    {
        return family == o.family && bytes == o.bytes && scopeId == o.scopeId;
    }
};

struct NetworkInterface
{
    std::string name;
    uint32_t index = 0;
    bool loopback = false;
    std::vector<IpAddress> ipv4;
    std::vector<IpAddress> ipv6;
};

/// The interfaces that are up and can carry multicast (loopback included), optionally only
/// those named in `only`.
std::vector<NetworkInterface> multicastInterfaces(const std::vector<std::string>& only);

/// This machine's host name (as gethostname gives it).
std::string machineHostName();

/// A UDP socket bound to the multicast DNS port of one address family, sharing the port with
/// other processes, with multicast loop on.
class MulticastSocket
{
public:
    MulticastSocket() = default;
    ~MulticastSocket();
    MulticastSocket(const MulticastSocket&) = delete;
    MulticastSocket& operator=(const MulticastSocket&) = delete;

    /// family 4 joins 224.0.0.251, family 6 ff02::fb. False (with a reason) on failure.
    bool open(int family, uint16_t port, std::string& error);
    void close();
    bool isOpen() const { return handle >= 0; }
    int family() const { return addressFamily; }

    /// Joins the group on the interface; joining twice is harmless.
    bool join(const NetworkInterface& itf);
    /// Sends to the group through the interface.
    bool sendMulticast(const uint8_t* data, size_t size, const NetworkInterface& itf);
    /// Sends to one address and port (answers to one-shot queriers).
    bool sendUnicast(const uint8_t* data, size_t size, const IpAddress& to, uint16_t port);

    /// One datagram if one is waiting (never blocks); returns its size, 0 when none.
    size_t receive(uint8_t* buffer, size_t capacity, IpAddress& from, uint16_t& fromPort,
                   uint32_t& interfaceIndex);

    intptr_t nativeHandle() const { return handle; }

private:
    intptr_t handle = -1;
    int addressFamily = 0;
    uint16_t boundPort = 0;
};

/// Lets another thread interrupt wait().
class Waker
{
public:
    Waker();
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;
    void wake();

    /// Waits until a socket has data, wake() was called or the time-out passes.
    void wait(const std::vector<const MulticastSocket*>& sockets, int timeoutMs);

private:
    intptr_t readEnd = -1;
    intptr_t writeEnd = -1;
};

} // namespace lumbrel
