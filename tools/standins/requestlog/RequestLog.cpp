#include "tools/standins/requestlog/RequestLog.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick::standin {

void recordRequest(const char* logPath, const std::vector<std::string>& arguments, int status) {
    nlohmann::json entry = {{"uid", ::getuid()}, {"arguments", arguments}, {"status", status}};
    const std::string line = entry.dump() + "\n";
    // Shared by the user's calls and root's: whoever makes the file leaves it writable to both.
    int fd = ::open(logPath, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && st.st_uid == ::getuid()) (void)::fchmod(fd, 0666);
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

}  // namespace moorwick::standin
