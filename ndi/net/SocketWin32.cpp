// Socket.h on Windows (Winsock 2).

#include "ndi/net/Socket.h"

#include <winsock2.h> // first: it brings windows.h in the order Winsock needs

#include <mstcpip.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <cstring>

#ifndef SIO_UDP_CONNRESET
// Defined here only when the system headers lack it.
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace lumbrel
{

namespace
{

// Converts the stored handle to Winsock's SOCKET type for each API call.
SOCKET native(SocketHandle handle)
{
    return static_cast<SOCKET>(handle);
}

// Winsock takes int lengths, so larger sizes are capped at INT_MAX. One call then moves at most
// INT_MAX bytes, and send reports the smaller count.
int clampedLength(size_t size)
{
    return static_cast<int>(std::min<size_t>(size, INT_MAX));
}

// Converts in two passes: the first call measures the UTF-8 size and the second writes it. length
// counts wide characters, so no terminator is added. A non-positive length or a failed measure
// gives an empty string.
std::string toUtf8(const wchar_t* text, int length)
{
    if (length <= 0)
        return {};
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(std::max(bytes, 0)), '\0');
    if (bytes > 0)
        WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), bytes, nullptr, nullptr);
    return out;
}

/// A socket that child processes do not inherit (a test's peers are started with
/// inherited pipes; they must not keep this process's ports open).
SOCKET openSocket(int family, int type, int protocol)
{
    SOCKET s = WSASocketW(family, type, protocol, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    // If the no-inherit flag is refused, a plain socket is opened and its inherit flag is cleared
    // afterwards.
    if (s == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) // before Windows 7 SP1
    {
        s = ::socket(family, type, protocol);
        if (s != INVALID_SOCKET)
            SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    }
    return s;
}

bool setNonBlockingMode(SOCKET s)
{
    // FIONBIO with a nonzero value turns on non-blocking mode.
    u_long one = 1;
    return ::ioctlsocket(s, FIONBIO, &one) == 0;
}

/// A UDP socket does not report an earlier datagram's "port unreachable" on its next
/// receive (Windows does that by default; POSIX systems do not for unconnected sockets).
void ignorePortUnreachable(SOCKET s)
{
    // FALSE turns the reporting off. The result is ignored, so if the call fails the default
    // behaviour stays.
    BOOL report = FALSE;
    DWORD returned = 0;
    WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
}

// Same layout as the POSIX version, but returns int because Winsock lengths are int.
int toSockaddr(const Endpoint& endpoint, sockaddr_storage& out)
{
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
        out.address.scopeId = out.address.isLinkLocalV6() ? a.sin6_scope_id : 0;
        out.port = ntohs(a.sin6_port);
        return out;
    }
    return std::nullopt;
}

SocketResult failure()
{
    // Only WSAEWOULDBLOCK becomes wouldBlock; every other code, WSAEMSGSIZE included, is failed.
    // This must run before any other Winsock call replaces the last error.
    return WSAGetLastError() == WSAEWOULDBLOCK ? SocketResult::wouldBlock : SocketResult::failed;
}

} // namespace

