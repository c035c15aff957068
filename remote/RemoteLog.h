#pragma once

// The remote page's log: who connected, what was refused and why (warnings, shown by
// default), with the peer's address; never a token. Details with
// QT_LOGGING_RULES="lumbrel.remote.debug=true".

#include <QLoggingCategory>

namespace lumbrel
{

Q_DECLARE_LOGGING_CATEGORY(lcRemote)

} // namespace lumbrel
