// A publisher in a process of its own, for the tests of discovery between processes.
//
//   discovery_peer NAME PORT TTL_SECONDS
//
// Registers NAME on loopback with records living TTL_SECONDS, then prints
//   "registered"           once registerService() has returned,
//   "announced NAME"       once the (possibly renamed) instance has been announced,
// and on "quit" (or end of input) destroys the directory, which sends goodbyes, prints
// "bye" and exits with 0.

#include "ndi/discovery/ServiceDirectory.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

int main(int argc, char** argv)
{
    using namespace lumbrel;
    if (argc != 4)
    {
        std::cerr << "usage: discovery_peer NAME PORT TTL_SECONDS\n";
        return 2;
    }
    const std::string name = argv[1];
    const auto port = static_cast<uint16_t>(std::atoi(argv[2]));
    const std::chrono::seconds ttl(std::atoi(argv[3]));

    ServiceDirectoryOptions options;
    options.interfaces = {"lo"};
    options.hostRecordTtl = ttl;
    options.otherRecordTtl = ttl;
    options.browse = false;
    auto directory = std::make_unique<ServiceDirectory>(options);
    if (!directory->isRunning())
    {
        std::cerr << directory->error() << "\n";
        return 1;
    }
    const RegistrationId id = directory->registerService(
        name, port, {{"txtvers", "1"}, {"stream", "peer"}, {"channels", "2"}, {"rate", "48000"}});
    std::cout << "registered" << std::endl;

    // The input is read on a thread of its own, so that the announcement is printed
    // while no line comes; it stops at "quit" or the end of the input.
    std::atomic<bool> quit{false};
    std::thread input(
        [&quit]
        {
            std::string line;
            while (std::getline(std::cin, line) && line != "quit" && line != "quit\r")
            {
            }
            quit.store(true);
        });
    bool announced = false;
    while (!quit.load())
    {
        if (!announced && directory->isAnnounced(id))
        {
            announced = true;
            std::cout << "announced " << directory->registeredName(id) << std::endl;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    input.join();
    directory.reset();
    std::cout << "bye" << std::endl;
    return 0;
}
