#include "persistence/MappingFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QString>

#include <nlohmann/json.hpp>

#if defined(Q_OS_WIN)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

namespace lumbrel
{

namespace
{
using Json = nlohmann::json;

struct NestedTooDeep
{
};

const Json* member(const Json& object, const char* key)
{
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

/// Moves what the system holds of the open file onto the disk: fsync on POSIX systems,
/// FlushFileBuffers (through the C runtime's _commit) on Windows.
bool flushToDisk(QFileDevice& file)
{
#if defined(Q_OS_WIN)
    return ::_commit(file.handle()) == 0;
#else
    return ::fsync(file.handle()) == 0;
#endif
}
} // namespace

std::string writeMappingFile(const SenderMappingsSnapshot& senders)
{
    Json file = Json::array();
    for (const auto& [senderName, mappings] : senders)
    {
        Json channels = Json::array();
        for (const auto& mapping : mappings)
            channels.push_back(
                {{"sourceName", mapping.sourceName},
                 {"sourceChannel", static_cast<int64_t>(mapping.sourceChannel) + 1}});
        file.push_back({{"senderName", senderName}, {"senderChannelMappings", channels}});
    }
    // A name that is not valid UTF-8 (a source may announce one) is written with
    // replacement characters rather than failing the whole save.
    return file.dump(4, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::optional<SenderMappingsSnapshot> readMappingFile(const std::string& text, std::string& error)
{
    if (text.size() > maxMappingFileBytes)
    {
        error = "not a valid mapping file: larger than " + std::to_string(maxMappingFileBytes) +
                " bytes";
        return std::nullopt;
    }
    Json file;
    try
    {
        // The parser keeps one entry per open array or object; a file of nothing but
        // opening brackets is stopped here rather than built.
        const Json::parser_callback_t limitNesting = [](int depth, Json::parse_event_t, Json&)
        {
            if (depth >= maxMappingFileNesting)
                throw NestedTooDeep{};
            return true;
        };
        file = Json::parse(text, limitNesting, true, false);
    }
    catch (const Json::exception& e)
    {
        // Syntax errors, and numbers beyond a double ("1e999"), which the parser reports
        // as out of range.
        error = std::string("not a valid mapping file: ") + e.what();
        return std::nullopt;
    }
    catch (const NestedTooDeep&)
    {
        error = "not a valid mapping file: nested deeper than " +
                std::to_string(maxMappingFileNesting) + " levels";
        return std::nullopt;
    }
    if (!file.is_array())
    {
        error = "not a valid mapping file: the top level is not a list of senders";
        return std::nullopt;
    }
    if (file.size() > maxSenders)
    {
        error = "not a valid mapping file: more than " + std::to_string(maxSenders) + " senders";
        return std::nullopt;
    }

    SenderMappingsSnapshot senders;
    senders.reserve(file.size());
    for (const auto& entry : file)
    {
        const Json* channels = entry.is_object() ? member(entry, "senderChannelMappings") : nullptr;
        const Json* name = entry.is_object() ? member(entry, "senderName") : nullptr;
        if (channels == nullptr || !channels->is_array() || name == nullptr || !name->is_string())
        {
            error = "not a valid mapping file: a sender entry lacks its name or channel list";
            return std::nullopt;
        }
        const auto& senderName = name->get_ref<const std::string&>();
        if (senderNameLength(senderName) > maxSenderNameLength)
        {
            error = "not a valid mapping file: a sender name is longer than " +
                    std::to_string(maxSenderNameLength) + " characters";
            return std::nullopt;
        }
        if (channels->size() > maxChannelsPerSender)
        {
            error = "not a valid mapping file: a sender has more than " +
                    std::to_string(maxChannelsPerSender) + " channels";
            return std::nullopt;
        }
        SenderChannelMappings mappings;
        mappings.reserve(channels->size());
        for (const auto& channel : *channels)
        {
            const Json* sourceName = channel.is_object() ? member(channel, "sourceName") : nullptr;
            const Json* sourceChannel =
                channel.is_object() ? member(channel, "sourceChannel") : nullptr;
            if (sourceName == nullptr || !sourceName->is_string() || sourceChannel == nullptr ||
                !sourceChannel->is_number_integer())
            {
                error = "not a valid mapping file: a channel entry lacks its source name or "
                        "channel number";
                return std::nullopt;
            }
            const bool fits = sourceChannel->is_number_unsigned()
                                  ? sourceChannel->get<uint64_t>() <= uint64_t{INT32_MAX}
                                  : sourceChannel->get<int64_t>() > int64_t{INT32_MIN} &&
                                        sourceChannel->get<int64_t>() <= int64_t{INT32_MAX};
            if (!fits)
            {
                error = "not a valid mapping file: a channel number is out of range";
                return std::nullopt;
            }
            mappings.push_back({static_cast<int32_t>(sourceChannel->get<int64_t>() - 1),
                                sourceName->get<std::string>()});
        }
        senders.emplace_back(senderName, std::move(mappings));
    }
    return senders;
}

bool saveFileAtomically(const std::string& path, const std::string& text, std::string& error,
                        FileAccess access)
{
    const auto filePath = QString::fromStdString(path);
    const auto folder = QFileInfo(filePath).absolutePath();
    if (!QDir().mkpath(folder))
    {
        error = "cannot create the folder " + folder.toStdString();
        return false;
    }
    QSaveFile file(filePath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
    {
        error = "cannot write " + path + ": " + file.errorString().toStdString();
        return false;
    }
    if (access == FileAccess::ownerOnly &&
        !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
    {
        error = "cannot make " + path + " readable by its owner only";
        file.cancelWriting();
        return false;
    }
    // The text sits in the device's buffer until it is flushed, and commit() renames the
    // new file over the old one even when that flush fails (a full disk), which would
    // leave an empty or cut file. So the flush and the sync to disk are checked here,
    // before anything is renamed; on a failure the temporary file is dropped.
    const auto bytes = QByteArray::fromStdString(text);
    const bool written = file.write(bytes) == bytes.size() && file.flush();
    const bool onDisk = written && flushToDisk(file);
    if (!onDisk)
    {
        error = "cannot write " + path + ": " +
                (written ? std::string(std::strerror(errno)) : file.errorString().toStdString());
        file.cancelWriting();
        return false;
    }
    if (!file.commit())
    {
        error = "cannot write " + path + ": " + file.errorString().toStdString();
        return false;
    }
    return true;
}

std::optional<std::string> saveMappingFile(const std::string& path,
                                           const SenderMappingsSnapshot& senders)
{
    std::string error;
    if (!saveFileAtomically(path, writeMappingFile(senders), error))
        return error;
    return std::nullopt;
}

std::optional<std::string> loadMappingFileText(const std::string& path, std::string& error)
{
    // Opened through Qt, which hands the UTF-8 path to the system whole: on Windows a
    // narrow path would pass through the local code page and lose its other characters.
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
    {
        error = "cannot open " + path;
        return std::nullopt;
    }
    // Read in pieces up to one byte past the bound, so that neither a huge file nor an
    // endless one (a device, a pipe) is taken into memory.
    std::string content;
    std::array<char, 64 * 1024> piece{};
    while (content.size() <= maxMappingFileBytes)
    {
        const qint64 got = file.read(piece.data(), static_cast<qint64>(piece.size()));
        if (got < 0)
        {
            error = "cannot read " + path;
            return std::nullopt;
        }
        if (got == 0)
            break;
        content.append(piece.data(), static_cast<size_t>(got));
    }
    if (content.size() > maxMappingFileBytes)
    {
        error = "cannot read " + path + ": larger than " + std::to_string(maxMappingFileBytes) +
                " bytes";
        return std::nullopt;
    }
    return content;
}

} // namespace lumbrel
