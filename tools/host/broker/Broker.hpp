#pragma once
// The root broker of a world: a root process listening on a Unix socket that
// does, after checking who asks and for what, what the user may not do
// alone: the disk and mount work of the disk arbitration daemon and the
// administrator rights of an approved password prompt.
#include "tools/host/broker/DiskCommandPolicy.hpp"
#include "tools/host/broker/ElevationPolicy.hpp"
#include "tools/host/client/WorldPaths.hpp"
#include "tools/host/disks/DiskManager.hpp"
#include "tools/host/world/WorldUser.hpp"

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/socket.h>
#include <thread>

namespace moorwick::host {

class Broker {
public:
    using Populate = std::function<nlohmann::json()>;

    Broker(DiskManager& disks, const ElevationPolicy& elevation, WorldUser user, Populate populate,
           std::string diskCommandPolicyPath = world_paths::diskCommandPolicy);
    ~Broker();

    // Listens at `socketPath` (mode 0666: the peer check decides) and serves
    // every connection on a thread of its own.
    void start(const std::string& socketPath);
    void stop();

    // One request from a peer; public so tests can drive it without a socket.
    // `connection` is the peer's socket (-1 without one), watched while a
    // "hang" elevation waits for the caller to give up.
    nlohmann::json handle(const nlohmann::json& request, const ucred& peer, int connection);

private:
    void acceptLoop();
    void serve(int fd);
    nlohmann::json elevate(const nlohmann::json& request, const ucred& peer, int connection);

    DiskManager& disks_;
    const ElevationPolicy& elevation_;
    DiskCommandPolicy diskCommands_;
    WorldUser user_;
    Populate populate_;
    int listenFd_ = -1;
    std::string socketPath_;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
};

}  // namespace moorwick::host
