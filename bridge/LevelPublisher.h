#pragma once

// Turns the controller's level readings into what the page's meters show: per channel the
// peak since the last update and a slowly falling peak hold, in dBFS, and per source its
// presence and, while it is routed, its frame synchroniser's health. The result is one
// compact JSON text:
//
//   {"senders":{NAME:{"hold":[dB|null,...],"peak":[dB|null,...]}},
//    "sources":{NAME:{"dropouts":n|null,"fill":s|null,"hold":[...],"offsetPpm":ppm|null,
//                     "online":bool,"peak":[...],"reserveMode":"automatic"|"fixed"|null,
//                     "reserveMs":ms|null,"routed":bool,"underruns":n|null}}}
//
// null stands for "no signal" (below noiseFloorDb, or nothing arrived since the previous
// update) and for health not known. Health is known only while the source is routed: an
// unrouted source is captured only every 2 s, so its buffer overflows between captures.
// Dropouts and underruns count from the moment the source was last routed, for the same
// reason (and from its new synchroniser's start, should it get one while routed). The
// reserve is the one its synchroniser held at its last capture (ndi/ReceiveReserve.h).
//
// GUI thread only.

#include "routing/AudioController.h"

#include <QString>

#include <string>
#include <unordered_map>
#include <vector>

namespace lumbrel
{

class LevelPublisher
{
public:
    static constexpr double noiseFloorDb = -90.0;
    /// The hold stays this long, then falls at holdFallDbPerSecond.
    static constexpr double holdSeconds = 1.0;
    static constexpr double holdFallDbPerSecond = 12.0;

    /// The JSON text for a reading taken elapsedSeconds after the previous one.
    QString update(const AudioController::LevelReading& reading, double elapsedSeconds);

    /// Forgets every hold (a new page starts from nothing).
    void reset() { channels.clear(); }

    /// dBFS of a linear peak, rounded to 0.1 dB; NaN below the noise floor.
    static double peakDb(float peak);

private:
    struct Channel
    {
        double peak = -1000.0; ///< dB of the last reading, or below the floor
        double hold = -1000.0;
        double holdAge = 0.0;
    };
    struct Meter
    {
        std::vector<Channel> channels;
        uint64_t measuredBlocks = 0;
        bool wasRouted = false;
        uint64_t dropoutBase = 0;
        uint64_t underrunBase = 0;
    };

    /// Applies one channel's new peak (NaN: nothing this time) to its meter state.
    static void advance(Channel& channel, double db, double elapsedSeconds);

    std::unordered_map<std::string, Meter> channels; // key: "s" or "d", then the name
};

} // namespace lumbrel
