#pragma once

// The operating system's sockets behind one interface, for the runtime's network threads:
// addresses, non-blocking TCP and UDP sockets, waiting on many sockets at once, and a way
// for another thread to interrupt that wait. SocketPosix.cpp implements it with POSIX
// sockets, SocketWin32.cpp with Winsock 2; code above this header has no platform branch.
//
// Windows needs its socket library started once per process before the first socket
// (WSAStartup): startNetworking() does that; the runtime calls it when it starts, and
// every socket this header opens calls it too, so that a test or tool that opens sockets
// directly need not.
//
// Threads: a Socket, a SocketPoller and a Waker's waiting side belong to one thread at a
// time (a network thread); Waker::wake() may come from any thread, the audio thread
// included. Free functions may be called from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumbrel
{

/// The system's handle of a socket: a file descriptor on POSIX, a SOCKET on Windows.
#if defined(_WIN32)
using SocketHandle = std::uintptr_t;
#else
using SocketHandle = int;
#endif
inline constexpr SocketHandle invalidSocketHandle = static_cast<SocketHandle>(-1);

/// Starts the system's socket library for this process (WSAStartup on Windows; nothing to
/// do elsewhere). The first call does the work; every later call returns its result.
bool startNetworking();

/// This machine's host name as DNS knows it, UTF-8 ("studio-pc"; on Windows the DNS host
/// name, not the NetBIOS computer name, which is cut to 15 characters). Empty if unknown.
std::string machineHostName();

/// The error of the calling thread's last failed socket call, as text.
std::string lastSocketError();

/// An IPv4 or IPv6 address.
struct IpAddress
{
    int family = 4;                  ///< 4 or 6
    std::array<uint8_t, 16> bytes{}; ///< network order; IPv4 uses the first 4
    uint32_t scopeId = 0;            ///< interface index of an IPv6 link-local address

    bool isLinkLocalV6() const
    {
        return family == 6 && bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
    }
    /// "192.168.1.20", "fe80::1%eth0" (on Windows the scope is the interface's number).
    std::string toString() const;
    /// A numeric address as toString() writes it (a scope by name or by number); nothing
    /// for anything else (host names are not looked up).
    static std::optional<IpAddress> parse(const std::string& text);

    static IpAddress loopbackV4() { return IpAddress{4, {127, 0, 0, 1}, 0}; }
    static IpAddress anyV4() { return IpAddress{4, {}, 0}; }

    bool operator==(const IpAddress& o) const
    {
        return family == o.family && bytes == o.bytes && scopeId == o.scopeId;
    }
    bool operator!=(const IpAddress& o) const { return !(*this == o); }
};

/// An address and a port.
struct Endpoint
{
    IpAddress address;
    uint16_t port = 0;
};

/// What a call on a non-blocking socket did.
enum class SocketResult
{
    done,       ///< it happened (for a connect: connected)
    wouldBlock, ///< nothing now; wait until the socket is ready (for a connect: under way)
    closed,     ///< the peer ended the connection in order (receive only)
    failed,     ///< an error; the connection, if any, is broken
};

/// One socket, owned: closed when the object goes. Move-only.
class Socket
{
public:
    enum class Type
    {
        stream,   ///< TCP
        datagram, ///< UDP
    };

    Socket() = default;
    /// Opens a socket of family 4 or 6, in blocking mode; isOpen() tells whether it worked.
    Socket(int family, Type type);
    ~Socket();
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool isOpen() const { return socketHandle != invalidSocketHandle; }
    SocketHandle handle() const { return socketHandle; }
    int family() const { return addressFamily; }
    void close();
    /// Closes at once and throws away what was not sent yet: the peer sees a reset, and the
    /// system keeps nothing of the connection.
    void abort();
    /// Gives the handle up without closing it; whoever took it closes it.
    SocketHandle release();

    /// Calls return wouldBlock instead of waiting.
    bool setNonBlocking();
    /// Lets other sockets bind the same port, as multicast receivers of one group do.
    bool setReuseAddress();
    /// TCP: sends small writes at once instead of gathering them.
    bool setNoDelay();
    bool setReceiveBufferSize(int bytes);
    /// What the system holds of what was sent and not yet taken by the peer (the system may
    /// round it; Linux doubles it for its own bookkeeping).
    bool setSendBufferSize(int bytes);
    /// TCP: ends the sending direction once what was written has gone (the peer reads its
    /// end); receiving goes on.
    bool shutdownSend();
    /// UDP over IPv4: multicast leaves through the interface that has this address.
    bool setMulticastInterface(const IpAddress& interfaceAddress);

    bool bind(const Endpoint& local);
    bool listen(int backlog);
    /// The address and port the socket is bound to (the port the system chose for port 0).
    std::optional<Endpoint> localEndpoint() const;

    /// A connection waiting on a listening socket, or a closed Socket when there is none.
    Socket accept();
    /// Connects a stream socket: done, wouldBlock while a non-blocking connect is under
    /// way (wait until the socket is writable, then ask connectOutcome()), or failed.
    SocketResult connect(const Endpoint& remote);
    /// After a non-blocking connect's socket became writable: done or failed.
    SocketResult connectOutcome();

    /// Writes what the socket takes now (sent may be less than size). A broken connection
    /// is failed, never a signal.
    SocketResult send(const uint8_t* data, size_t size, size_t& sent);
    /// Reads what has arrived, up to capacity bytes; closed at the peer's orderly end.
    SocketResult receive(uint8_t* buffer, size_t capacity, size_t& received);

    /// One datagram to remote.
    SocketResult sendTo(const uint8_t* data, size_t size, const Endpoint& remote);
    /// One datagram and its sender; a datagram longer than capacity is failed (dropped).
    SocketResult receiveFrom(uint8_t* buffer, size_t capacity, size_t& received, Endpoint& from);

private:
    explicit Socket(SocketHandle adopted, int family);

    SocketHandle socketHandle = invalidSocketHandle;
    int addressFamily = 0;
};

/// Waits on several sockets at once. Its owner fills it before each wait (clear(), add())
/// and then asks by index what became ready. It keeps its storage between waits, so a
/// loop that reuses one poller stops allocating once it has seen its largest set.
class SocketPoller
{
public:
    SocketPoller();
    ~SocketPoller();
    SocketPoller(const SocketPoller&) = delete;
    SocketPoller& operator=(const SocketPoller&) = delete;

    void clear();
    /// Adds a socket to wait for: until it can be read, written, or either. Returns the
    /// index by which readable() and writable() answer for it after the wait.
    size_t add(SocketHandle socket, bool read, bool write);
    /// Waits until a socket is ready or timeoutMs passes (0: only looks). Returns how many
    /// sockets are ready, 0 after the time-out, -1 on an error of the wait itself.
    int wait(int timeoutMs);

    /// Has data, its end or an error to read.
    bool readable(size_t index) const;
    /// Takes data now, or broke (a send, or connectOutcome(), tells which).
    bool writable(size_t index) const;

private:
    struct Entry
    {
        bool read = false;
        bool write = false;
        bool readable = false;
        bool writable = false;
    };
    struct Native; // the system's own records for its poll call
    std::vector<Entry> entries;
    std::unique_ptr<Native> native;
};

/// Lets any thread interrupt a network thread's wait on its sockets: wake() makes the
/// waker's handle readable until the waiting thread drains it. Several wakes before a
/// drain count as one. A pipe on POSIX, a UDP socket connected to itself on Windows.
class Waker
{
public:
    Waker();
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

    bool isOpen() const { return readHandle != invalidSocketHandle; }

    /// Any thread, the audio thread included: one non-blocking system call, no allocation.
    void wake();

    /// The waiting thread: the handle to add (for reading) to its own poller, and the call
    /// that consumes the wakes once the poller returned.
    SocketHandle handle() const { return readHandle; }
    void drain();

    /// The waiting thread: waits until one of the sockets has something to read, wake()
    /// was called (then drains) or timeoutMs passes.
    void wait(const std::vector<SocketHandle>& sockets, int timeoutMs);
    /// The same for objects that own a socket (isOpen() and nativeHandle()); closed ones
    /// are left out.
    template <typename SocketOwner>
    void wait(std::initializer_list<const SocketOwner*> owners, int timeoutMs)
    {
        ownerHandles.clear();
        for (const SocketOwner* owner : owners)
            if (owner != nullptr && owner->isOpen())
                ownerHandles.push_back(owner->nativeHandle());
        wait(ownerHandles, timeoutMs);
    }

private:
    SocketHandle readHandle = invalidSocketHandle;
    SocketHandle writeHandle = invalidSocketHandle; // the same socket on Windows
    SocketPoller poller;
    std::vector<SocketHandle> ownerHandles;
};

} // namespace lumbrel
