#include "ndi/NetworkDirectory.h"

#include "ndi/discovery/ServiceDirectory.h"

#include <cstdlib>

namespace lumbrel
{

namespace
{

/// LUMBREL_DISCOVERY_TTL (seconds, 1 to 4500) shortens the lifetime of the records this
/// process publishes, so that a test can see a crashed sender expire in seconds.
ServiceDirectory::Options directoryOptions()
{
    ServiceDirectory::Options options;
    if (const char* text = std::getenv("LUMBREL_DISCOVERY_TTL"))
    {
        char* end = nullptr;
        const long seconds = std::strtol(text, &end, 10);
        if (end != text && *end == '\0' && seconds >= 1 && seconds <= 4500)
        {
            options.hostRecordTtl = std::chrono::seconds(seconds);
            options.otherRecordTtl = std::chrono::seconds(seconds);
        }
    }
    return options;
}

} // namespace

struct NetworkDirectory::Impl
{
    ServiceDirectory services{directoryOptions()};
};

NetworkDirectory::NetworkDirectory() : impl(std::make_unique<Impl>()) {}

NetworkDirectory::~NetworkDirectory() = default;

NetworkDirectory::Registration
NetworkDirectory::publish(const std::string& fullName, const std::string& streamName, uint16_t port)
{
    return impl->services.registerService(fullName, port,
                                          {{"txtvers", "1"}, {"stream", streamName}});
}

void NetworkDirectory::withdraw(Registration registration)
{
    impl->services.unregisterService(registration);
}

std::vector<std::string> NetworkDirectory::sources()
{
    std::vector<std::string> names;
    for (const auto& instance : impl->services.services())
        names.push_back(instance.name);
    return names;
}

std::optional<SourceAddress> NetworkDirectory::resolve(const std::string& fullName)
{
    for (const auto& instance : impl->services.services())
    {
        if (instance.name != fullName || instance.addresses.empty() || instance.port == 0)
            continue;
        // IPv4 comes first; a link-local IPv6 address carries its interface in the text.
        return SourceAddress{instance.addresses.front().text, instance.port};
    }
    return std::nullopt;
}

uint64_t NetworkDirectory::generation()
{
    return impl->services.generation();
}

uint64_t NetworkDirectory::waitForChange(uint64_t seen, std::chrono::milliseconds timeout)
{
    return impl->services.waitForChange(seen, timeout);
}

} // namespace lumbrel
