#include "tools/host/broker/ElevationPolicy.hpp"

#include "tools/host/broker/PolicyFile.hpp"
#include "tools/host/client/HostError.hpp"

#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>
#include <unistd.h>
#include <utility>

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

ElevationPolicy::ElevationPolicy(std::string policyPath, std::string logPath, size_t logLimit)
    : policyPath_(std::move(policyPath)), logPath_(std::move(logPath)), logLimit_(logLimit) {}

namespace {

// The first `room` bytes of `text`, cut before a character they would split.
std::string prefixOf(const std::string& text, size_t room) {
    if (text.size() <= room) return text;
    while (room > 0 && (static_cast<unsigned char>(text[room]) & 0xC0) == 0x80) --room;
    return text.substr(0, room);
}

// The last `most` bytes of the file at `path` (none when it is missing), and
// whether more came before them.
std::pair<std::string, bool> lastBytes(const std::string& path, size_t most) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return {};
    struct stat st{};
    std::string text;
    bool cut = false;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const off_t size = st.st_size;
        const off_t from = size > static_cast<off_t>(most) ? size - static_cast<off_t>(most) : 0;
        cut = from > 0;
        text.resize(static_cast<size_t>(size - from));
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::pread(fd, text.data() + done, text.size() - done, from + static_cast<off_t>(done));
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        text.resize(done);
    }
    ::close(fd);
    return {text, cut};
}

}  // namespace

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
    // A request may carry a MiB of arguments, and anyone served may ask:
    // what one line keeps of them is bounded, and says what it left out.
    nlohmann::json kept = nlohmann::json::array();
    size_t room = recordedCommandLine, bytes = 0;
    for (const auto& argument : argv) {
        bytes += argument.size();
        if (room == 0) continue;
        const std::string part = prefixOf(argument, room);
        kept.push_back(part);
        room = part.size() < argument.size() ? 0 : room - part.size();
    }
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    nlohmann::json line{{"time", std::chrono::duration_cast<std::chrono::milliseconds>(now).count()},
                        {"uid", uid}, {"argv", kept}, {"argc", argv.size()}, {"argvBytes", bytes},
                        {"answer", elevationAnswerName(answer)}};
    const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    // Command lines may hold what their caller should have passed on
    // standard input: the log is the machine's owner's alone (a world of an
    // earlier version left it readable to all). Requests are served at once:
    // the lock keeps a line and the rotation after it together, and a log
    // rotated by another request meanwhile is opened again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int fd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return;
        struct stat held{}, named{};
        if (::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &held) != 0 ||
            ::stat(logPath_.c_str(), &named) != 0 || held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
            ::close(fd);
            continue;
        }
        (void)::fchmod(fd, 0600);
        (void)!::write(fd, text.data(), text.size());
        if (::fstat(fd, &held) == 0 && static_cast<size_t>(held.st_size) >= logLimit_)
            ::rename(logPath_.c_str(), (logPath_ + ".1").c_str());
        ::close(fd);
        return;
    }
}

std::string ElevationPolicy::log(size_t most) const {
    auto [text, cut] = lastBytes(logPath_, most);
    if (!cut && text.size() < most) {
        auto [older, olderCut] = lastBytes(logPath_ + ".1", most - text.size());
        text = older + text;
        cut = olderCut;
    }
    // The latest requests, from the start of a line.
    if (cut) {
        const auto newline = text.find('\n');
        text.erase(0, newline == std::string::npos ? text.size() : newline + 1);
    }
    return text;
}

}  // namespace moorwick::host
