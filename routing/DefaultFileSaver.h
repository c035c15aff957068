#pragma once

// Writes the default mapping file, so that the routing survives a restart. Today it does so
// once, when the routing controller goes (saveAtExit). It is the place to keep the file in
// step with the routing as it changes (after every applied change, debounced, on a thread
// of its own, off the audio and GUI threads): whatever writes the default file belongs
// here.
//
// Owned by the routing controller. The routing it writes comes from a function the
// controller gives it, which returns the routing as it stands once the changes posted so
// far are applied (and may wait for the routing cycles that apply them).

#include "model/SenderChannelMapping.h"

#include <functional>
#include <optional>
#include <string>

namespace lumbrel
{

class DefaultFileSaver
{
public:
    using RoutingSource = std::function<SenderMappingsSnapshot()>;

    /// path: the default mapping file. routing must stay callable for the saver's life.
    DefaultFileSaver(std::string path, RoutingSource routing);

    DefaultFileSaver(const DefaultFileSaver&) = delete;
    DefaultFileSaver& operator=(const DefaultFileSaver&) = delete;

    /// The thread that destroys the controller, before anything of the routing goes:
    /// writes the routing to the default file, whatever "Save Config As" chose since. An
    /// empty optional on success, else the reason.
    std::optional<std::string> saveAtExit();

    const std::string& path() const { return filePath; }

private:
    const std::string filePath;
    RoutingSource routing;
};

} // namespace lumbrel
