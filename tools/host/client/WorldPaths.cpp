#include "tools/host/client/WorldPaths.hpp"

#include <cstdlib>
#include <sys/stat.h>
#include <string_view>

namespace moorwick::host::world_paths {

std::string brokerSocketPath() {
    if (const char* custom = std::getenv("MOORWICK_HOST_SOCKET"); custom && *custom) return custom;
    // The bench's socket is reached through the descriptor (its folder is
    // root's); a descriptor that is gone or no socket leaves the world's own.
    if (const char* bench = std::getenv("MOORWICK_BENCH_FD"); bench && *bench) {
        char* end = nullptr;
        const long fd = std::strtol(bench, &end, 10);
        struct stat st{};
        if (*end == '\0' && fd > 2 && fd < 65536 && ::fstat(static_cast<int>(fd), &st) == 0 && S_ISSOCK(st.st_mode))
            return "/proc/self/fd/" + std::to_string(fd);
    }
    return brokerSocket;
}

std::string registryPath() {
    if (const char* custom = std::getenv("MOORWICK_HOST_REGISTRY"); custom && *custom) return custom;
    return registry;
}

std::string inStateFolder(const std::string& worldPath) {
    const std::string state = hostState;
    if (worldPath == state) return ".";
    if (worldPath.rfind(state + "/", 0) == 0) return "./" + worldPath.substr(state.size() + 1);
    return worldPath;
}

bool insideWorld() {
    const char* marker = std::getenv("MOORWICK_SANDBOX");
    return marker && std::string_view(marker) == "1";
}

}  // namespace moorwick::host::world_paths
