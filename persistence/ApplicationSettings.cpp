/*
 * Turns the settings file's text into Values and back, and reads and writes the file itself.
 * read() checks the file's existence, permissions and size, then hands the text to parse().
 * parse() finds each known group by its key and lets a Group read its members one by one; a Group
 * clamps a value or keeps its default, and adds a note to the caller's list for each member it
 * rejects. serialise() builds the whole JSON object from Values, and write() hands that text to
 * saveFileAtomically with owner-only access.
 */
#include "persistence/ApplicationSettings.h"

#include "persistence/MappingFile.h"

#include <QFile>
#include <QFileInfo>
#include <QString>

#include <nlohmann/json.hpp>

namespace lumbrel
{

namespace
{
using Json = nlohmann::json;

// Each key names its group both in the file and in the notes, and parse() and serialise() use the
// same constant.
constexpr const char* remotePageKey = "remotePage";
constexpr const char* receiveReserveKey = "receiveReserve";

/// Reads the members of one settings group: a member present and of the right type sets
/// its value; any other present member leaves the default and adds a note saying why (a
/// missing member is no mistake and gets no note).
class Group
{
public:
    // Holds references to the group's object and to the caller's notes, so a Group must not
    // outlive either; each one is built locally for one group's reads.
    Group(const Json& object, std::string name, std::vector<std::string>& groupNotes)
        : json(object), groupName(std::move(name)), notes(groupNotes)
    {
    }

    void readBool(const char* key, bool& value) const
    {
        if (const auto* member = find(key))
        {
            if (member->is_boolean())
                value = member->get<bool>();
            else
                note(key, "is not true or false; the default is used");
        }
    }

    /// Whole numbers in [lowest, highest]; others out of range become the nearest bound.
    template <typename Integer>
    void readInteger(const char* key, Integer& value, int64_t lowest, int64_t highest) const
    {
        const auto* member = find(key);
        if (member == nullptr)
            return;
        // A number with a fraction, such as 80.5, is not rounded to a whole one: the default
        // stays.
        if (!member->is_number_integer())
        {
            note(key, "is not a whole number; the default is used");
            return;
        }
        // The parser stores a positive whole number as unsigned. Comparing it as uint64 before any
        // cast keeps a value above INT64_MAX from wrapping negative. Example: port 70000 with
        // highest 65535 becomes 65535, noted "remotePage.port is above 65535, taken as 65535".
        const bool isUnsigned = member->is_number_unsigned();
        if (isUnsigned && member->get<uint64_t>() > static_cast<uint64_t>(highest))
        {
            value = static_cast<Integer>(highest);
            note(key,
                 "is above " + std::to_string(highest) + ", taken as " + std::to_string(highest));
            return;
        }
        const auto number =
            isUnsigned ? static_cast<int64_t>(member->get<uint64_t>()) : member->get<int64_t>();
        // Example: port -5 is signed and below lowest 1, so it becomes 1.
        if (number < lowest || number > highest)
        {
            const auto nearest = number < lowest ? lowest : highest;
            value = static_cast<Integer>(nearest);
            note(key, "is out of range " + std::to_string(lowest) + " to " +
                          std::to_string(highest) + ", taken as " + std::to_string(nearest));
            return;
        }
        value = static_cast<Integer>(number);
    }

    /// Numbers in [lowest, highest]; others out of range become the nearest bound.
    void readNumber(const char* key, double& value, double lowest, double highest) const
    {
        const auto* member = find(key);
        if (member == nullptr)
            return;
        if (!member->is_number())
        {
            note(key, "is not a number; the default is used");
            return;
        }
        const auto number = member->get<double>();
        if (number < lowest || number > highest)
        {
            value = number < lowest ? lowest : highest;
            // Json(...).dump() prints the bounds and the value taken as the file would hold them,
            // rather than with std::to_string's fixed six decimals.
            note(key, "is out of range " + Json(lowest).dump() + " to " + Json(highest).dump() +
                          ", taken as " + Json(value).dump());
            return;
        }
        value = number;
    }

    // The length bound counts bytes of the UTF-8 text, not characters; a text that is too long
    // keeps the default rather than being cut.
    void readText(const char* key, std::string& value, std::size_t maxBytes = 4096) const
    {
        if (const auto* member = find(key))
        {
            if (!member->is_string())
                note(key, "is not a text; the default is used");
            else if (member->get_ref<const std::string&>().size() > maxBytes)
                note(key,
                     "is longer than " + std::to_string(maxBytes) + " bytes; the default is used");
            else
                value = member->get<std::string>();
        }
    }

    void note(const char* key, const std::string& what) const
    {
        // Notes read as group.key followed by the reason, e.g. "receiveReserve.mode is not a text;
        // the default is used".
        notes.push_back(groupName + "." + key + " " + what);
    }

private:
    const Json* find(const char* key) const
    {
        const auto it = json.find(key);
        return it == json.end() ? nullptr : &*it;
    }

