/*
 * Implements the process's directory on a ServiceDirectory owned through Impl, whose record
 * lifetimes an environment variable may shorten. publish() asks publishRefusal() first and
 * registers a service only when it has no objection, under fullNameOf() with the machine and
 * stream TXT pairs; withdraw() unregisters by the handle publish() returned. sources() and
 * resolve() each scan services(), and generation() and waitForChange() pass straight through, so
 * callers can poll or block for changes.
 */
#include "ndi/NetworkDirectory.h"

#include "model/SourceNaming.h"
#include "ndi/discovery/ServiceDirectory.h"
#include "ndi/discovery/ServiceRecordBuilder.h"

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
        // end != text rejects text without digits, and *end == '\0' rejects trailing characters:
        // "10" sets both lifetimes to 10 s, while "10s", "0" or "5000" leave the defaults.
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

/// What a sender's TXT record says besides its name: the machine and the stream.
TxtPairs senderTxt(const std::string& machineName, const std::string& streamName)
{
    // publish() and publishRefusal() build the same pairs, so the refusal check sees exactly the
    // records that would be registered.
    return {{"txtvers", "1"}, {"machine", machineName}, {"stream", streamName}};
}

} // namespace

struct NetworkDirectory::Impl
{
    ServiceDirectory services{directoryOptions()};
};

NetworkDirectory::NetworkDirectory() : impl(std::make_unique<Impl>()) {}

NetworkDirectory::~NetworkDirectory() = default;

NetworkDirectory::Registration NetworkDirectory::publish(const std::string& machineName,
                                                         const std::string& streamName,
                                                         uint16_t port)
{
    // 0 is the Registration that means nothing was published.
    if (publishRefusal(machineName, streamName))
        return 0;
    return impl->services.registerService(fullNameOf(machineName, streamName), port,
                                          senderTxt(machineName, streamName));
}

std::optional<std::string> NetworkDirectory::publishRefusal(const std::string& machineName,
                                                            const std::string& streamName)
{
    const auto fullName = fullNameOf(machineName, streamName);
    // The empty stream name is caught here, before ServiceRecordBuilder judges the full name and
    // TXT.
    if (streamName.empty())
        return "the full name \"" + fullName + "\" cannot be published: its stream name is empty";
    if (auto why = ServiceRecordBuilder::refusal(fullName, senderTxt(machineName, streamName)))
        return "the full name \"" + fullName + "\" cannot be published: " + *why;
    return std::nullopt;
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
        // The first instance of that name with an address and a nonzero port wins; instances seen
        // but not yet resolved are skipped, so a known name can still yield nullopt.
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
