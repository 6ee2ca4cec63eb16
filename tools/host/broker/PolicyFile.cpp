#include "tools/host/broker/PolicyFile.hpp"

#include "tools/host/client/HostError.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick::host::policy_file {

// The files lie beneath the state folder, whose entries the world's root can
// replace: neither reading nor writing follows a link, and only a regular
// file is believed.
std::optional<std::string> read(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::string text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char buffer[256];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) text.assign(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    const size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return std::nullopt;
    return text.substr(begin, text.find_first_of(" \t\r\n", begin) - begin);
}

void write(const std::string& path, const std::string& word, const std::string& what) {
    const std::string temporary = path + ".tmp";
    ::unlink(temporary.c_str());  // a stale or planted entry never receives the text
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw systemFailure("cannot write the " + what, errno);
    const std::string text = word + "\n";
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                         ::fchmod(fd, 0644) == 0;
    const int error = errno;
    ::close(fd);
    if (!written) throw systemFailure("cannot write the " + what, error);
    if (::rename(temporary.c_str(), path.c_str()) != 0) throw systemFailure("cannot write the " + what, errno);
}

}  // namespace moorwick::host::policy_file
