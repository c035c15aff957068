#pragma once

// The receive reserve's setting as the user chooses it: a mode and a fixed value in
// milliseconds. The runtime holds it for every network source (ndi/ReceiveReserve.h), the
// page shows and changes it, the settings file keeps it between runs
// (persistence/ApplicationSettings.h).
//
//   automatic  each source keeps the smallest reserve that covered the lateness its audio
//              showed recently; the default.
//   fixed      every network source holds fixedMilliseconds.
//
// Plain values and pure functions; any thread.

#include <optional>
#include <string>

namespace lumbrel
{

enum class ReserveMode
{
    automatic, ///< measured per source, as small as the lateness seen allows
    fixed,     ///< fixedMilliseconds for every network source
};

/// Bounds of a fixed reserve; a value outside is clamped.
constexpr double minimumFixedReserveMilliseconds = 1.0;
constexpr double maximumFixedReserveMilliseconds = 1000.0;

struct ReserveSetting
{
    ReserveMode mode = ReserveMode::automatic;
    /// The reserve in fixed mode; kept while the mode is automatic.
    double fixedMilliseconds = 200.0;
};

/// The name of a mode where a setting is written down or shown: "automatic" or "fixed".
inline const char* reserveModeName(ReserveMode mode)
{
    return mode == ReserveMode::fixed ? "fixed" : "automatic";
}

/// The mode of a name that reserveModeName gives; nothing for any other text.
inline std::optional<ReserveMode> reserveModeFromName(const std::string& name)
{
    if (name == "automatic")
        return ReserveMode::automatic;
    if (name == "fixed")
        return ReserveMode::fixed;
    return std::nullopt;
}

} // namespace lumbrel