bool startNetworking()
{
    // Never undone with WSACleanup: the runtime's process-wide services close their
    // sockets while static objects are destroyed, in an order no cleanup could follow;
    // the system releases the library when the process ends.
    static const bool started = []
    {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

std::string machineHostName()
{
    DWORD length = 0;
    GetComputerNameExW(ComputerNameDnsHostname, nullptr, &length); // asks for the size
    // A length of 0 means even the size query failed.
    if (length == 0)
        return {};
    std::wstring name(length, L'\0');
    if (!GetComputerNameExW(ComputerNameDnsHostname, name.data(), &length))
        return {};
    // After the second call, length holds the characters written, so the buffer's trailing
    // terminator is not converted.
    return toUtf8(name.data(), static_cast<int>(length));
}

std::string lastSocketError()
{
    const int code = WSAGetLastError();
    wchar_t* text = nullptr;
    // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate text, which LocalFree releases
    // below.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message = toUtf8(text, static_cast<int>(length));
    LocalFree(text);
    // Trailing line breaks, spaces and periods are trimmed before the code is appended. For
    // example, "Text.\r\n" with code N becomes "Text (N)", and an empty message becomes "error
    // (N)".
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.'))
        message.pop_back();
    return (message.empty() ? "error" : message) + " (" + std::to_string(code) + ")";
}

std::string IpAddress::toString() const
{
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
    // Gives, for example, "fe80::1%12" for scope 12.
    if (scopeId != 0) // Windows names the scope by the interface's number
        out += "%" + std::to_string(scopeId);
    return out;
}

std::optional<IpAddress> IpAddress::parse(const std::string& text)
{
    // Parsing can run before any Socket exists, so Winsock is started first because getaddrinfo
    // needs it.
    if (!startNetworking())
        return std::nullopt;
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(text.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return std::nullopt;
    sockaddr_storage storage{};
    std::memcpy(&storage, found->ai_addr,
                std::min(static_cast<size_t>(found->ai_addrlen), sizeof storage));
    ::freeaddrinfo(found);
    const auto endpoint = fromSockaddr(storage);
    if (!endpoint)
        return std::nullopt;
    return endpoint->address;
}

Socket::Socket(int family, Type type)
{
    // Winsock is started lazily here. If it cannot start, the members keep their initial values,
    // as they do when the socket call fails.
    if (!startNetworking())
        return;
    const SOCKET s = openSocket(family == 6 ? AF_INET6 : AF_INET,
                                type == Type::stream ? SOCK_STREAM : SOCK_DGRAM,
                                type == Type::stream ? IPPROTO_TCP : IPPROTO_UDP);
    if (s == INVALID_SOCKET)
        return;
    // Only datagram sockets get port-unreachable reporting turned off.
    if (type == Type::datagram)
        ignorePortUnreachable(s);
    socketHandle = static_cast<SocketHandle>(s);
    addressFamily = family;
}

Socket::Socket(SocketHandle adopted, int family) : socketHandle(adopted), addressFamily(family) {}

Socket::~Socket()
{
    close();
}

Socket::Socket(Socket&& other) noexcept
    : socketHandle(other.socketHandle), addressFamily(other.addressFamily)
{
    other.socketHandle = invalidSocketHandle;
}

Socket& Socket::operator=(Socket&& other) noexcept
{
    if (this != &other)
    {
        close();
        socketHandle = other.socketHandle;
        addressFamily = other.addressFamily;
        other.socketHandle = invalidSocketHandle;
    }
    return *this;
}

void Socket::close()
{
    if (socketHandle != invalidSocketHandle)
        ::closesocket(native(socketHandle));
    socketHandle = invalidSocketHandle;
}

void Socket::abort()
{
    if (socketHandle == invalidSocketHandle)
        return;
    // Linger on with a zero timeout makes closesocket drop unsent data and reset a TCP connection.
    const LINGER reset{1, 0};
    ::setsockopt(native(socketHandle), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset),
                 sizeof reset);
    close();
}

SocketHandle Socket::release()
{
    const SocketHandle handle = socketHandle;
    socketHandle = invalidSocketHandle;
    return handle;
}

bool Socket::setNonBlocking()
{
    return isOpen() && setNonBlockingMode(native(socketHandle));
}

bool Socket::setReuseAddress()
{
    // Unlike POSIX, only SO_REUSEADDR is set.
    const BOOL one = TRUE;
    return ::setsockopt(native(socketHandle), SOL_SOCKET, SO_REUSEADDR,
                        reinterpret_cast<const char*>(&one), sizeof one) == 0;
}

bool Socket::setNoDelay()
{
    const BOOL one = TRUE;
    return ::setsockopt(native(socketHandle), IPPROTO_TCP, TCP_NODELAY,
                        reinterpret_cast<const char*>(&one), sizeof one) == 0;
}

bool Socket::setReceiveBufferSize(int bytes)
{
    return ::setsockopt(native(socketHandle), SOL_SOCKET, SO_RCVBUF,
                        reinterpret_cast<const char*>(&bytes), sizeof bytes) == 0;
}

bool Socket::setSendBufferSize(int bytes)
{
    return ::setsockopt(native(socketHandle), SOL_SOCKET, SO_SNDBUF,
                        reinterpret_cast<const char*>(&bytes), sizeof bytes) == 0;
}

bool Socket::shutdownSend()
{
    return ::shutdown(native(socketHandle), SD_SEND) == 0;
}

bool Socket::setMulticastInterface(const IpAddress& interfaceAddress)
{
    in_addr via{};
    std::memcpy(&via, interfaceAddress.bytes.data(), 4);
    return interfaceAddress.family == 4 &&
           ::setsockopt(native(socketHandle), IPPROTO_IP, IP_MULTICAST_IF,
                        reinterpret_cast<const char*>(&via), sizeof via) == 0;
}

bool Socket::bind(const Endpoint& local)
{
    sockaddr_storage address;
    const int length = toSockaddr(local, address);
    return ::bind(native(socketHandle), reinterpret_cast<const sockaddr*>(&address), length) == 0;
}

bool Socket::listen(int backlog)
{
    return ::listen(native(socketHandle), backlog) == 0;
}

std::optional<Endpoint> Socket::localEndpoint() const
{
    sockaddr_storage address{};
    int length = sizeof address;
    if (::getsockname(native(socketHandle), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::nullopt;
    return fromSockaddr(address);
}

Socket Socket::accept()
{
    // There is no EINTR retry here. A failure, including WSAEWOULDBLOCK on a non-blocking
    // listener, returns a default-constructed Socket.
    const SOCKET accepted = ::accept(native(socketHandle), nullptr, nullptr);
    if (accepted == INVALID_SOCKET)
        return {};
    // Clears inheritance on the accepted socket as well, as openSocket does for sockets it opens.
    SetHandleInformation(reinterpret_cast<HANDLE>(accepted), HANDLE_FLAG_INHERIT, 0);
    return Socket(static_cast<SocketHandle>(accepted), addressFamily);
}

SocketResult Socket::connect(const Endpoint& remote)
{
    sockaddr_storage address;
    const int length = toSockaddr(remote, address);
    if (::connect(native(socketHandle), reinterpret_cast<const sockaddr*>(&address), length) == 0)
        return SocketResult::done;
    const int error = WSAGetLastError();
    // A non-blocking Winsock connect reports a handshake in progress as WSAEWOULDBLOCK; the caller
    // then waits for writability and calls connectOutcome.
    return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS ? SocketResult::wouldBlock
                                                              : SocketResult::failed;
}

SocketResult Socket::connectOutcome()
{
    int error = 0;
    int length = sizeof error;
    if (::getsockopt(native(socketHandle), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                     &length) != 0 ||
        error != 0)
        return SocketResult::failed;
    return SocketResult::done;
}

// Makes one call with no retry. A partial write returns done with the smaller sent count.
SocketResult Socket::send(const uint8_t* data, size_t size, size_t& sent)
{
    sent = 0;
    const int written =
        ::send(native(socketHandle), reinterpret_cast<const char*>(data), clampedLength(size), 0);
    if (written == SOCKET_ERROR)
        return failure();
    sent = static_cast<size_t>(written);
    return SocketResult::done;
}

SocketResult Socket::receive(uint8_t* buffer, size_t capacity, size_t& received)
{
    received = 0;
    const int got =
        ::recv(native(socketHandle), reinterpret_cast<char*>(buffer), clampedLength(capacity), 0);
    if (got == SOCKET_ERROR)
        return failure();
    // As on POSIX, 0 bytes means the peer closed, unless capacity was 0.
    if (got == 0)
        return capacity == 0 ? SocketResult::done : SocketResult::closed;
    received = static_cast<size_t>(got);
    return SocketResult::done;
}

SocketResult Socket::sendTo(const uint8_t* data, size_t size, const Endpoint& remote)
{
    sockaddr_storage address;
    const int length = toSockaddr(remote, address);
    const int written =
        ::sendto(native(socketHandle), reinterpret_cast<const char*>(data), clampedLength(size), 0,
                 reinterpret_cast<const sockaddr*>(&address), length);
    if (written == SOCKET_ERROR)
        return failure();
    // A short datagram send is reported as failed.
    return static_cast<size_t>(written) == size ? SocketResult::done : SocketResult::failed;
}

SocketResult Socket::receiveFrom(uint8_t* buffer, size_t capacity, size_t& received, Endpoint& from)
{
    // There is no MSG_TRUNC check here. Winsock reports an oversized datagram as an error, which
    // failure maps to failed.
    received = 0;
    sockaddr_storage address{};
    int length = sizeof address;
    const int got =
        ::recvfrom(native(socketHandle), reinterpret_cast<char*>(buffer), clampedLength(capacity),
                   0, reinterpret_cast<sockaddr*>(&address), &length);
    if (got == SOCKET_ERROR)
        return failure(); // WSAEMSGSIZE: longer than capacity, the rest is gone
    const auto sender = fromSockaddr(address);
    if (!sender)
        return SocketResult::failed;
    from = *sender;
    received = static_cast<size_t>(got);
    return SocketResult::done;
}

// records runs parallel to entries by index, as on POSIX.
struct SocketPoller::Native
{
    std::vector<WSAPOLLFD> records;
};

SocketPoller::SocketPoller() : native(std::make_unique<Native>()) {}

SocketPoller::~SocketPoller() = default;

void SocketPoller::clear()
{
    entries.clear();
    native->records.clear();
}

size_t SocketPoller::add(SocketHandle socket, bool read, bool write)
{
    Entry entry;
    entry.read = read;
    entry.write = write;
    entries.push_back(entry);
    WSAPOLLFD record{};
    record.fd = static_cast<SOCKET>(socket);
    // POLLRDNORM and POLLWRNORM are used where the POSIX code uses POLLIN and POLLOUT.
    record.events = static_cast<SHORT>((read ? POLLRDNORM : 0) | (write ? POLLWRNORM : 0));
    native->records.push_back(record);
    return entries.size() - 1;
}

int SocketPoller::wait(int timeoutMs)
{
    for (auto& entry : entries)
        entry.readable = entry.writable = false;
    if (native->records.empty()) // WSAPoll refuses an empty set
    {
        // Sleeping for the clamped timeout gives the same timing as a poll with nothing to watch.
        Sleep(static_cast<DWORD>(std::max(timeoutMs, 0)));
        return 0;
    }
    const int ready = WSAPoll(native->records.data(), static_cast<ULONG>(native->records.size()),
                              std::max(timeoutMs, 0));
    if (ready <= 0)
        return ready == SOCKET_ERROR ? -1 : 0;
    for (size_t i = 0; i < entries.size(); ++i)
    {
        const SHORT events = native->records[i].revents;
        const bool broken = (events & (POLLERR | POLLHUP | POLLNVAL)) != 0;
        entries[i].readable = entries[i].read && ((events & POLLRDNORM) != 0 || broken);
        entries[i].writable = entries[i].write && ((events & POLLWRNORM) != 0 || broken);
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

Waker::Waker()
{
    // Windows cannot wait on a pipe and sockets together: a UDP socket on loopback that
    // sends to itself stands in for the pipe.
    Socket own(4, Socket::Type::datagram);
    // Port 0 lets the system choose a port, which localEndpoint then reads back. If any step
    // fails, both handles stay invalid and own closes the socket on return.
    if (!own.isOpen() || !own.bind({IpAddress::loopbackV4(), 0}))
        return;
    const auto local = own.localEndpoint();
    // Connecting to its own address makes a plain send loop back to this same socket.
    if (!local || own.connect(*local) != SocketResult::done || !own.setNonBlocking())
        return;
    // release keeps own's destructor from closing the socket, which now serves as both ends.
    readHandle = writeHandle = own.release();
}

Waker::~Waker()
{
    // Both handles are the same socket, so it is closed only once.
    if (readHandle != invalidSocketHandle)
        ::closesocket(native(readHandle));
}

void Waker::wake()
{
    if (writeHandle == invalidSocketHandle)
        return;
    const char byte = 1;
    ::send(native(writeHandle), &byte, 1, 0); // a full queue means a wake is pending anyway
}

void Waker::drain()
{
    char bytes[64];
    // Each wake is one 1-byte datagram and each recv takes one datagram, so the loop runs once per
    // pending wake. It stops when recv fails with WSAEWOULDBLOCK.
    while (readHandle != invalidSocketHandle &&
           ::recv(native(readHandle), bytes, sizeof bytes, 0) > 0)
    {
    }
}

void Waker::wait(const std::vector<SocketHandle>& sockets, int timeoutMs)
{
    // The poller is rebuilt on every call. The socket takes index 0 when open, and invalid handles
    // are skipped.
    poller.clear();
    const size_t own = isOpen() ? poller.add(readHandle, true, false) : 0;
    for (const SocketHandle socket : sockets)
        if (socket != invalidSocketHandle)
            poller.add(socket, true, false);
    // Only the wake socket is drained; the caller's sockets are left for the caller to read.
    if (poller.wait(timeoutMs) > 0 && isOpen() && poller.readable(own))
        drain();
}

} // namespace lumbrel
