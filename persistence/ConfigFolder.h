#pragma once

// The mapping files of one folder, known by plain names: how a page that cannot open the
// application's file dialogs (the remote page, in a browser elsewhere) lists, loads and
// saves configurations. The folder is the application-data folder that holds the default
// mapping file.
//
// A plain name is a file name of at most maxNameLength characters (UTF-16 units, as the
// page counts them) without a path: no separator ('/' or '\'), no "..", no control
// character, none of the characters Windows forbids in file names (< > : " | ? *), not
// beginning with '.' nor ending in '.' or a space, and not a Windows device name (CON,
// NUL, COM1, ...). ".lumbc" is added when the name does not end in it. So a name always
// stays inside the folder, on every system Lumbrel runs on.
//
// Reads the folder when asked (names()); any thread.

#include <QString>
#include <QStringList>

#include <cstddef>

namespace lumbrel
{

class ConfigFolder
{
public:
    static constexpr std::size_t maxNameLength = 100;
    /// Most names listed; a folder with more lists the first ones in name order.
    static constexpr std::size_t maxListed = 1000;

    explicit ConfigFolder(QString folderPath);

    /// The mapping files (*.lumbc) in the folder, by name, sorted; at most maxListed.
    QStringList names() const;

    /// Why name is not a plain name (a short sentence for the page), or empty when it is.
    static QString nameRefusal(const QString& name);

    /// The file's name for a plain name: name, with ".lumbc" added when it lacks it.
    static QString fileNameOf(const QString& name);

    /// The path of the file that a plain name stands for, or empty (with the reason in
    /// refusal) when name is not plain.
    QString pathOf(const QString& name, QString& refusal) const;

    const QString& path() const { return folder; }

private:
    QString folder;
};

} // namespace lumbrel
