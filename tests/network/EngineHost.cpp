// The routing engine alone in a process, for tests across processes: it starts the
// controller (its default mapping file decides the routing), starts sending at once, and
// runs until SIGTERM or SIGINT, then saves and stops as the application does.

#include "routing/AudioController.h"

#include <QCoreApplication>
#include <juce_events/juce_events.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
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
    }
    std::printf("engine stopped\n");
    return 0;
}
