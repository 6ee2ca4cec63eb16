#include "tools/host/broker/ElevationPolicy.hpp"

#include "tools/host/broker/PolicyFile.hpp"
#include "tools/host/client/HostError.hpp"

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace moorwick::host {

std::string elevationAnswerName(ElevationAnswer answer) {
    switch (answer) {
    case ElevationAnswer::approve: return "approve";
    case ElevationAnswer::cancel: return "cancel";
    case ElevationAnswer::hang: return "hang";
    }
    return "approve";
}

ElevationAnswer elevationAnswerFromName(const std::string& name) {
    if (name == "approve") return ElevationAnswer::approve;
    if (name == "cancel") return ElevationAnswer::cancel;
    if (name == "hang") return ElevationAnswer::hang;
    throw HostError(HostErrorCode::invalidRequest, "unknown elevation policy " + name + " (approve, cancel or hang)");
}

ElevationPolicy::ElevationPolicy(std::string policyPath, std::string logPath)
    : policyPath_(std::move(policyPath)), logPath_(std::move(logPath)) {}

ElevationAnswer ElevationPolicy::current() const {
    const auto word = policy_file::read(policyPath_);
    if (!word) return ElevationAnswer::approve;
    try {
        return elevationAnswerFromName(*word);
    } catch (const HostError&) {
        return ElevationAnswer::approve;
    }
}

void ElevationPolicy::set(ElevationAnswer answer) const {
    policy_file::write(policyPath_, elevationAnswerName(answer), "elevation policy");
}

void ElevationPolicy::record(unsigned uid, const std::vector<std::string>& argv, ElevationAnswer answer) const {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    nlohmann::json line{{"time", std::chrono::duration_cast<std::chrono::milliseconds>(now).count()},
                        {"uid", uid}, {"argv", argv}, {"answer", elevationAnswerName(answer)}};
    const std::string text = line.dump() + "\n";
    int fd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

}  // namespace moorwick::host
