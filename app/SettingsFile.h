#pragma once

// The application's settings file as the running application holds it: read once at start
// (what could not be taken is logged, one line per note, and has its default), kept in
// memory, and written whole, owner-only and atomically, whenever one of its users changes
// a value. Its users are the remote page's set-up (its token) and the receive reserve
// chosen on the page; each changes its own members only, so that one never writes back
// another's old values.
//
// One object on the process entry's stack, before everything that uses it; GUI thread only.

#include "persistence/ApplicationSettings.h"

#include <functional>
#include <optional>
#include <string>

namespace lumbrel
{

class SettingsFile
{
public:
    /// Reads the file at path; a missing or unreadable one gives the defaults.
    explicit SettingsFile(std::string path);

    SettingsFile(const SettingsFile&) = delete;
    SettingsFile& operator=(const SettingsFile&) = delete;

    const ApplicationSettings::Values& values() const { return current; }

    /// Changes the values in memory, then writes the file: an empty optional on success,
    /// else why not (the values in memory keep the change either way).
    std::optional<std::string>
    change(const std::function<void(ApplicationSettings::Values&)>& edit);

private:
    const std::string path;
    ApplicationSettings::Values current;
};

} // namespace lumbrel
