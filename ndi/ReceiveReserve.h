#pragma once

// The receive reserve: how much audio each frame synchroniser of a network source holds
// ahead of its captures. It is the price of riding out late audio: the delay a source
// gains on its way through Lumbrel, beyond one device buffer.
//
// Two modes (model/ReserveSetting.h), the same for every network source of the process:
//   automatic  each synchroniser measures how late the audio arrives against its capture
//              clock and keeps the smallest reserve that covered the lateness of the last
//              tens of seconds (never less than one source block + one capture block). An
//              underrun makes one clean break and grows the reserve at once to cover what
//              happened; the reserve shrinks again only slowly, inaudibly, through the
//              drift resampler. The default.
//   fixed      every network source holds fixedMilliseconds, as it is set: for a user who
//              needs every source at one known delay (alignment, lip sync with a video
//              delay). A change of the value is made at once, in one clean break.
// Sources of this process (a sender of this process received in this process) hold no
// reserve in either mode: they are delivered at once.
//
// This is an extension of the runtime beside the NDIlib_* calls, like RuntimeStats.h.
// setNetworkReserve() and networkReserve() are safe from any thread; setting never waits
// for a capture and no capture ever waits for it. Each synchroniser's current reserve and
// its underruns are in FrameSyncStats (RuntimeStats.h).

#include "model/ReserveSetting.h"

#include <optional>
#include <string>

namespace lumbrel
{

/// Any thread: the setting for every network frame synchroniser, those that exist and those
/// created later. A fixed value is clamped to its bounds.
void setNetworkReserve(const ReserveSetting& setting);

/// Any thread: the setting in force (the default until setNetworkReserve is called).
ReserveSetting networkReserve();

/// The setting a command line names: "auto", or a fixed reserve in milliseconds within the
/// bounds ("20", "12.5"). Nothing for any other text.
std::optional<ReserveSetting> reserveSettingFromText(const std::string& text);

} // namespace lumbrel
