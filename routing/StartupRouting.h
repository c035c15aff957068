#pragma once

// The routing a first device start begins with: the default mapping file's when the file
// is there and is taken, else the three default senders. A default file that is rejected
// is first moved aside, before anything writes the default file (which follows the
// routing, and would otherwise replace the user's file): to "<file>.rejected", or, when
// an earlier rejected file is kept there, to the first free "<file>.rejected-2", "-3", ...
// A rejected file that cannot be moved aside stays where it is, and the default file is
// then not written in this run.
//
// Owned by the routing controller and used through its public operations; run once, at
// the first start of the audio device (inside the controller's construction, on the GUI
// thread), before the first routing cycle.

namespace lumbrel
{

class AudioController;

class StartupRouting
{
public:
    /// Where the first routing came from.
    enum class Origin
    {
        notChosen,           ///< no device has started yet
        defaultFile,         ///< the default mapping file
        noFile,              ///< the default senders: there was no default file
        rejectedFile,        ///< the default senders: the default file was rejected (and kept)
        rejectedFileInPlace, ///< the default senders: the rejected file could not be moved
    };

    /// The default senders, in the order they are added.
    struct DefaultSender
    {
        const char* name;
        int channels;
    };
    static constexpr DefaultSender defaultSenders[] = {
        {"LUMB Sender 1", 4},
        {"LUMB Sender 2", 2},
        {"LUMB Sender 3", 6},
    };

    /// controller must outlive this object.
    explicit StartupRouting(AudioController& controller);

    StartupRouting(const StartupRouting&) = delete;
    StartupRouting& operator=(const StartupRouting&) = delete;

    /// Sets the current configuration path to the default file and posts the first
    /// routing's events. Device start thread, at the first start only.
    void choose();

    Origin origin() const { return chosen; }
    /// Whether the default file may be written once the first routing is applied: not
    /// while it holds a rejected file that could not be kept aside.
    bool defaultFileMayBeWritten() const
    {
        return chosen != Origin::notChosen && chosen != Origin::rejectedFileInPlace;
    }
    /// The most names tried for a rejected file before it is left in place.
    static constexpr int maxKeptRejectedFiles = 1000;
    /// What the origin says, for the diagnostics.
    static const char* describe(Origin origin);

private:
    AudioController& controller;
    Origin chosen = Origin::notChosen;
};

} // namespace lumbrel
