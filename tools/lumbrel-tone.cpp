// lumbrel-tone: publishes a test source on the network.

#include "ndi/LocalDirectory.h"
#include "ndi/NdiLib.h"
#include "ndi/RuntimeStats.h"
#include "tools/ToolSupport.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace lumbrel
{
namespace
{

// Publishes a generated multichannel audio source under a checked name and paces its frames in
// real time. main parses and range-checks the options (exit 2 with the usage text on any error),
// refuses names the directory cannot publish (exit 1), creates the sender and prints one JSON
// start line. It then fills and sends one block per tick of a BlockClock until the block count is
// reached or the clock's wait returns false. With --report-connections, a ConnectionReporter polls
// the sender's counts on its own thread. It must be torn down before the sender is destroyed.
const char* const usage =
    R"(Usage: lumbrel-tone --name NAME --channels N [--rate HZ] [--block SAMPLES]
                    [--signal sine|count] [--only-channel C] [--clock-ppm P]
                    [--seconds S] [--report-connections]

Publishes a source whose stream name is NAME, until SIGINT or SIGTERM, or for S seconds,
under the full name MACHINE (NAME), whole. A NAME that cannot be published so (not UTF-8,
or a full name longer than the network carries) is refused with the reason, exit status 1.
Prints one JSON line at the start: name, rate, block, port (the TCP port receivers connect
to) and startNanoseconds, the system's monotonic clock when sample 0 left.

  --channels N     1 to 64 channels
  --rate HZ        sample rate, 8000 to 192000 (default 48000)
  --block SAMPLES  samples per frame, 16 to 8192 (default 480)
  --signal sine    channel c (from 0) carries a sine of 1000 + 250 c Hz at amplitude 0.5
                   (the default)
  --signal count   sample n (from 0 since the start) of channel c is the float
                   c * 1048576 + (n mod 1048576): exact, so that any lost, repeated,
                   reordered or altered sample and any wrong channel shows
  --only-channel C only channel C (from 0) carries the signal; the others are silent
  --clock-ppm P    the source's clock runs P ppm fast (negative: slow): blocks leave at
                   rate x (1 + P / 1000000) per second while frames still say --rate
  --seconds S      stop after S seconds
  --report-connections
                   prints one JSON line {"connections": {...}} whenever the sender's
                   receivers, connections waiting for a Hello, refusals or drops change,
                   and one at the end: receivers, pending, refusedTooManyReceivers,
                   refusedTooManyPending, droppedNoHello, droppedNotReading,
                   framesNotHandedOver, framesLostByReceivers, queuedBytes, handoffBytes
)";

/// The sender's connection counts as one JSON line.
void printConnections(const SenderConnectionStats& stats)
{
    // Receivers and pending are printed with %d and byte sizes with %zu; each 64-bit counter is
    // cast to unsigned long long so that it matches %llu on every platform.
    std::printf("{\"connections\":{\"receivers\":%d,\"pending\":%d,"
                "\"refusedTooManyReceivers\":%llu,\"refusedTooManyPending\":%llu,"
                "\"droppedNoHello\":%llu,\"droppedNotReading\":%llu,"
                "\"framesNotHandedOver\":%llu,\"framesLostByReceivers\":%llu,"
                "\"queuedBytes\":%zu,\"handoffBytes\":%zu}}\n",
                stats.receivers, stats.pendingConnections,
                static_cast<unsigned long long>(stats.refusedTooManyReceivers),
                static_cast<unsigned long long>(stats.refusedTooManyPending),
                static_cast<unsigned long long>(stats.droppedNoHello),
                static_cast<unsigned long long>(stats.droppedNotReading),
                static_cast<unsigned long long>(stats.framesNotHandedOver),
                static_cast<unsigned long long>(stats.framesLostByReceivers), stats.queuedBytes,
                stats.handoffBytes);
    // Flushing here makes each line reach a script reading a pipe at once instead of waiting in
    // the stdout buffer.
    std::fflush(stdout);
}

/// Prints the sender's connection counts whenever they change, from a thread of its own
/// (printing may block; the sending loop must not), and once more when it stops.
class ConnectionReporter
{
public:
    // The thread is the last field declared, so it starts only after watched and stopping are
    // initialised; moving it above them would let run() read them uninitialised.
    explicit ConnectionReporter(NDIlib_send_instance_t sender)
        : watched(sender), thread([this] { run(); })
    {
    }
    ~ConnectionReporter()
    {
        // The join waits at most about one 100 ms sleep, and the final line is printed only after
        // the thread has ended, so the two never interleave.
        stopping.store(true);
        thread.join();
        printConnections(senderConnectionStats(watched));
    }
    // Copying is deleted because the thread holds this; a copy would refer to the wrong object.
    ConnectionReporter(const ConnectionReporter&) = delete;
    ConnectionReporter& operator=(const ConnectionReporter&) = delete;

private:
    void run()
    {
        SenderConnectionStats last;
        bool first = true;
        while (!stopping.load())
        {
            const auto now = senderConnectionStats(watched);
            // Only these six counts trigger a line; changes in the frame-loss and byte counts
            // alone print nothing until one of these changes or the reporter stops.
            if (first || now.receivers != last.receivers ||
                now.pendingConnections != last.pendingConnections ||
                now.refusedTooManyReceivers != last.refusedTooManyReceivers ||
                now.refusedTooManyPending != last.refusedTooManyPending ||
                now.droppedNoHello != last.droppedNoHello ||
                now.droppedNotReading != last.droppedNotReading)
                printConnections(now);
            last = now;
            first = false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    NDIlib_send_instance_t watched;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

} // namespace
} // namespace lumbrel

int main(int argc, char** argv)
{
    using namespace lumbrel;
    Options options(argc, argv, {"help", "report-connections"});
    if (options.has("help"))
    {
        std::fputs(usage, stdout);
        return 0;
    }
    std::string name;
    int channels = 0;
    double rate = 48000.0;
    int block = 480;
    std::string signal;
    double seconds = -1.0;
    int onlyChannel = -1;
    double clockPpm = 0.0;
    try
    {
        if (!options.unknown().empty())
            throw std::invalid_argument("unknown argument " + options.unknown().front());
        name = options.text("name");
        if (name.empty())
            throw std::invalid_argument("--name is required");
        const auto channelOption = options.number("channels", 1, 64);
        // The range is checked by number(); the floor test rejects fractions such as 2.5, which
        // would otherwise be truncated to 2.
        if (!channelOption || *channelOption != std::floor(*channelOption))
            throw std::invalid_argument("--channels must be a whole number from 1 to 64");
        channels = static_cast<int>(*channelOption);
        rate = options.number("rate", 8000, 192000).value_or(48000.0);
        const auto blockOption = options.number("block", 16, 8192).value_or(480);
        block = static_cast<int>(blockOption);
        // Comparing the value against its int cast catches fractional blocks: 480.5 becomes 480,
        // differs, and is refused.
        if (blockOption != block || rate != std::floor(rate))
            throw std::invalid_argument("--rate and --block take whole numbers");
        signal = options.text("signal", "sine");
        if (signal != "sine" && signal != "count")
            throw std::invalid_argument("--signal is sine or count");
        // -1 stands for no time limit and is tested as seconds < 0 below.
        seconds = options.number("seconds", 0, 1e9).value_or(-1.0);
        // The allowed range depends on channels, so channels must be parsed first; with 4 channels
        // only 0 to 3 is accepted.
        const auto only = options.number("only-channel", 0, channels - 1);
        if (only && *only != std::floor(*only))
            throw std::invalid_argument("--only-channel takes a whole number");
        onlyChannel = only ? static_cast<int>(*only) : -1;
        clockPpm = options.number("clock-ppm", -100000, 100000).value_or(0.0);
    }
    catch (const std::exception& error)
    {
        // Exit status 2 marks bad arguments, distinct from 1 for a name that cannot be published.
        std::fprintf(stderr, "lumbrel-tone: %s\n\n%s", error.what(), usage);
        return 2;
    }

    // Published under its exact full name or not at all: never under another name.
    if (const auto refusal = LocalDirectory::publishRefusal(name))
    {
        std::fprintf(stderr, "lumbrel-tone: cannot publish \"%s\": %s\n", name.c_str(),
                     refusal->c_str());
        return 1;
    }
    installStopSignals();
    NDIlib_initialize();
    NDIlib_send_create_t settings;
    settings.p_ndi_name = name.c_str();
    auto* sender = NDIlib_send_create(&settings);
    if (sender == nullptr)
    {
        std::fprintf(stderr, "lumbrel-tone: cannot publish \"%s\"\n", name.c_str());
        NDIlib_destroy();
        return 1;
    }

    // The layout is planar: channel c occupies floats c*block to c*block+block-1. With 2 channels
    // and 480 samples, channel 1 starts at float 480 and the stride is 1920 bytes.
    std::vector<float> samples(static_cast<size_t>(channels * block));
    NDIlib_audio_frame_v2_t frame;
    frame.sample_rate = static_cast<int>(rate);
    frame.no_channels = channels;
    frame.no_samples = block;
    // The frame points into samples for the whole run; the vector is never resized, so the pointer
    // stays valid.
    frame.p_data = samples.data();
    frame.channel_stride_in_bytes = block * static_cast<int>(sizeof(float));

    const double twoPi = 6.283185307179586;
    // One phase per channel carries the sine across block boundaries without a jump.
    std::vector<double> phases(static_cast<size_t>(channels), 0.0);
    // Rounding up can overrun S by less than a block: 1.001 s at 48000 Hz with 480-sample blocks
    // gives 100.1, so 101 blocks. S of 0 sends nothing.
    const auto totalBlocks =
        seconds < 0 ? UINT64_MAX : static_cast<uint64_t>(std::ceil(seconds * rate / block));
    // Only the pacing uses the skewed rate; frame.sample_rate stays nominal. At 48000 Hz and +100
    // ppm, blocks leave at 48004.8 samples per second.
    BlockClock clock(rate * (1.0 + clockPpm * 1e-6), block);
    // One line for scripts: sample n leaves about startNanoseconds + n / rate.
    std::printf("{\"name\":%s,\"rate\":%d,\"block\":%d,\"port\":%u,\"startNanoseconds\":%lld}\n",
                jsonQuoted(name).c_str(), static_cast<int>(rate), block,
                static_cast<unsigned>(senderConnectionStats(sender).port),
                static_cast<long long>(clock.firstBlockNanoseconds()));
    std::fflush(stdout);
    // The reporter starts after the start line is flushed, so that line always comes first on
    // stdout.
    std::unique_ptr<ConnectionReporter> reporter;
    if (options.has("report-connections"))
        reporter = std::make_unique<ConnectionReporter>(sender);
    uint64_t n = 0;
    // The loop also ends as soon as waitForBlock returns false, before the block is filled.
    for (uint64_t b = 0; b < totalBlocks && clock.waitForBlock(b); ++b)
    {
        for (int c = 0; c < channels; ++c)
        {
            float* out = samples.data() + static_cast<size_t>(c * block);
            // For channel 2 at 48000 Hz this is 2π·1500/48000, about 0.196 radians per sample.
            const double step = twoPi * (1000.0 + 250.0 * c) / rate;
            double& phase = phases[static_cast<size_t>(c)];
            for (int i = 0; i < block; ++i)
            {
                // n counts samples since the start across blocks and is advanced only after the
                // block is sent.
                const uint64_t index = n + static_cast<uint64_t>(i);
                if (onlyChannel >= 0 && c != onlyChannel)
                    out[i] = 0.0f;
                else if (signal == "count")
                    out[i] = static_cast<float>(c * 1048576 + static_cast<int>(index % 1048576));
                else
                {
                    out[i] = static_cast<float>(0.5 * std::sin(phase));
                    // Wrapping with fmod keeps the phase below 2π, so its precision does not decay
                    // over long runs.
                    phase = std::fmod(phase + step, twoPi);
                }
            }
        }
        NDIlib_send_send_audio_v2(sender, &frame);
        n += static_cast<uint64_t>(block);
    }

    // The reporter is reset first because its thread and its final line both query the sender;
    // destroying the sender earlier would leave them using a destroyed instance.
    reporter.reset();
    NDIlib_send_destroy(sender);
    NDIlib_destroy();
    return 0;
}