    const Json& json;
    std::string groupName;
    std::vector<std::string>& notes;
};

void parseReceiveReserve(const Json& object, ReserveSetting& reserve,
                         std::vector<std::string>& notes)
{
    const Group group(object, receiveReserveKey, notes);
    // Seeded with the current mode's name, so that when the member is missing or rejected, the
    // lookup below sees that name rather than an empty text.
    std::string modeName = reserveModeName(reserve.mode);
    group.readText("mode", modeName, 16);
    if (const auto mode = reserveModeFromName(modeName))
        reserve.mode = *mode;
    else
        group.note("mode", "is neither \"automatic\" nor \"fixed\"; the default is used");
    group.readNumber("fixedMilliseconds", reserve.fixedMilliseconds,
                     minimumFixedReserveMilliseconds, maximumFixedReserveMilliseconds);
}

void parseRemotePage(const Json& object, RemotePageSettings& remote,
                     std::vector<std::string>& notes)
{
    const Group group(object, remotePageKey, notes);
    group.readBool("enabled", remote.enabled);
    group.readText("address", remote.address, 64);
    group.readInteger("port", remote.port, 1, 65535);
    group.readText("token", remote.token, 256);
    group.readText("tlsCertificate", remote.tlsCertificateFile);
    group.readText("tlsKey", remote.tlsKeyFile);
}

} // namespace

std::string ApplicationSettings::pathInFolder(const std::string& folder)
{
    return folder + "/settings.json";
}

ApplicationSettings::Values ApplicationSettings::parse(const std::string& text,
                                                       std::vector<std::string>& notes)
{
    Values values;
    // Text of whitespace alone gets its own note rather than the parser's error.
    if (text.find_first_not_of(" \t\r\n") == std::string::npos)
    {
        notes.emplace_back("the settings file is empty; defaults are used");
        return values;
    }
    // With exceptions off, the parser returns a discarded value on a syntax error instead of
    // throwing, so a broken file gives only defaults and a note.
    const auto json = Json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object())
    {
        notes.emplace_back("the settings file is not a JSON object; defaults are used");
        return values;
    }
    // Each group is looked up separately: a missing group keeps its defaults without a note, and
    // one of the wrong type keeps them with a note.
    if (const auto reserve = json.find(receiveReserveKey); reserve != json.end())
    {
        if (reserve->is_object())
            parseReceiveReserve(*reserve, values.receiveReserve, notes);
        else
            notes.emplace_back(std::string(receiveReserveKey) +
                               " is not an object; its defaults are used");
    }
    if (const auto remote = json.find(remotePageKey); remote != json.end())
    {
        if (remote->is_object())
            parseRemotePage(*remote, values.remotePage, notes);
        else
            notes.emplace_back(std::string(remotePageKey) +
                               " is not an object; its defaults are used");
    }
    return values;
}

std::string ApplicationSettings::serialise(const Values& values)
{
    const auto& remote = values.remotePage;
    const auto& reserve = values.receiveReserve;
    const Json json = {
        {receiveReserveKey,
         {
             {"mode", reserveModeName(reserve.mode)},
             {"fixedMilliseconds", reserve.fixedMilliseconds},
         }},
        {remotePageKey,
         {
             {"enabled", remote.enabled},
             {"address", remote.address},
             {"port", remote.port},
             {"token", remote.token},
             {"tlsCertificate", remote.tlsCertificateFile},
             {"tlsKey", remote.tlsKeyFile},
         }},
    };
    // Indent of four spaces, non-ASCII kept as UTF-8, and text that is not valid UTF-8 written
    // with replacement characters instead of making dump() throw.
    return json.dump(4, ' ', false, Json::error_handler_t::replace) + "\n";
}

ApplicationSettings::Values ApplicationSettings::read(const std::string& path,
                                                      std::vector<std::string>& notes)
{
    const auto filePath = QString::fromStdString(path);
    // A file that does not exist gives the defaults without any note.
    if (!QFileInfo::exists(filePath))
        return {};

    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly))
    {
        notes.push_back("cannot read " + path + ": " + file.errorString().toStdString() +
                        "; defaults are used");
        return {};
    }
#if !defined(Q_OS_WIN)
    // A file that others may read (copied in by hand, say) keeps the token from them no more.
    const auto othersMayRead = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                               QFileDevice::ReadOther | QFileDevice::WriteOther;
    // Any group or other bit, read or write, triggers the change to owner read and write alone; a
    // failure to change it is only noted, and reading goes on.
    if (file.permissions() & othersMayRead)
    {
        if (file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
            notes.push_back(path + " was readable by others; it is now its owner's only");
        else
            notes.push_back(path + " is readable by others and cannot be made owner-only");
    }
#endif
    // Reading one byte past the bound tells a file of exactly maxFileBytes (accepted) from a
    // larger one (refused), without taking in more than that.
    const auto bytes = file.read(static_cast<qint64>(maxFileBytes) + 1);
    if (static_cast<std::size_t>(bytes.size()) > maxFileBytes)
    {
        notes.push_back(path + " is larger than " + std::to_string(maxFileBytes) +
                        " bytes; defaults are used");
        return {};
    }
    return parse(bytes.toStdString(), notes);
}

std::optional<std::string> ApplicationSettings::write(const std::string& path, const Values& values)
{
    std::string error;
    // saveFileAtomically sets owner-only permissions on the temporary file before writing the
    // text, and fills error on any failure.
    if (!saveFileAtomically(path, serialise(values), error, FileAccess::ownerOnly))
        return error;
    return std::nullopt;
}

} // namespace lumbrel
