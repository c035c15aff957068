#pragma once

#include <QQmlWebChannel>

namespace lumbrel
{

/// The web channel on which QMLWrapper publishes itself to the routing page. A plain
/// QQmlWebChannel under a type of Lumbrel's own, so that the wrapper's property has a
/// type that names its purpose.
class WebUIControllerWebChannel : public QQmlWebChannel
{
public:
    using QQmlWebChannel::QQmlWebChannel;
};

} // namespace lumbrel
