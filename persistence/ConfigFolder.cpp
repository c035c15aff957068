/*
 * Turns a plain name from the page into a file path inside one folder, and lists the folder's
 * mapping files. A name that could leave the folder, or that Windows cannot hold, is refused.
 * pathOf() runs nameRefusal() first and joins the folder and fileNameOf() only when no reason
 * comes back.
 */
#include "persistence/ConfigFolder.h"

#include <QDir>
#include <QRegularExpression>

namespace lumbrel
{

namespace
{
const QString extension = QStringLiteral(".lumbc");

bool isControl(QChar c)
{
    // Format characters, such as zero-width or direction marks, and the Unicode line and paragraph
    // separators count as control characters too.
    return c.category() == QChar::Other_Control || c.category() == QChar::Other_Format ||
           c == QChar::LineSeparator || c == QChar::ParagraphSeparator;
}

/// CON, PRN, AUX, NUL, COM1 to COM9 and LPT1 to LPT9, alone or before an extension.
bool isWindowsDeviceName(const QString& name)
{
    // Compiled once and anchored at both ends, so "nul" and "COM1.lumbc" match but "CONSOLE" does
    // not.
    static const QRegularExpression device(
        QStringLiteral("^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])(\\..*)?$"),
        QRegularExpression::CaseInsensitiveOption);
    return device.match(name).hasMatch();
}
} // namespace

ConfigFolder::ConfigFolder(QString folderPath) : folder(std::move(folderPath)) {}

QStringList ConfigFolder::names() const
{
    QDir dir(folder);
    // The filter leaves out folders and unreadable files; names keep their extension and are
    // sorted ignoring case.
    auto found = dir.entryList({QStringLiteral("*") + extension}, QDir::Files | QDir::Readable,
                               QDir::Name | QDir::IgnoreCase);
    if (static_cast<std::size_t>(found.size()) > maxListed)
        found.erase(found.begin() + static_cast<qsizetype>(maxListed), found.end());
    return found;
}

QString ConfigFolder::nameRefusal(const QString& name)
{
    if (name.trimmed().isEmpty())
        return QStringLiteral("A file name is required");
    // QString::size() counts UTF-16 units, the same units as maxNameLength.
    if (static_cast<std::size_t>(name.size()) > maxNameLength)
        return QStringLiteral("A file name has at most %1 characters").arg(maxNameLength);
    if (name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')))
        return QStringLiteral("A file name cannot hold / or \\: files are saved in "
                              "Lumbrel's own folder");
    // Any "..", even inside a name such as "a..b", is refused.
    if (name.contains(QStringLiteral("..")))
        return QStringLiteral("A file name cannot hold \"..\"");
    for (const auto c : name)
        if (isControl(c))
            return QStringLiteral("A file name cannot hold control characters");
    static const QString forbidden = QStringLiteral("<>:\"|?*");
    for (const auto c : name)
        if (forbidden.contains(c))
            return QStringLiteral("A file name cannot hold any of < > : \" | ? *");
    if (name.startsWith(QLatin1Char('.')))
        return QStringLiteral("A file name cannot begin with \".\"");
    if (name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' ')))
        return QStringLiteral("A file name cannot end in \".\" or a space");
    if (isWindowsDeviceName(name))
        return QStringLiteral("\"%1\" is a device name on Windows").arg(name);
    return {};
}

QString ConfigFolder::fileNameOf(const QString& name)
{
    // Example: "live" becomes "live.lumbc"; "live.lumbc" is kept as it is.
    return name.endsWith(extension) ? name : name + extension;
}

QString ConfigFolder::pathOf(const QString& name, QString& refusal) const
{
    refusal = nameRefusal(name);
    if (!refusal.isEmpty())
        return {};
    return folder + QLatin1Char('/') + fileNameOf(name);
}

} // namespace lumbrel
