// The mapping file under faults: a process killed while it saves, and files made to cost
// memory or time (huge, deeply nested, with masses of senders, not UTF-8).

#include "ndi/transport/AudioWire.h"
#include "persistence/MappingFile.h"
#include "routing/AudioController.h"
#include "tests/fixtures/saver/MappingFileVersions.h"
#include "tests/support/ControllerSteps.h"
#include "tests/support/ManualClockDevice.h"
#include "tests/support/QuietListener.h"

#include "ndi/discovery/DnsMessage.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <random>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

// Declares the process environment so the saver child can be spawned with the test's own
// environment.
extern char** environ;

namespace lumbrel
{

namespace
{

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
/// Instrumented code parses and spawns many times slower; the heavy cases run in the
/// plain build.
constexpr bool sanitized = true;
#else
// Shortens the kill loop and skips the memory, time and large-load tests, which only run in the
// build without instrumentation.
constexpr bool sanitized = false;
#endif

// Loads the text and then parses it, so error holds the message from whichever step stopped; a
// failed load never reaches the parser.
std::optional<SenderMappingsSnapshot> readFile(const std::string& path, std::string& error)
{
    const auto text = loadMappingFileText(path, error);
    if (!text)
        return std::nullopt;
    return readMappingFile(*text, error);
}

/// A running mapping_file_saver, with the read end of its output.
struct Saver
{
    // Stays -1 when the pipe or the spawn fails, and goes back to -1 once killNow has reaped the
    // child, so the destructor never signals a pid it no longer owns.
    pid_t pid = -1;
    FILE* output = nullptr;

