#include "tools/host/client/WorldPaths.hpp"

#include <cstdlib>
#include <string_view>

namespace moorwick::host::world_paths {

std::string brokerSocketPath() {
    if (const char* custom = std::getenv("MOORWICK_HOST_SOCKET"); custom && *custom) return custom;
    return brokerSocket;
}

std::string registryPath() {
    if (const char* custom = std::getenv("MOORWICK_HOST_REGISTRY"); custom && *custom) return custom;
    return registry;
}

bool insideWorld() {
    const char* marker = std::getenv("MOORWICK_SANDBOX");
    return marker && std::string_view(marker) == "1";
}

}  // namespace moorwick::host::world_paths
