#pragma once
// The root broker of a world: a root process listening on a Unix socket that
// does, after checking who asks and for what, what the user may not do
// alone: the disk and mount work of the disk arbitration daemon and the
// administrator rights of an approved password prompt.
#include "tools/host/broker/AutomationPolicy.hpp"
#include "tools/host/broker/DiskCommandPolicy.hpp"
#include "tools/host/broker/ElevationPolicy.hpp"
#include "tools/host/client/WorldPaths.hpp"
#include "tools/host/disks/DiskManager.hpp"
#include "tools/host/world/WorldUser.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace moorwick::host {

// Who is asking, as the broker tells from the peer's credentials.
enum class CallerRole {
    hostRoot,   // root of the machine: the sandbox itself, or a host tool reaching in (--state)
    worldRoot,  // a command approved through the world's administrator prompt
    worldUser,  // the world's user and every program running as it
};

// What one user of the broker may take of it, so that no caller can put it
// out of service for the others.
struct BrokerLimits {
    int connections = 64;           // open at once per role and socket
    size_t requestBytes = 1u << 20; // one request line
    int nesting = 32;               // brackets and braces of a request
    size_t values = 4096;           // values of a request (a list's items, an object's keys and values)
    std::chrono::milliseconds timeToSend{10000};  // from connecting to the end of the request
};

class Broker {
public:
    using Populate = std::function<nlohmann::json(const nlohmann::json& request)>;

    Broker(DiskManager& disks, const ElevationPolicy& elevation, WorldUser user, Populate populate,
           std::string diskCommandPolicyPath = world_paths::diskCommandPolicy, BrokerLimits limits = {});
    ~Broker();

    // Listens at `socketPath` (mode 0666: the peer check decides) and, when
    // given, at `benchPath`: the test bench's socket, in a folder only root
    // may enter, reached through a descriptor that the sandbox hands to the
    // command it runs (a test). Every connection is served on a thread of its own.
    void start(const std::string& socketPath, const std::string& benchPath = {});
    void stop();
    // The bench is the session of the command it was handed to: a process
    // of another session is turned away on the bench's socket, even holding
    // the descriptor (taken from the command with pidfd_getfd, say). Until
    // this is told, the bench's connections wait for it, briefly.
    void admitBenchSession(pid_t session);

    // One request from a peer; public so tests can drive it without a socket.
    // `connection` is the peer's socket (-1 without one), watched while a
    // "hang" elevation waits for the caller to give up. `bench` is true for
    // a request that came through the bench's socket: it may also do what
    // the machine's owner does (plug disks in, cut power, set the policies).
    // `descriptor` is what the peer handed over with its request (-1: none);
    // it stays the caller's to close.
    nlohmann::json handle(const nlohmann::json& request, const ucred& peer, int connection, bool bench = false,
                          int descriptor = -1);

    // The role of a peer; throws HostError(notPermitted) for anyone else.
    CallerRole roleOf(const ucred& peer) const;

private:
    struct Listener {
        int fd = -1;
        std::string path;
        bool bench = false;
        std::thread thread;
    };
    struct Slot {
        CallerRole role;
        bool bench;
    };
    void acceptLoop(Listener& listener);
    // One connection of the caller's share; HostError(busy) when it is used up.
    Slot takeSlot(CallerRole role, bool bench);
    void giveBack(const Slot& slot);
    void serve(int fd, const ucred& peer, Slot slot);
    nlohmann::json elevate(const nlohmann::json& request, CallerRole role, int connection);

    DiskManager& disks_;
    const ElevationPolicy& elevation_;
    DiskCommandPolicy diskCommands_;
    AutomationPolicy automation_;  // beside the disk command policy
    std::string diskImageToolPolicy_;  // beside it too: which disk image tool the system has
    std::atomic<bool> keepDeletedVolumes_{false};  // a deletion answers success and leaves the volume
    WorldUser user_;
    Populate populate_;
    BrokerLimits limits_;
    std::vector<std::unique_ptr<Listener>> listeners_;
    std::atomic<bool> stopping_{false};
    std::mutex slotsMutex_;  // guards slots_ only
    std::map<std::pair<int, bool>, int> slots_;  // open connections by role and socket
    bool inBenchSession(const ucred& peer);
    std::mutex benchMutex_;  // guards benchSession_ only
    std::condition_variable benchTold_;
    pid_t benchSession_ = 0;
};

}  // namespace moorwick::host
