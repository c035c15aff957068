#pragma once

// What one sender gives the receivers that connect to it over the network, at most: how
// many it serves, how many connections may wait for their Hello, how far a receiver may
// fall behind and how long it may go without reading. Kept here and only here, beside the
// limits of a routing (RoutingLimits.h); the network runtime's transport enforces them
// (ndi/transport/AudioSender.h). The defaults are the ones every sender of the runtime
// uses; tests pass smaller ones to see the limits at work.
//
// A plain value, without Qt or JUCE; any thread.

#include <chrono>
#include <cstddef>

namespace lumbrel
{

struct TransportLimits
{
    /// Receivers (connections that said Hello) one sender serves at once. Far more than a
    /// studio connects to one output; a connection beyond them is refused at once.
    int maxReceivers = 64;

    /// Connections of one sender that have not said Hello yet. A receiver says it as soon
    /// as it is connected, so only a burst of connections or peers that never speak fill
    /// these; one beyond them is refused at once.
    int maxPendingConnections = 16;

    /// How long a connection may take to say Hello before it is closed.
    std::chrono::milliseconds helloTimeout{3000};

    /// How much of the sender's audio waits for one receiver, in time: a receiver that falls
    /// further behind loses the oldest frames (for itself only). A second: the receiving
    /// frame synchroniser keeps 0.2 s; what a receiver has not taken in a second is late.
    std::chrono::milliseconds receiverQueue{1000};

    /// A receiver whose connection has taken no byte for this long while audio waited for it
    /// is dropped (with a Refusal that tells it why, if it ever reads again); it may connect
    /// again.
    std::chrono::milliseconds stalledReceiverTimeout{4000};

    /// When every receiver place is taken, a new receiver takes the place of one whose
    /// connection has taken no byte for this long while audio waited, and a new connection
    /// the place of one that has waited this long without a Hello: peers that do not read,
    /// or do not speak, never lock out a receiver that does.
    std::chrono::milliseconds displaceAfter{1000};

    /// Bytes the system holds for one receiver beyond its queue (the socket's send buffer,
    /// which would otherwise grow to megabytes for a peer that does not read): a fraction
    /// of a second of a large sender's audio, enough for any local network.
    int socketSendBuffer = 256 << 10;

    /// Audio the sending thread may hand the network thread before frames are dropped: the
    /// longest stall of the network thread that costs nothing.
    std::chrono::milliseconds handoff{500};

    /// Connections being closed with a Refusal still held open (to deliver it, and to let
    /// the peer close first, so that nothing it sent late turns the close into a reset),
    /// and for how long. Beyond the count the oldest is closed at once.
    int maxClosingConnections = 64;
    std::chrono::milliseconds closingGrace{5000};

    /// New connections one sender accepts in one round of the network thread; more wait
    /// for the next round, so that a flood of connections does not hold up the audio.
    int maxAcceptsPerRound = 256;
};

} // namespace lumbrel
