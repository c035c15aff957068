#include "routing/StartupRouting.h"

#include "routing/AudioController.h"
#include "routing/RoutingLog.h"

#include <QFile>
#include <QString>

namespace lumbrel
{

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
        // Keep the user's file: the routing saved at exit would replace it.
        const auto kept = QString::fromStdString(path + ".rejected");
        QFile::remove(kept);
        QFile::copy(QString::fromStdString(path), kept);
        chosen = Origin::rejectedFile;
        qCWarning(lcRouting).noquote()
            << "the default mapping file was rejected:" << QString::fromStdString(*error);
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
    }
    return "";
}

} // namespace lumbrel
