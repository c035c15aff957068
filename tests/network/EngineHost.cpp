// The routing engine alone in a process, for tests across processes: it starts the
// controller (its default mapping file decides the routing), starts sending at once, and
// runs until SIGTERM or SIGINT, then prints the health of its sources, saves and stops as
// the application does.
//
// --latency auto|MS (or LUMBREL_LATENCY) sets the receive reserve of its network sources
// (ReceiveReserve.h); automatic by default, as in the application.

#include "ndi/ReceiveReserve.h"
#include "ndi/RuntimeStats.h"
#include "routing/AudioController.h"

#include <QCoreApplication>
#include <juce_events/juce_events.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace lumbrel
{
namespace
{

std::atomic<bool> stopRequested{false};

extern "C" void onStop(int)
{
    stopRequested.store(true);
}

class PrintingListener final : public AudioController::Listener
{
public:
    void sendersChanged(const SenderMappingsSnapshot&) override {}
    void senderTableApplied(const SenderMappingsSnapshot&) override {}
    void defaultFileWriteFailed(const std::string& reason) override
    {
        std::printf("default file not written: %s\n", reason.c_str());
        std::fflush(stdout);
    }
    void sourceAdded(const std::string& name, int32_t count) override
    {
        std::printf("source added: %s %d\n", name.c_str(), count);
        std::fflush(stdout);
    }
    void sourceRemoved(const std::string& name) override
    {
        std::printf("source removed: %s\n", name.c_str());
        std::fflush(stdout);
    }
    void sourceChannelCountChanged(const std::string& name, int32_t count) override
    {
        std::printf("source channels: %s %d\n", name.c_str(), count);
        std::fflush(stdout);
    }
};

} // namespace
} // namespace lumbrel

int main(int argc, char** argv)
{
    using namespace lumbrel;
    std::signal(SIGTERM, onStop);
    std::signal(SIGINT, onStop);
    std::string latency =
        std::getenv("LUMBREL_LATENCY") != nullptr ? std::getenv("LUMBREL_LATENCY") : "auto";
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--latency")
            latency = argv[i + 1];
    const auto reserve = reserveSettingFromText(latency);
    if (!reserve)
    {
        std::fprintf(stderr, "lumbrel_engine_host: --latency must be auto or 1 to 1000 ms\n");
        return 2;
    }
    setNetworkReserve(*reserve);
    QCoreApplication application(argc, argv);
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    PrintingListener listener;
    {
        AudioController controller(listener);
        auto* device = controller.getCurrentAudioDevice();
        controller.startSending();
        std::printf("engine ready: %s %d %d\n",
                    device != nullptr ? device->getTypeName().toRawUTF8() : "none",
                    controller.sampleRate(), controller.bufferSize());
        std::fflush(stdout);
        while (!stopRequested.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (const auto& source : controller.takeLevels().sources)
            if (source.active)
                std::printf("source health: %s reserve %.3f ms %s, underruns %llu, dropouts %llu\n",
                            source.name.c_str(), source.health.reserveMilliseconds,
                            source.health.reserveMode == ReserveMode::automatic ? "auto" : "fixed",
                            static_cast<unsigned long long>(source.health.underruns),
                            static_cast<unsigned long long>(source.health.dropouts));
        std::fflush(stdout);
    }
    std::printf("engine stopped\n");
    return 0;
}
