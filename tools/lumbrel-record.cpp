// lumbrel-record: lists the sources on the network, or records one of them to a WAV file
// through a frame synchroniser, as Lumbrel receives it.

#include "ndi/NdiLib.h"
#include "ndi/ReceiveReserve.h"
#include "ndi/RuntimeStats.h"
#include "tools/ToolSupport.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumbrel
{
namespace
{

// Printed to stdout for --help and to stderr after any argument error.
const char* const usage =
    R"(Usage: lumbrel-record --list [--seconds S]
       lumbrel-record --source "FULL NAME" --seconds S --out FILE.wav [--rate HZ]
                      [--latency auto|MS]

--list prints the full names of the sources seen within S seconds (default 2), one a line.
--source records the source through a frame synchroniser clocked at HZ (default 48000)
for S seconds, writes a 32-bit float WAV file and prints one JSON line: frames, channels,
rate, dropouts (samples the synchroniser had to fill with silence once audio had
arrived), overflows (samples dropped because too much had arrived), each channel's peak
and RMS, startNanoseconds (the system's monotonic clock when block 0 of 512 samples was
captured), firstBlock (the first block that held audio: the file starts there),
connection: how often it connected to the source over the network, and how often the
source refused it at once, dropped it, or the connection was lost otherwise, each with the
last reason ("too many receivers: the sender serves 64 receivers at most", "not reading:
took no audio for 4 s", ...; null when it never happened), underruns (how often the audio
ran out), breaks (underruns and drops), reserveMode and reserveMilliseconds (the reserve
the synchroniser held at the end).
--latency sets that reserve: auto (the default) keeps the smallest that covers how late the
audio arrives; a number holds that many milliseconds (1 to 1000).
)";

// An empty reason becomes JSON null, meaning that event never happened.
std::string jsonTextOrNull(const std::string& text)
{
    return text.empty() ? std::string("null") : lumbrel::jsonQuoted(text);
}

/// What became of the recorder's connections, as a JSON object.
std::string connectionJson(const ReceiverConnectionStats& stats)
{
    return "{\"connections\":" + std::to_string(stats.connections) +
           ",\"refused\":" + std::to_string(stats.refused) +
           ",\"refusedReason\":" + jsonTextOrNull(stats.refusedReason) +
           ",\"dropped\":" + std::to_string(stats.dropped) +
           ",\"droppedReason\":" + jsonTextOrNull(stats.droppedReason) +
           ",\"lost\":" + std::to_string(stats.lost) +
           ",\"lostReason\":" + jsonTextOrNull(stats.lostReason) + "}";
}

// Polls the finder for up to 100 ms at a time and prints each name only the first time it is seen.
// Output is flushed after every poll, so a reader of the pipe gets names as they appear. Ends at
// the deadline or on a stop request, and always returns 0.
int listSources(double seconds)
{
    NDIlib_find_create_t settings;
    auto* finder = NDIlib_find_create_v3(&settings);
    std::set<std::string> seen;
    // Converts the fractional seconds into the steady clock's own duration type.
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(seconds));
    while (!lumbrel::stopRequested.load() && std::chrono::steady_clock::now() < end)
    {
        NDIlib_find_wait_for_sources(finder, 100);
        uint32_t count = 0;
        const auto* sources = NDIlib_find_get_current_sources_v2(finder, &count);
        for (uint32_t i = 0; i < count; ++i)
            if (sources[i].p_ndi_name != nullptr && seen.insert(sources[i].p_ndi_name).second)
                std::printf("%s\n", sources[i].p_ndi_name);
        std::fflush(stdout);
    }
    NDIlib_find_destroy(finder);
    return 0;
}

// Writes the low byte first, so the file is little-endian whatever the host's byte order.
void putU16(std::FILE* file, uint32_t value)
{
    const unsigned char bytes[2] = {static_cast<unsigned char>(value),
                                    static_cast<unsigned char>(value >> 8)};
    std::fwrite(bytes, 1, 2, file);
}

void putU32(std::FILE* file, uint32_t value)
{
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
        static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    std::fwrite(bytes, 1, 4, file);
}

