/*
 * Creates and tears down the runtime handles of a source. The constructor fills the receive
 * settings from a private copy of the name, createInstances() builds a receiver and its
 * synchroniser from those settings, and destroy() releases the two handles in reverse order.
 */
#include "routing/SourceRecords.h"

#include <cstring>

namespace lumbrel
{

void ReceiverInstances::destroy()
{
    // The synchroniser sits in front of its receiver and goes first.
    if (frameSync != nullptr)
        NDIlib_framesync_destroy(frameSync);
    if (instance != nullptr)
        NDIlib_recv_destroy(instance);
    // Clearing the handles makes a second destroy() do nothing.
    frameSync = nullptr;
    instance = nullptr;
}

SourceReceiver::SourceReceiver(const std::string& fullName)
    : name(fullName), nameCopy(std::make_unique<char[]>(fullName.size() + 1))
{
    // The settings point into this copy, terminating null included, and the copy lives as long as
    // the record.
    std::memcpy(nameCopy.get(), fullName.c_str(), fullName.size() + 1);
    createSettings.source_to_connect_to.p_ndi_name = nameCopy.get();
    createSettings.source_to_connect_to.p_url_address = nullptr;
    createSettings.color_format = 1;
    createSettings.bandwidth = 10; // audio only
    createSettings.allow_video_fields = true;
}

ReceiverInstances SourceReceiver::createInstances() const
{
    ReceiverInstances created;
    created.instance = NDIlib_recv_create_v2(&createSettings);
    created.frameSync = NDIlib_framesync_create(created.instance);
    return created;
}

} // namespace lumbrel
