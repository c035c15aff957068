#include "routing/DefaultFileSaver.h"

#include "persistence/MappingFile.h"

#include <utility>

namespace lumbrel
{

DefaultFileSaver::DefaultFileSaver(std::string path, RoutingSource routingSource)
    : filePath(std::move(path)), routing(std::move(routingSource))
{
}

std::optional<std::string> DefaultFileSaver::saveAtExit()
{
    return saveMappingFile(filePath, routing());
}

} // namespace lumbrel