/// A 32-bit float WAV file (format 3), little-endian, samples interleaved.
bool writeWav(const std::string& path, int channels, int rate,
              const std::vector<float>& interleaved)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    const auto dataBytes = static_cast<uint32_t>(interleaved.size() * 4);
    std::fwrite("RIFF", 1, 4, file);
    // RIFF size = 36 + data: 4 for "WAVE", 24 for the fmt chunk and 8 for the data chunk header.
    putU32(file, 36 + dataBytes);
    std::fwrite("WAVEfmt ", 1, 8, file);
    putU32(file, 16);
    putU16(file, 3);
    putU16(file, static_cast<uint32_t>(channels));
    putU32(file, static_cast<uint32_t>(rate));
    // Byte rate and block alignment for 4-byte samples; 2 channels at 48000 Hz give 384000 and 8.
    putU32(file, static_cast<uint32_t>(rate * channels * 4));
    putU16(file, static_cast<uint32_t>(channels * 4));
    putU16(file, 32);
    std::fwrite("data", 1, 4, file);
    putU32(file, dataBytes);
    for (const float sample : interleaved)
    {
        uint32_t bits = 0;
        static_assert(sizeof(bits) == sizeof(sample));
        // Copies the float's bit pattern so putU32 writes it little-endian.
        std::memcpy(&bits, &sample, 4);
        putU32(file, bits);
    }
    return std::fclose(file) == 0;
}

int record(const std::string& source, double seconds, const std::string& out, int rate)
{
    constexpr int block = 512;
    NDIlib_recv_create_t settings;
    settings.source_to_connect_to.p_ndi_name = source.c_str();
    auto* receiver = NDIlib_recv_create_v2(&settings);
    auto* frameSync = NDIlib_framesync_create(receiver);

    // For example, 10 s at 48000 Hz is 480000 / 512 = 937.5, rounded up to 938 blocks.
    const auto totalBlocks = static_cast<uint64_t>(std::ceil(seconds * rate / block));
    std::vector<float> interleaved;
    int channels = 0;
    int64_t firstBlock = -1; // the first block that held audio
    lumbrel::BlockClock clock(rate, block);
    // Each capture waits for its block's due time, and the loop ends early when a stop request
    // interrupts the wait.
    for (uint64_t b = 0; b < totalBlocks && clock.waitForBlock(b); ++b)
    {
        NDIlib_audio_frame_v2_t frame;
        NDIlib_framesync_capture_audio(frameSync, &frame, rate, 0, block);
        // Only full 512-sample blocks with audio are kept. The first one fixes the channel count
        // and firstBlock, and later blocks with a different count are skipped.
        if (frame.no_channels > 0 && frame.no_samples == block)
        {
            if (channels == 0)
            {
                channels = frame.no_channels;
                firstBlock = static_cast<int64_t>(b);
            }
            if (frame.no_channels == channels)
            {
                const auto start = interleaved.size();
                interleaved.resize(start + static_cast<size_t>(block * channels));
                // Turns planar data, channel c's sample i at c x block + i, into interleaved order
                // at i x channels + c.
                for (int i = 0; i < block; ++i)
                    for (int c = 0; c < channels; ++c)
                        interleaved[start + static_cast<size_t>(i * channels + c)] =
                            frame.p_data[c * block + i];
            }
        }
        // Freed on every pass, whether or not the frame was kept.
        NDIlib_framesync_free_audio(frameSync, &frame);
    }
    // Both sets of stats are read while the frame synchroniser and receiver still exist; the
    // synchroniser is destroyed before the receiver it was created from.
    const auto stats = lumbrel::frameSyncStats(frameSync);
    const auto connection = lumbrel::receiverConnectionStats(receiver);
    NDIlib_framesync_destroy(frameSync);
    NDIlib_recv_destroy(receiver);

    // With no audio, channels is 0, and the file gets a one-channel header and no samples.
    if (!writeWav(out, std::max(channels, 1), rate, interleaved))
    {
        std::fprintf(stderr, "lumbrel-record: cannot write %s\n", out.c_str());
        return 1;
    }
    // Samples per channel, the same for every channel because only blocks with the fixed channel
    // count were appended.
    const size_t frames = channels > 0 ? interleaved.size() / static_cast<size_t>(channels) : 0;
    std::printf("{\"frames\":%zu,\"channels\":%d,\"rate\":%d,\"dropouts\":%llu,"
                "\"overflows\":%llu,\"peak\":[",
                frames, channels, rate, static_cast<unsigned long long>(stats.underrunSamples),
                static_cast<unsigned long long>(stats.droppedSamples));
    for (int c = 0; c < channels; ++c)
    {
        float peak = 0.0f;
        for (size_t i = 0; i < frames; ++i)
            peak = std::max(
                peak,
                std::fabs(interleaved[i * static_cast<size_t>(channels) + static_cast<size_t>(c)]));
        // %.9g prints enough digits to give back the exact float.
        std::printf("%s%.9g", c ? "," : "", static_cast<double>(peak));
    }
    std::printf("],\"rms\":[");
    for (int c = 0; c < channels; ++c)
    {
        double sum = 0.0;
        for (size_t i = 0; i < frames; ++i)
        {
            const double v =
                interleaved[i * static_cast<size_t>(channels) + static_cast<size_t>(c)];
            sum += v * v;
        }
        // RMS is sqrt(mean of squares) over the channel's samples; 0 when nothing was recorded.
        std::printf("%s%.9g", c ? "," : "",
                    frames ? std::sqrt(sum / static_cast<double>(frames)) : 0.0);
    }
    // "dropouts" above holds underrunSamples, while "breaks" here holds stats.dropouts.
    std::printf(
        "],\"startNanoseconds\":%lld,\"firstBlock\":%lld,\"connection\":%s,"
        "\"underruns\":%llu,\"breaks\":%llu,\"reserveMode\":\"%s\","
        "\"reserveMilliseconds\":%.3f}\n",
        static_cast<long long>(clock.firstBlockNanoseconds()), static_cast<long long>(firstBlock),
        connectionJson(connection).c_str(), static_cast<unsigned long long>(stats.underruns),
        static_cast<unsigned long long>(stats.dropouts),
        stats.reserveMode == ReserveMode::automatic ? "auto" : "fixed", stats.reserveMilliseconds);
    return 0;
}

} // namespace
} // namespace lumbrel

