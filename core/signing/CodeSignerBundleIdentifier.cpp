#include "core/signing/CodeSignerError.hpp"

#include "platform/PropertyList.hpp"
#include "platform/UniqueFd.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick {
namespace {

// An information file is small; anything larger is not one.
constexpr off_t maximumInfoSize = 16 * 1024 * 1024;

}  // namespace

std::optional<std::string> CodeSigner::bundleIdentifier(const std::string& appURL) {
    // Non-blocking, so a FIFO planted in a bundle cannot hold the caller.
    UniqueFd fd(::open((appURL + "/Contents/Info.plist").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st{};
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > maximumInfoSize)
        return std::nullopt;
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
        if (static_cast<off_t>(bytes.size()) > maximumInfoSize) return std::nullopt;
    }
    try {
        plist::Value info = plist::Value::parse(bytes);
        if (!info.isDictionary()) return std::nullopt;
        return info.string("CFBundleIdentifier");
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace moorwick
