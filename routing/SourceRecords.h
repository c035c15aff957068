#pragma once

// Per-source records shared by the two sides of the routing cycle.

#include "NdiLib.h"

#include <array>

constexpr int frameRingSize = 6;

/// The six-slot audio ring of one source. With ring index k, the receive side captures
/// into slot (k + 1) mod 6, the send side reads slot k, and the cycle releases slot k.
struct SourceFrameRing
{
    SourceFrameRing()
    {
        for (auto& frame : frames)
        {
            frame.sample_rate = 48000;
            frame.no_channels = 0;
            frame.no_samples = 0;
        }
    }

    /// False while the source is lost: the send side then ignores its audio.
    bool valid = true;
    std::array<NDIlib_audio_frame_v2_t, frameRingSize> frames;
};

/// Which ring slots of a source hold captured audio not yet released.
using CapturedSlots = std::array<bool, frameRingSize>;
