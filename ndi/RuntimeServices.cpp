// The runtime's process-wide services, created together on first use and torn down in
// one order at exit: the transport (whose network thread asks the directory where sources
// are) stops before the directory goes.

#include "NetworkDirectory.h"
#include "transport/AudioTransport.h"

namespace lumbrel::ndi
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

} // namespace lumbrel::ndi
