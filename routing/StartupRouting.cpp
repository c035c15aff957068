#include "routing/StartupRouting.h"

#include "routing/AudioController.h"
#include "routing/RoutingLog.h"

#include <QFile>
#include <QFileInfo>
#include <QString>

#include <optional>

namespace lumbrel
{

namespace
{
/// Moves a rejected file to the first name of "<file>.rejected", "<file>.rejected-2", ...
/// that is free; an earlier kept file is never replaced. The name it got, or nullopt.
std::optional<QString> keepAside(const QString& path)
{
    for (int number = 1; number <= StartupRouting::maxKeptRejectedFiles; ++number)
    {
        const auto kept = path + QStringLiteral(".rejected") +
                          (number == 1 ? QString() : QStringLiteral("-%1").arg(number));
        const QFileInfo existing(kept);
        if (existing.exists() || existing.isSymLink())
            continue;
        // The rename never replaces a file that appeared meanwhile: it fails instead.
        if (QFile::rename(path, kept))
            return kept;
        const QFileInfo appeared(kept);
        if (!appeared.exists() && !appeared.isSymLink())
            return std::nullopt;
    }
    return std::nullopt;
}
} // namespace

StartupRouting::StartupRouting(AudioController& owner) : controller(owner) {}

void StartupRouting::choose()
{
    const auto path = AudioController::defaultConfigPath();
    controller.setCurrentConfigPath(path);
    chosen = Origin::noFile;
    if (AudioController::channelMappingsFileExists())
    {
        const auto error = controller.loadChannelMappings(path);
        if (!error)
        {
            chosen = Origin::defaultFile;
            return;
        }
        // Keep the user's file: the default file follows the routing from now on.
        const auto kept = keepAside(QString::fromStdString(path));
        chosen = kept ? Origin::rejectedFile : Origin::rejectedFileInPlace;
        qCWarning(lcRouting).noquote()
            << "the default mapping file was rejected:" << QString::fromStdString(*error)
            << (kept ? QStringLiteral("(kept as %1)").arg(*kept)
                     : QStringLiteral("(it could not be moved aside: it stays as it is, and "
                                      "the routing is not saved there)"));
    }
    for (const auto& sender : defaultSenders)
        controller.addSender(sender.name, sender.channels);
}

const char* StartupRouting::describe(Origin origin)
{
    switch (origin)
    {
    case Origin::notChosen:
        return "not chosen yet";
    case Origin::defaultFile:
        return "the default mapping file";
    case Origin::noFile:
        return "the default senders (no default mapping file)";
    case Origin::rejectedFile:
        return "the default senders (the default mapping file was rejected and kept)";
    case Origin::rejectedFileInPlace:
        return "the default senders (the default mapping file was rejected and left in place)";
    }
    return "";
}

} // namespace lumbrel
