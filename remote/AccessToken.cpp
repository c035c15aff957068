#include "remote/AccessToken.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QRandomGenerator>

#include <array>

namespace lumbrel
{

QString generateAccessToken()
{
    std::array<quint32, accessTokenHexDigits / 8> words{};
    QRandomGenerator::system()->fillRange(words.data(), static_cast<qsizetype>(words.size()));
    const QByteArray bytes(reinterpret_cast<const char*>(words.data()),
                           static_cast<qsizetype>(sizeof(words)));
    return QString::fromLatin1(bytes.toHex());
}

bool isWellFormedAccessToken(const QString& token)
{
    if (token.size() < accessTokenHexDigits || token.size() > 128)
        return false;
    for (const auto c : token)
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
              (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    return true;
}

bool accessTokenMatches(const QString& presented, const QString& expected)
{
    // Hashing first gives two texts of one length whatever was presented, so neither the
    // comparison's time nor an early length check tells anything about the token.
    const auto a = QCryptographicHash::hash(presented.toUtf8(), QCryptographicHash::Sha256);
    const auto b = QCryptographicHash::hash(expected.toUtf8(), QCryptographicHash::Sha256);
    unsigned char difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0 && !expected.isEmpty();
}

} // namespace lumbrel
