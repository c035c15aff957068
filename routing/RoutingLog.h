#pragma once

// Diagnostics of the routing engine: off by default, shown with
// QT_LOGGING_RULES="lumbrel.routing.debug=true". Never used inside a routing cycle.

#include <QLoggingCategory>

namespace lumbrel
{

Q_DECLARE_LOGGING_CATEGORY(lcRouting)

} // namespace lumbrel
