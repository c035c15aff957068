#pragma once

// Lumbrel's network runtime: discovery of audio sources, receiving through a frame
// synchroniser, and publishing senders.
//
// The application talks to the runtime only through the C-style calls below. Every
// instance (finder, receiver, frame synchroniser, sender) is an opaque handle that the
// caller releases with the matching destroy call. Calls on distinct instances are safe
// in parallel from any thread; one instance is used by one thread at a time.
//
// Audio travels as NDIlib_audio_frame_v2_t: planar 32-bit float, channel c starting at
// sample c * no_samples (channel_stride_in_bytes = no_samples * 4).
//
// Senders created in this process are visible at once to finders of this process that
// show local sources, and receivers of this process receive their audio directly.

#include <cstdint>

extern "C"
{

    /// Timecode value that asks the runtime to fill in the timecode itself.
    constexpr int64_t NDIlib_send_timecode_synthesize = INT64_MAX;

    struct NDIlib_source_t
    {
        const char* p_ndi_name = nullptr; ///< full name: "MACHINE (Stream)"
        const char* p_url_address = nullptr;
        const char* p_ip_address = nullptr;
    };

    struct NDIlib_audio_frame_v2_t
    {
        int sample_rate = 48000;
        int no_channels = 2;
        int no_samples = 0;
        int64_t timecode = NDIlib_send_timecode_synthesize;
        float* p_data = nullptr;
        int channel_stride_in_bytes = 0;
        const char* p_metadata = nullptr;
        int64_t timestamp = 0;
    };

    struct NDIlib_find_create_t
    {
        bool show_local_sources = true;
        const char* p_groups = nullptr;
        const char* p_extra_ips = nullptr;
    };

    struct NDIlib_recv_create_t
    {
        NDIlib_source_t source_to_connect_to;
        int color_format = 1;
        int bandwidth = 10; ///< 10: audio only
        bool allow_video_fields = true;
        const char* p_ndi_recv_name = nullptr;
    };

    struct NDIlib_send_create_t
    {
        const char* p_ndi_name = nullptr;
        const char* p_groups = nullptr;
        bool clock_video = false;
        bool clock_audio = false;
    };

    struct NDIlib_find_instance_type;
    struct NDIlib_recv_instance_type;
    struct NDIlib_framesync_instance_type;
    struct NDIlib_send_instance_type;
    using NDIlib_find_instance_t = NDIlib_find_instance_type*;
    using NDIlib_recv_instance_t = NDIlib_recv_instance_type*;
    using NDIlib_framesync_instance_t = NDIlib_framesync_instance_type*;
    using NDIlib_send_instance_t = NDIlib_send_instance_type*;

    /// Version text of the runtime; valid for the life of the process, also before
    /// NDIlib_initialize.
    const char* NDIlib_version();

    /// Starts the runtime. Call once before any other call but NDIlib_version.
    bool NDIlib_initialize();

    /// Stops the runtime. The last call: every receiver and sender must be destroyed first.
    void NDIlib_destroy();

    NDIlib_find_instance_t NDIlib_find_create_v3(const NDIlib_find_create_t* settings);
    void NDIlib_find_destroy(NDIlib_find_instance_t finder);

    /// Waits up to timeout_ms for the list of sources to change; true when it changed since
    /// this finder's previous wait (or, on the first wait, when any source is known).
    bool NDIlib_find_wait_for_sources(NDIlib_find_instance_t finder, uint32_t timeout_ms);

    /// The current sources. The array and its texts stay valid until the next call on the
    /// same finder or its destruction.
    const NDIlib_source_t* NDIlib_find_get_current_sources_v2(NDIlib_find_instance_t finder,
                                                              uint32_t* no_sources);

    /// A receiver for the source named in settings; it connects whenever that source exists.
    NDIlib_recv_instance_t NDIlib_recv_create_v2(const NDIlib_recv_create_t* settings);
    void NDIlib_recv_destroy(NDIlib_recv_instance_t receiver);

    /// A frame synchroniser on a receiver. Destroy it before its receiver.
    NDIlib_framesync_instance_t NDIlib_framesync_create(NDIlib_recv_instance_t receiver);
    void NDIlib_framesync_destroy(NDIlib_framesync_instance_t frameSync);

    /// Pulls exactly no_samples samples at sample_rate. Before any audio has arrived the frame
    /// holds 0 channels and 0 samples. no_channels 0 asks for the source's own channel count.
    /// Release every captured frame with NDIlib_framesync_free_audio.
    void NDIlib_framesync_capture_audio(NDIlib_framesync_instance_t frameSync,
                                        NDIlib_audio_frame_v2_t* frame, int sample_rate,
                                        int no_channels, int no_samples);
    void NDIlib_framesync_free_audio(NDIlib_framesync_instance_t frameSync,
                                     NDIlib_audio_frame_v2_t* frame);

    /// A sender published as "MACHINE (p_ndi_name)". Null, and nothing published, for a name
    /// that cannot be published whole (empty, not UTF-8, or a full name over the network's
    /// limit: lumbrel::LocalDirectory::publishRefusal() says why).
    NDIlib_send_instance_t NDIlib_send_create(const NDIlib_send_create_t* settings);
    void NDIlib_send_destroy(NDIlib_send_instance_t sender);

    /// Publishes one frame. The samples are consumed before the call returns.
    void NDIlib_send_send_audio_v2(NDIlib_send_instance_t sender,
                                   const NDIlib_audio_frame_v2_t* frame);

} // extern "C"