    explicit Saver(const std::string& path)
    {
        int pipeEnds[2];
        if (pipe(pipeEnds) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The write end of the pipe becomes the saver's standard output, and the child's copy of
        // the read end is closed, so each line the saver prints reaches only this process.
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
        std::string program = LUMBREL_SAVER_EXECUTABLE;
        std::string argument = path;
        char* argv[] = {program.data(), argument.data(), nullptr};
        // A failed spawn leaves pid at -1, which the test's check on pid then reports.
        if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent closes its write end, so when the saver exits the pipe has no writer left and
        // fgets sees end of file instead of blocking forever.
        close(pipeEnds[1]);
        output = fdopen(pipeEnds[0], "r");
    }
    ~Saver()
    {
        // A saver still running at the end of a round is killed and reaped here, so no child
        // outlives its round.
        if (pid > 0)
        {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (output != nullptr)
            fclose(output);
    }
    Saver(const Saver&) = delete;
    Saver& operator=(const Saver&) = delete;

    /// Waits for the line of one more finished save; false when the saver has stopped.
    bool awaitSave()
    {
        char line[64];
        // Blocks until the saver prints a line or its end of the pipe closes; reaching end of file
        // or an error returns null, which the caller reports as a stopped saver.
        return fgets(line, sizeof line, output) != nullptr;
    }

    /// Kills it; true when it died of the kill and not of its own accord before.
    bool killNow()
    {
        kill(pid, SIGKILL);
        int status = 0;
        // Reaps the child and keeps its status, which tells a death by this signal apart from a
        // normal exit.
        waitpid(pid, &status, 0);
        pid = -1;
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }
};

} // namespace

TEST(MappingFileFaults, AKillDuringASaveLeavesTheOldOrTheNewFileNeverABrokenOne)
{
    QTemporaryDir dir;
    const auto path = dir.path().toStdString() + "/routing.lumbc";
    const SenderMappingsSnapshot versions[] = {savedVersion(0), savedVersion(1)};
    std::string error;
    // Version 0 is written before the first kill, so the file always exists when a round reads it
    // back.
    ASSERT_TRUE(saveFileAtomically(path, writeMappingFile(versions[0]), error)) << error;
    // Requires version 0 to serialize to more than a megabyte, so each save takes long enough for
    // a random kill to land inside one.
    ASSERT_GT(writeMappingFile(versions[0]).size(), 1000000u);

    // A kill after 0 to 2 finished saves (the next one is then under way), a little later
    // still at random.
    std::mt19937 random(20261212);
    std::uniform_int_distribution<int> finishedSaves(0, 2);
    std::uniform_int_distribution<int> delayMicroseconds(0, 30000);
    int seen[2] = {0, 0};
    // 150 rounds in the plain build and 20 under a sanitizer.
    const int rounds = sanitized ? 20 : 150;
    for (int round = 0; round < rounds; ++round)
    {
        Saver saver(path);
        ASSERT_GT(saver.pid, 0);
        // Zero to two awaited lines, each marking one finished save, before the delay and the
        // kill.
        for (int i = finishedSaves(random); i > 0; --i)
            ASSERT_TRUE(saver.awaitSave()) << "the saver stopped in round " << round;
        usleep(static_cast<useconds_t>(delayMicroseconds(random)));
        // Fails the round when the saver exited on its own before the kill arrived, since then no
        // save was cut short.
        ASSERT_TRUE(saver.killNow()) << "round " << round;

        const auto onDisk = readFile(path, error);
        ASSERT_TRUE(onDisk.has_value()) << "round " << round << ": " << error;
        // A file matching version 0 counts as old; any other content must equal version 1 exactly,
        // so a partial or mixed file fails the assertion below.
        const bool old = *onDisk == versions[0];
        ASSERT_TRUE(old || *onDisk == versions[1]) << "round " << round;
        ++seen[old ? 0 : 1];
    }
    // Counts every file in the folder, hidden ones included, minus the mapping file itself; what
    // remains is what the killed saves left behind.
    const auto leftOver = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size() - 1;
    std::printf("after %d kills: %d times version 0, %d times version 1; %lld unfinished "
                "temporary files left in the folder\n",
                rounds, seen[0], seen[1], static_cast<long long>(leftOver));
}

namespace
{

/// A file that someone made to hurt, and whether a reader takes it.
struct HostileFile
{
    // The label printed with any failure for this file.
    const char* what;
    // Builds the content only when a test asks for it, so the multi-megabyte texts are not kept in
    // memory between cases.
    std::function<std::string()> text;
    // True only for the file that a reader must load; every other file must be rejected with an
    // error message.
    bool accepted;
};

std::string repeated(const std::string& piece, size_t times)
{
    std::string text;
    // Reserves the full length once; 4,000,000 single brackets would otherwise grow the string
    // many times.
    text.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i)
        text += piece;
    return text;
}

/// The largest routing within the bounds, with source names long enough for a file of
/// about ten megabytes.
SenderMappingsSnapshot largestRouting()
{
    SenderMappingsSnapshot senders;
    // maxSenders senders of maxChannelsPerSender channels each; every source name carries 100
    // padding characters to raise the file size.
    for (size_t s = 0; s < maxSenders; ++s)
    {
        SenderChannelMappings channels;
        for (size_t c = 0; c < maxChannelsPerSender; ++c)
            channels.push_back({static_cast<int32_t>(c), "HOST (" + std::to_string(s) + "/" +
                                                             std::to_string(c) + ") " +
                                                             std::string(100, 'x')});
        senders.emplace_back("Sender " + std::to_string(s), std::move(channels));
    }
    return senders;
}

const std::vector<HostileFile>& hostileFiles()
{
    // Built once on first call and shared by both tests that walk the list.
    static const std::vector<HostileFile> files = {
        {"10 MB, every bound reached", [] { return writeMappingFile(largestRouting()); }, true},
        {"17 MB of a valid routing padded with white space",
         [] { return "[]" + std::string(17 * 1024 * 1024, ' '); }, false},
        {"nested 10,000 deep", [] { return repeated("[", 10000) + repeated("]", 10000); }, false},
        {"nested 10,000 deep inside a member that is ignored",
         []
         {
             // The 5,000 levels of {"y": [ sit in the ignored member "x", each level opening two
             // brackets, so a reader must bound depth even where it skips values.
             return R"([{"senderName": "A", "senderChannelMappings": [], "x": )" +
                    repeated(R"({"y": [)", 5000) + "1" + repeated("]}", 5000) + "}]";
         },
         false},
        {"4,000,000 opening brackets", [] { return repeated("[", 4000000); }, false},
        {"100,000 senders",
         []
         {
             std::string text = "[";
             // Every sender after the first is preceded by a comma, giving one valid array of
             // 100,000 senders.
             for (int s = 0; s < 100000; ++s)
                 text += (s == 0 ? "" : ",") + std::string(R"({"senderName":"S)") +
                         std::to_string(s) + R"(","senderChannelMappings":[]})";
             return text + "]";
         },
         false},
        {"a sender with 100,000 channels",
         []
         {
             // 99,999 entries with a trailing comma plus one final entry without it make 100,000
             // channels in valid JSON.
             return R"([{"senderName":"Wide","senderChannelMappings":[)" +
                    repeated(R"j({"sourceChannel":1,"sourceName":"HOST (A)"},)j", 99999) +
                    R"j({"sourceChannel":1,"sourceName":"HOST (A)"}]}])j";
         },
         false},
        {"a sender name in Latin-1",
         [] { return std::string("[{\"senderName\":\"B\xfchne\",\"senderChannelMappings\":[]}]"); },
         false},
        {"a source name cut inside a character",
         []
         {
             return std::string("[{\"senderName\":\"A\",\"senderChannelMappings\":"
                                "[{\"sourceChannel\":1,\"sourceName\":\"\xc3\"}]}]");
         },
         false},
        {"an overlong encoding of '/'",
         [] { return std::string("[{\"senderName\":\"\xc0\xaf\",\"senderChannelMappings\":[]}]"); },
         false},
        {"a number beyond a double in an ignored member",
         [] { return std::string(R"([{"senderName":"A","senderChannelMappings":[],"x":1e999}])"); },
         false},
        {"an escaped lone surrogate",
         [] { return std::string(R"([{"senderName":"\ud800","senderChannelMappings":[]}])"); },
         false},
    };
    return files;
}

long dataSegmentKilobytes()
{
    // Reads the VmData line of the process status file, which gives the data segment size in
    // kilobytes; -1 when no such line is found.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmData:", 0) == 0)
            return std::stol(line.substr(7));
    return -1;
}

} // namespace

