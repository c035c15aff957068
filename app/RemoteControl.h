#pragma once

// The remote page as the process entry sets it up: its settings (the settings file's, with
// this run's command-line options over them), its access token (made at first use and
// kept in the settings file, or replaced), and its server while it is on.
//
// The settings that last are the file's; options change this run only. A token is made
// when the page is served and the settings hold none (or none well-formed), and written
// back at once; --new-token and the window's About popup replace it. The server's failure
// to start (a port in use, an unusable address, certificate or key) is logged; routing
// goes on without the remote page.
//
// One object on the entry's stack, after the QMLWrapper it serves (it registers itself as
// the wrapper's RemotePageControl and deregisters on destruction); GUI thread only.

#include "app/CommandLine.h"
#include "app/SettingsFile.h"
#include "bridge/QMLWrapper.h"
#include "remote/RemotePageServer.h"

#include <memory>
#include <string>

namespace lumbrel
{

class RemoteControl final : public QMLWrapper::RemotePageControl
{
public:
    /// Takes the remote page's settings from settingsFile, applies options and, when the page
    /// is on, starts its server. The settings file outlives this object.
    RemoteControl(QMLWrapper& wrapper, const CommandLineOptions& options,
                  SettingsFile& settingsFile);
    ~RemoteControl();

    RemoteControl(const RemoteControl&) = delete;
    RemoteControl& operator=(const RemoteControl&) = delete;

    /// The line for standard output in headless mode: "Remote page: URL", or why there is
    /// none.
    QString statusLine() const;

    // QMLWrapper::RemotePageControl
    QString pageAddress() const override;
    void replaceToken() override;

private:
    void start();
    /// A new token, kept in the settings file (the log says when it cannot be written).
    void makeToken();

    QMLWrapper& wrapper;
    SettingsFile& settingsFile;
    RemotePageSettings effective; ///< this run's: the file's with the options
    std::unique_ptr<RemotePageServer> server;
    QString failure;
};

} // namespace lumbrel
