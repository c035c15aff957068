// Test entry: the Qt application object and the audio library's message manager exist
// for every test, as they do in the application.

#include <QCoreApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // The application-data folder (and so the default mapping file) of this run only.
    QTemporaryDir dataHome;
    qputenv("XDG_DATA_HOME", dataHome.path().toUtf8());
    QCoreApplication application(argc, argv);
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    return RUN_ALL_TESTS();
}
