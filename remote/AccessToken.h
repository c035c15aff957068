#pragma once

// The remote page's access token: a random secret that a browser presents before the
// routing reaches it.
//
// A token is 32 lower-case hexadecimal digits, 128 bits from the system's cryptographic
// random source (QRandomGenerator::system()). The browser gets it in the URL's fragment
// (http://ADDRESS:PORT/#TOKEN), which no browser sends to a server, a proxy or a log, and
// presents it as the first message on the page's WebSocket. It is compared in time that
// does not depend on where the texts differ, nor on their lengths.
//
// Pure functions; any thread. Nothing here logs a token.

#include <QString>

namespace lumbrel
{

inline constexpr int accessTokenHexDigits = 32;

/// A new token from the system's cryptographic random source.
QString generateAccessToken();

/// True for a token this version would have made: accessTokenHexDigits digits 0-9, a-f (or longer
/// tokens of such digits, up to 128, which a user may set by hand).
bool isWellFormedAccessToken(const QString& token);

/// True when presented equals expected; the time taken does not depend on the contents
/// of either text (both are hashed first, then every byte of the hashes is compared).
bool accessTokenMatches(const QString& presented, const QString& expected);

} // namespace lumbrel