TEST(MappingFileFaults, HostileFilesAreReadOrRejectedWithinBoundedMemoryAndTime)
{
    if (sanitized)
        GTEST_SKIP() << "a sanitizer's own memory use does not fit a data limit";
    // Reading any file costs at most this much memory beyond the process's own, and this
    // much processor time: a child reads under these limits.
    constexpr rlim_t memoryBudget = 128L * 1024 * 1024;
    constexpr rlim_t cpuSeconds = 20;
    QTemporaryDir dir;
    for (const auto& file : hostileFiles())
    {
        const auto path = dir.path().toStdString() + "/hostile.lumbc";
        {
            // The stream is closed at the end of this scope, so the whole file is on disk before
            // the child opens it.
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << file.text();
        }
        // Each file is read in a forked child, so a file that runs out of memory or time ends that
        // child and not the test process.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            const auto data = static_cast<rlim_t>(dataSegmentKilobytes()) * 1024;
            const rlimit memory{data + memoryBudget, data + memoryBudget};
            const rlimit cpu{cpuSeconds, cpuSeconds};
            // Exit code 4 tells the parent the limits could not be set, so an unlimited read is
            // never taken for a passing one.
            if (setrlimit(RLIMIT_DATA, &memory) != 0 || setrlimit(RLIMIT_CPU, &cpu) != 0)
                _exit(4);
            try
            {
                std::string error;
                const bool accepted = readFile(path, error).has_value();
                // Exits 0 only when the outcome matches the expected one and a rejection comes
                // with a message; _exit ends the child at once, without atexit handlers or stdio
                // buffers copied from the parent.
                _exit(accepted == file.accepted && (accepted || !error.empty()) ? 0 : 1);
            }
            catch (const std::bad_alloc&)
            {
                // An allocation refused under the data limit exits with 3 instead of ending the
                // child with an uncaught exception.
                _exit(3);
            }
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // A read that goes past the CPU limit gets SIGXCPU, which ends the child by signal, so it
        // fails here as not exited.
        EXPECT_TRUE(WIFEXITED(status))
            << file.what << ": ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0)
            << " (SIGXCPU is the time limit)";
        if (WIFEXITED(status))
        {
            EXPECT_EQ(WEXITSTATUS(status), 0)
                << file.what << ": 1 = wrong outcome, 3 = out of memory, 4 = no limits";
        }
    }
}

namespace
{

/// A controller on a manual clock, started without a mapping file (three default senders).
class HostileFileLoad : public ::testing::Test
{
protected:
    HostileFileLoad()
    {
        // Removes any saved configuration first, so the controller starts from its defaults
        // instead of a file left by an earlier test.
        QFile::remove(QString::fromStdString(AudioController::defaultConfigPath()));
        controller = std::make_unique<AudioController>(
            listener, std::make_unique<ManualClockDeviceType>(48000.0, 512, device));
    }
    ~HostileFileLoad() override
    {
        controller.reset();
        // The file is removed again after the controller is gone, so the next test also starts
        // without one.
        QFile::remove(QString::fromStdString(AudioController::defaultConfigPath()));
    }

    // A map keyed by sender name compares two snapshots by name and content, whatever order the
    // snapshot lists them in.
    std::map<std::string, SenderChannelMappings> senders()
    {
        std::map<std::string, SenderChannelMappings> table;
        for (auto& [name, mappings] : controller->senderTableSnapshot())
            table[name] = mappings;
        return table;
    }

    QuietListener listener;
    ManualClockDevice* device = nullptr;
    std::unique_ptr<AudioController> controller;
};

} // namespace

