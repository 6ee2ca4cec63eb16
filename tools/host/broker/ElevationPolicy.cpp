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
    // Command lines may hold what their caller should have passed on
    // standard input: the log is the machine's owner's alone (a world of an
    // earlier version left it readable to all).
    int fd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    (void)::fchmod(fd, 0600);
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

std::string ElevationPolicy::log(size_t most) const {
    const int fd = ::open(logPath_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return {};
    struct stat st{};
    std::string text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // The latest requests, from the start of a line.
        const off_t size = st.st_size;
        const off_t from = size > static_cast<off_t>(most) ? size - static_cast<off_t>(most) : 0;
        text.resize(static_cast<size_t>(size - from));
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::pread(fd, text.data() + done, text.size() - done, from + static_cast<off_t>(done));
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        text.resize(done);
        if (from > 0) {
            const auto newline = text.find('\n');
            text.erase(0, newline == std::string::npos ? text.size() : newline + 1);
        }
    }
    ::close(fd);
    return text;
}

}  // namespace moorwick::host
