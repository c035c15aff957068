// Socket.h on POSIX systems.

#include "ndi/net/Socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

namespace lumbrel
{

namespace
{

bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

bool setNonBlockingFlag(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL, 0);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Builds a zeroed sockaddr_storage from an Endpoint and returns the length that bind, connect and
// sendto need. Any family other than 6 is written as IPv4, and then only the first 4 of
// address.bytes are copied. The port goes into network byte order, so port 5353 (0x14E9) is stored
// as the bytes 0x14 then 0xE9.
socklen_t toSockaddr(const Endpoint& endpoint, sockaddr_storage& out)
{
    // Zeroing first clears the fields that are never set below, such as sin_zero and
    // sin6_flowinfo.
    out = {};
    if (endpoint.address.family == 6)
    {
        auto& a = reinterpret_cast<sockaddr_in6&>(out);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(endpoint.port);
        std::memcpy(&a.sin6_addr, endpoint.address.bytes.data(), 16);
        a.sin6_scope_id = endpoint.address.scopeId;
        return sizeof(sockaddr_in6);
    }
    auto& a = reinterpret_cast<sockaddr_in&>(out);
    a.sin_family = AF_INET;
    a.sin_port = htons(endpoint.port);
    std::memcpy(&a.sin_addr, endpoint.address.bytes.data(), 4);
    return sizeof(sockaddr_in);
}

// Returns nullopt for any family other than AF_INET and AF_INET6, which includes a storage whose
// ss_family was left at 0.
std::optional<Endpoint> fromSockaddr(const sockaddr_storage& in)
{
    Endpoint out;
    if (in.ss_family == AF_INET)
    {
        const auto& a = reinterpret_cast<const sockaddr_in&>(in);
        out.address.family = 4;
        std::memcpy(out.address.bytes.data(), &a.sin_addr, 4);
        out.port = ntohs(a.sin_port);
        return out;
    }
    if (in.ss_family == AF_INET6)
    {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(in);
        out.address.family = 6;
        std::memcpy(out.address.bytes.data(), &a.sin6_addr, 16);
        // Only a link-local IPv6 address keeps the scope the kernel reported, so every other
        // address comes back with scopeId 0.
        out.address.scopeId = out.address.isLinkLocalV6() ? a.sin6_scope_id : 0;
        out.port = ntohs(a.sin6_port);
        return out;
    }
    return std::nullopt;
}

} // namespace

// POSIX sockets need no process-wide setup, so this always returns true.
bool startNetworking()
{
    return true;
}

std::string machineHostName()
{
    char name[256] = {};
    // The buffer is zeroed and gethostname gets one byte less than its size, so a name that fills
    // the buffer still ends in a terminator.
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

// Reads errno, so it must be called right after the failing call, before anything else can
// overwrite it.
std::string lastSocketError()
{
    return std::strerror(errno);
}

std::string IpAddress::toString() const
{
    // INET6_ADDRSTRLEN is large enough for either family's text form; any family other than 4 is
    // formatted as IPv6.
    char text[INET6_ADDRSTRLEN] = {};
    if (family == 4)
    {
        in_addr a{};
        std::memcpy(&a, bytes.data(), 4);
        ::inet_ntop(AF_INET, &a, text, sizeof text);
        return text;
    }
    in6_addr a{};
    std::memcpy(&a, bytes.data(), 16);
    ::inet_ntop(AF_INET6, &a, text, sizeof text);
    std::string out = text;
    // A nonzero scope is appended as "%" plus the interface name, such as "fe80::1%eth0". If the
    // index no longer names an interface, the number is used instead, such as "fe80::1%3".
    if (scopeId != 0)
    {
        char name[IF_NAMESIZE] = {};
        if (::if_indextoname(scopeId, name) != nullptr)
            out += std::string("%") + name;
        else
            out += "%" + std::to_string(scopeId);
    }
    return out;
}

// AI_NUMERICHOST rules out any name lookup, so only literal address text parses; "localhost" gives
// nullopt. SOCK_DGRAM keeps the list to one entry per address, and only the first entry is read.
std::optional<IpAddress> IpAddress::parse(const std::string& text)
{
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(text.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return std::nullopt;
    sockaddr_storage storage{};
    // The address is copied out before freeaddrinfo releases the list that ai_addr points into.
    // The copy is capped at the storage size.
    std::memcpy(&storage, found->ai_addr,
                std::min(static_cast<size_t>(found->ai_addrlen), sizeof storage));
    ::freeaddrinfo(found);
    // The port is 0 here and is dropped. A scope given in the text survives only for a link-local
    // address.
    const auto endpoint = fromSockaddr(storage);
    if (!endpoint)
        return std::nullopt;
    return endpoint->address;
}

Socket::Socket(int family, Type type)
{
    // A family other than 6 opens an IPv4 socket. On failure the members keep their initial values
    // and nothing is stored.
    const int fd = ::socket(family == 6 ? AF_INET6 : AF_INET,
                            type == Type::stream ? SOCK_STREAM : SOCK_DGRAM, 0);
    if (fd < 0)
        return;
    socketHandle = fd;
    addressFamily = family;
}

// Takes ownership of the adopted handle, which the destructor closes.
Socket::Socket(SocketHandle adopted, int family) : socketHandle(adopted), addressFamily(family) {}

Socket::~Socket()
{
    close();
}

Socket::Socket(Socket&& other) noexcept
    : socketHandle(other.socketHandle), addressFamily(other.addressFamily)
{
    // Invalidating the source means only one object ever closes the descriptor.
    other.socketHandle = invalidSocketHandle;
}

Socket& Socket::operator=(Socket&& other) noexcept
{
    // Without this guard, a self-move would close the handle and then copy back the now-invalid
    // value.
    if (this != &other)
    {
        close();
        socketHandle = other.socketHandle;
        addressFamily = other.addressFamily;
        other.socketHandle = invalidSocketHandle;
    }
    return *this;
}

// Resetting to invalid after closing means a later close, or the destructor, never closes a
// descriptor number the system may already have handed out again.
void Socket::close()
{
    if (socketHandle != invalidSocketHandle)
        ::close(socketHandle);
    socketHandle = invalidSocketHandle;
}

void Socket::abort()
{
    if (socketHandle == invalidSocketHandle)
        return;
    // Linger on with a zero timeout makes the close drop unsent data and reset a TCP connection
    // instead of shutting it down in order.
    const linger reset{1, 0};
    ::setsockopt(socketHandle, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close();
}

// Gives up ownership without closing; the caller must close the returned handle.
SocketHandle Socket::release()
{
    const SocketHandle handle = socketHandle;
    socketHandle = invalidSocketHandle;
    return handle;
}

bool Socket::setNonBlocking()
{
    return isOpen() && setNonBlockingFlag(socketHandle);
}

bool Socket::setReuseAddress()
{
    const int one = 1;
    // Both options are tried, SO_REUSEPORT even when SO_REUSEADDR failed. The result is true only
    // if every attempted call succeeded.
    bool ok = ::setsockopt(socketHandle, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0;
#ifdef SO_REUSEPORT
    ok = ::setsockopt(socketHandle, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) == 0 && ok;
#endif
    return ok;
}

bool Socket::setNoDelay()
{
    const int one = 1;
    return ::setsockopt(socketHandle, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

bool Socket::setReceiveBufferSize(int bytes)
{
    return ::setsockopt(socketHandle, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

bool Socket::setSendBufferSize(int bytes)
{
    return ::setsockopt(socketHandle, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
}

bool Socket::shutdownSend()
{
    return ::shutdown(socketHandle, SHUT_WR) == 0;
}

bool Socket::setMulticastInterface(const IpAddress& interfaceAddress)
{
    in_addr via{};
    std::memcpy(&via, interfaceAddress.bytes.data(), 4);
    // Only an IPv4 interface address is accepted; family 6 returns false without calling
    // setsockopt.
    return interfaceAddress.family == 4 &&
           ::setsockopt(socketHandle, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) == 0;
}

bool Socket::bind(const Endpoint& local)
{
    sockaddr_storage address;
    const socklen_t length = toSockaddr(local, address);
    return ::bind(socketHandle, reinterpret_cast<const sockaddr*>(&address), length) == 0;
}

bool Socket::listen(int backlog)
{
    return ::listen(socketHandle, backlog) == 0;
}

std::optional<Endpoint> Socket::localEndpoint() const
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(socketHandle, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::nullopt;
    return fromSockaddr(address);
}

Socket Socket::accept()
{
    // Retries when a signal interrupts the call. Any other error, including EAGAIN on a
    // non-blocking listener with nothing pending, returns a default-constructed Socket. The
    // accepted socket takes the listener's family.
    for (;;)
    {
        const int fd = ::accept(socketHandle, nullptr, nullptr);
        if (fd >= 0)
            return Socket(fd, addressFamily);
        if (errno != EINTR)
            return {};
    }
}

SocketResult Socket::connect(const Endpoint& remote)
{
    sockaddr_storage address;
    const socklen_t length = toSockaddr(remote, address);
    if (::connect(socketHandle, reinterpret_cast<const sockaddr*>(&address), length) == 0)
        return SocketResult::done;
    // On a non-blocking socket, EINPROGRESS means the handshake has started, and EINTR means it
    // goes on in the background. Either way the caller waits for writability and then calls
    // connectOutcome.
    return errno == EINPROGRESS || errno == EINTR ? SocketResult::wouldBlock : SocketResult::failed;
}

SocketResult Socket::connectOutcome()
{
    int error = 0;
    socklen_t length = sizeof error;
    // SO_ERROR holds the pending result of the background connect. Any nonzero value, or a failing
    // getsockopt, counts as failed.
    if (::getsockopt(socketHandle, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
        return SocketResult::failed;
    return SocketResult::done;
}

SocketResult Socket::send(const uint8_t* data, size_t size, size_t& sent)
{
    // A partial write still returns done, with sent smaller than size, so the caller must send the
    // rest. MSG_NOSIGNAL, where defined, makes a write to a closed peer fail with EPIPE instead of
    // raising SIGPIPE.
    sent = 0;
    for (;;)
    {
#ifdef MSG_NOSIGNAL
        const ssize_t written = ::send(socketHandle, data, size, MSG_NOSIGNAL);
#else
        const ssize_t written = ::send(socketHandle, data, size, 0);
#endif
        if (written >= 0)
        {
            sent = static_cast<size_t>(written);
            return SocketResult::done;
        }
        if (errno == EINTR)
            continue;
        return wouldBlock(errno) ? SocketResult::wouldBlock : SocketResult::failed;
    }
}

SocketResult Socket::receive(uint8_t* buffer, size_t capacity, size_t& received)
{
    received = 0;
    for (;;)
    {
        const ssize_t got = ::recv(socketHandle, buffer, capacity, 0);
        if (got > 0)
        {
            received = static_cast<size_t>(got);
            return SocketResult::done;
        }
        if (got == 0)
            return capacity == 0 ? SocketResult::done : SocketResult::closed;
        if (errno == EINTR)
            continue;
        return wouldBlock(errno) ? SocketResult::wouldBlock : SocketResult::failed;
    }
}

// A datagram goes out whole or not at all, so a short count is reported as failed. An interrupted
// call is retried.
SocketResult Socket::sendTo(const uint8_t* data, size_t size, const Endpoint& remote)
{
    sockaddr_storage address;
    const socklen_t length = toSockaddr(remote, address);
    for (;;)
    {
        const ssize_t written = ::sendto(socketHandle, data, size, 0,
                                         reinterpret_cast<const sockaddr*>(&address), length);
        if (written == static_cast<ssize_t>(size))
            return SocketResult::done;
        if (written < 0 && errno == EINTR)
            continue;
        return written < 0 && wouldBlock(errno) ? SocketResult::wouldBlock : SocketResult::failed;
    }
}

// recvmsg is used so that MSG_TRUNC shows a datagram longer than capacity. The header is rebuilt
// on each pass because recvmsg rewrites msg_namelen and msg_flags.
SocketResult Socket::receiveFrom(uint8_t* buffer, size_t capacity, size_t& received, Endpoint& from)
{
    received = 0;
    for (;;)
    {
        sockaddr_storage address{};
        iovec io{buffer, capacity};
        msghdr message{};
        message.msg_name = &address;
        message.msg_namelen = sizeof address;
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        const ssize_t got = ::recvmsg(socketHandle, &message, 0);
        if (got < 0)
        {
            if (errno == EINTR)
                continue;
            return wouldBlock(errno) ? SocketResult::wouldBlock : SocketResult::failed;
        }
        // A 1500-byte datagram read into a 1024-byte buffer is reported as failed with received
        // left at 0, since the rest was dropped.
        if ((message.msg_flags & MSG_TRUNC) != 0)
            return SocketResult::failed;
        const auto sender = fromSockaddr(address);
        if (!sender)
            return SocketResult::failed;
        from = *sender;
        received = static_cast<size_t>(got);
        return SocketResult::done;
    }
}

// records runs parallel to entries: index i in both describes the same socket, and add and clear
// keep the two in step.
struct SocketPoller::Native
{
    std::vector<pollfd> records;
};

SocketPoller::SocketPoller() : native(std::make_unique<Native>()) {}

SocketPoller::~SocketPoller() = default;

void SocketPoller::clear()
{
    entries.clear();
    native->records.clear();
}

// The returned index is what readable and writable take, and it stays valid until the next clear.
// Adding a handle twice gives two indexes.
size_t SocketPoller::add(SocketHandle socket, bool read, bool write)
{
    Entry entry;
    entry.read = read;
    entry.write = write;
    entries.push_back(entry);
    native->records.push_back(
        {socket, static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0)), 0});
    return entries.size() - 1;
}

// A negative timeout is clamped to 0, so poll returns at once instead of waiting forever. Each
// EINTR retry starts the full timeout over. The result is 0 on timeout and -1 on error, with every
// flag left false.
int SocketPoller::wait(int timeoutMs)
{
    for (auto& entry : entries)
        entry.readable = entry.writable = false;
    int ready = 0;
    do
        ready = ::poll(native->records.data(), static_cast<nfds_t>(native->records.size()),
                       std::max(timeoutMs, 0));
    while (ready < 0 && errno == EINTR);
    if (ready <= 0)
        return ready;
    for (size_t i = 0; i < entries.size(); ++i)
    {
        const short events = native->records[i].revents;
        // An error, hangup or invalid descriptor marks the entry ready for whatever it asked for,
        // so the caller's next read or write brings out the error or the end of stream.
        const bool broken = (events & (POLLERR | POLLHUP | POLLNVAL)) != 0;
        entries[i].readable = entries[i].read && ((events & POLLIN) != 0 || broken);
        entries[i].writable = entries[i].write && ((events & POLLOUT) != 0 || broken);
    }
    return ready;
}

bool SocketPoller::readable(size_t index) const
{
    return index < entries.size() && entries[index].readable;
}

bool SocketPoller::writable(size_t index) const
{
    return index < entries.size() && entries[index].writable;
}

// A self-pipe. Both ends are non-blocking, so wake never stalls on a full pipe and drain stops
// once it is empty. If pipe fails, both handles stay invalid and wake and drain do nothing.
Waker::Waker()
{
    int ends[2] = {-1, -1};
    if (::pipe(ends) != 0)
        return;
    setNonBlockingFlag(ends[0]);
    setNonBlockingFlag(ends[1]);
    readHandle = ends[0];
    writeHandle = ends[1];
}

Waker::~Waker()
{
    if (readHandle != invalidSocketHandle)
        ::close(readHandle);
    if (writeHandle != invalidSocketHandle)
        ::close(writeHandle);
}

void Waker::wake()
{
    if (writeHandle == invalidSocketHandle)
        return;
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(writeHandle, &byte, 1); // full: one waits
}

void Waker::drain()
{
    char bytes[64];
    // Reads until read returns 0 or fails with EAGAIN once empty, so any number of wake calls fold
    // into one wakeup.
    while (readHandle != invalidSocketHandle && ::read(readHandle, bytes, sizeof bytes) > 0)
    {
    }
}

void Waker::wait(const std::vector<SocketHandle>& sockets, int timeoutMs)
{
    // The poller is rebuilt on every call. When the pipe is open it takes index 0. Invalid handles
    // in sockets are skipped, so they never reach poll.
    poller.clear();
    const size_t own = isOpen() ? poller.add(readHandle, true, false) : 0;
    for (const SocketHandle socket : sockets)
        if (socket != invalidSocketHandle)
            poller.add(socket, true, false);
    // Only the pipe is drained; data on the caller's sockets is left for the caller. When the pipe
    // is not open, own is a placeholder 0, and isOpen keeps it from being read.
    if (poller.wait(timeoutMs) > 0 && isOpen() && poller.readable(own))
        drain();
}

} // namespace lumbrel