TEST_F(HostileFileLoad, ARejectedFileLeavesTheRoutingAsItWasAndTheLargestValidOneLoads)
{
    if (sanitized)
        GTEST_SKIP() << "megabytes of JSON take minutes under a sanitizer";
    // Routes channel 1 of HOST (A) to channel 0 of LUMB Sender 2, so the routing differs from the
    // defaults and a rejected load that fell back to them would show.
    controller->addConnection("HOST (A)", 1, "LUMB Sender 2", 0);
    ASSERT_TRUE(drainEvents(*controller, *device));
    const auto before = senders();
    ASSERT_EQ(before.at("LUMB Sender 2")[0].sourceChannel, 1);

    QTemporaryDir dir;
    const auto path = dir.path().toStdString() + "/hostile.lumbc";
    for (const auto& file : hostileFiles())
    {
        if (file.accepted)
            continue;
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << file.text();
        }
        // A returned error marks a rejected file; the routing must then equal the one captured
        // before.
        const auto error = controller->loadChannelMappings(path);
        EXPECT_TRUE(error.has_value()) << file.what;
        // Three ticks and a drain let any change queued by the load take effect before the
        // comparison.
        for (int i = 0; i < 3; ++i)
            device->tick();
        ASSERT_TRUE(drainEvents(*controller, *device));
        EXPECT_EQ(senders(), before) << file.what;
    }

    // A file at every bound is taken whole.
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << writeMappingFile(largestRouting());
    }
    // No error: the file at every bound loads.
    ASSERT_FALSE(controller->loadChannelMappings(path).has_value());
    ASSERT_TRUE(drainEvents(*controller, *device));
    const auto after = senders();
    ASSERT_EQ(after.size(), maxSenders);
    EXPECT_EQ(after.at("Sender " + std::to_string(maxSenders - 1)).size(), maxChannelsPerSender);
    // The sender added earlier is gone, so a load replaces the whole routing rather than adding to
    // it.
    EXPECT_EQ(after.count("LUMB Sender 2"), 0u);
}

TEST(FuzzSeeds, EachParserReadsItsValidSeedsAndRejectsItsBrokenOnes)
{
    // The fuzzers' seeds double as parser cases: valid-* inputs are read, broken-* rejected,
    // so that fuzzing starts from both sides of each format.
    using Bytes = std::vector<uint8_t>;
    // Walks the bytes as a sequence of messages: each header must parse complete, audio and
    // refusal payloads must read, and other message types are skipped by their payload length;
    // empty input counts as read.
    const auto wireStream = [](const Bytes& bytes)
    {
        std::vector<float> planar;
        for (size_t offset = 0; offset < bytes.size();)
        {
            AudioWire::Header header;
            if (AudioWire::parseHeader(bytes.data() + offset, bytes.size() - offset, header) !=
                AudioWire::ParseResult::complete)
                return false;
            const auto* payload = bytes.data() + offset + AudioWire::headerSize;
            AudioWire::AudioMessage message;
            if (header.type == AudioWire::MessageType::audio &&
                !AudioWire::readAudio(payload, header.payloadLength, message, planar))
                return false;
            AudioWire::Refusal refusal;
            if (header.type == AudioWire::MessageType::refusal &&
                !AudioWire::readRefusal(payload, header.payloadLength, refusal))
                return false;
            // Moves past the header and payload to the start of the next message.
            offset += AudioWire::headerSize + header.payloadLength;
        }
        return true;
    };
    const auto dnsMessage = [](const Bytes& bytes)
    { return lumbrel::DnsMessage::parse(bytes.data(), bytes.size()).has_value(); };
    const auto mappingFile = [](const Bytes& bytes)
    {
        std::string error;
        return readMappingFile(std::string(bytes.begin(), bytes.end()), error).has_value();
    };
    const std::pair<const char*, std::function<bool(const Bytes&)>> parsers[] = {
        {"FuzzAudioWire", wireStream},
        {"FuzzDnsMessage", dnsMessage},
        {"FuzzMappingFile", mappingFile},
    };
    for (const auto& [target, parses] : parsers)
    {
        // Each target has its own folder of seeds under the corpus root.
        const QDir corpus(QStringLiteral(LUMBREL_FUZZ_CORPUS "/") + QString::fromLatin1(target));
        const auto names = corpus.entryList(QDir::Files);
        // At least eight seeds per target, so an emptied folder cannot pass unnoticed.
        EXPECT_GE(names.size(), 8) << target;
        for (const auto& name : names)
        {
            QFile file(corpus.filePath(name));
            ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
            const auto content = file.readAll();
            // A seed must parse exactly when its name starts with valid-; any other name is
            // expected to be rejected.
            EXPECT_EQ(parses(Bytes(content.begin(), content.end())),
                      name.startsWith(QStringLiteral("valid-")))
                << target << "/" << name.toStdString();
        }
    }
}

} // namespace lumbrel
