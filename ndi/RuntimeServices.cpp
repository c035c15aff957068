// The runtime's process-wide services, created together on first use and torn down in
// one order at exit: the transport (whose network thread asks the directory where sources
// are) stops before the directory goes.

#include "ndi/NetworkDirectory.h"
#include "ndi/transport/AudioTransport.h"

namespace lumbrel
{

struct RuntimeServices
{
    NetworkDirectory directory;
    AudioTransport transport; // destroyed first

    static RuntimeServices& instance()
    {
        static RuntimeServices services;
        return services;
    }
};

NetworkDirectory& NetworkDirectory::instance()
{
    return RuntimeServices::instance().directory;
}

AudioTransport& AudioTransport::instance()
{
    return RuntimeServices::instance().transport;
}

} // namespace lumbrel