int main(int argc, char** argv)
{
    using namespace lumbrel;
    // "help" and "list" are bare flags; every other option takes a value.
    Options options(argc, argv, {"help", "list"});
    // --help is honoured before anything else, even alongside unknown arguments.
    if (options.has("help"))
    {
        std::fputs(usage, stdout);
        return 0;
    }
    // Installed before the NDI library starts, so Ctrl+C ends the listing or recording loop and
    // NDIlib_destroy still runs.
    installStopSignals();
    try
    {
        if (!options.unknown().empty())
            throw std::invalid_argument("unknown argument " + options.unknown().front());
        // --list takes precedence over any recording options that are also given.
        if (options.has("list"))
        {
            const double seconds = options.number("seconds", 0, 3600).value_or(2.0);
            NDIlib_initialize();
            const int result = listSources(seconds);
            NDIlib_destroy();
            return result;
        }
        const auto source = options.text("source");
        const auto out = options.text("out");
        const auto seconds = options.number("seconds", 0, 86400);
        // The rate is truncated to an int for recording, so 44100.5 becomes 44100.
        const auto rate = options.number("rate", 8000, 192000).value_or(48000.0);
        if (source.empty() || out.empty() || !seconds)
            throw std::invalid_argument("--source, --seconds and --out are required");
        // Checked before NDIlib_initialize, so a bad value exits with code 2 before the library
        // has started.
        const auto latency = reserveSettingFromText(options.text("latency", "auto"));
        if (!latency)
            throw std::invalid_argument("--latency must be auto or milliseconds from 1 to 1000");
        NDIlib_initialize();
        setNetworkReserve(*latency);
        const int result = record(source, *seconds, out, static_cast<int>(rate));
        NDIlib_destroy();
        return result;
    }
    catch (const std::exception& error)
    {
        // Every argument error exits with code 2 and prints the usage; a failed WAV write returns
        // 1 from record.
        std::fprintf(stderr, "lumbrel-record: %s\n\n%s", error.what(), usage);
        return 2;
    }
}
