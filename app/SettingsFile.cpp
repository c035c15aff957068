/*
 * Holds the application settings in memory after a single read at construction, logs each note the
 * read produced, and writes the whole file after every change.
 */
#include "app/SettingsFile.h"

#include <QLoggingCategory>
#include <QString>

namespace lumbrel
{

namespace
{
Q_LOGGING_CATEGORY(lcSettings, "lumbrel.settings", QtInfoMsg)
}

SettingsFile::SettingsFile(std::string settingsPath) : path(std::move(settingsPath))
{
    std::vector<std::string> notes;
    // Each note becomes one warning line on lumbrel.settings.
    current = ApplicationSettings::read(path, notes);
    for (const auto& note : notes)
        qCWarning(lcSettings).noquote() << "settings:" << QString::fromStdString(note);
}

std::optional<std::string>
SettingsFile::change(const std::function<void(ApplicationSettings::Values&)>& edit)
{
    edit(current);
    const auto error = ApplicationSettings::write(path, current);
    if (error)
        qCWarning(lcSettings).noquote()
            << "the settings are not kept for the next start:" << QString::fromStdString(*error);
    return error;
}

} // namespace lumbrel
