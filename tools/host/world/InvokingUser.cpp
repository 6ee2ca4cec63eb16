/*
 * Reads a file with the rights of the user who started the program, even when it runs as root
 * through sudo. A forked child drops to that user, opens and checks the file, and sends its bytes
 * through a pipe, so the parent keeps its own identity. The parent collects the bytes up to the
 * limit, then learns from the exit status whether they count. On failure nothing is returned and
 * the reason is left in why.
 */
#include "tools/host/world/InvokingUser.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace moorwick::host {

namespace {

// The whole text must be a number: "1000" passes, while a null, "", "12x" or an overflowing value
// gives nothing.
std::optional<unsigned long> number(const char* text) {
    if (!text || !*text) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || !end || *end) return std::nullopt;
    return value;
}

// Exit codes of the child that are no errno: it reports errno values only below 253, so the
// meanings cannot collide.
constexpr int notRegular = 254;
constexpr int tooLarge = 253;

}  // namespace

// SUDO_UID counts only when the real uid is 0; otherwise any user could name another through the
// environment.
uid_t invokingUid() {
    if (::getuid() == 0)
        if (auto sudo = number(std::getenv("SUDO_UID"))) return static_cast<uid_t>(*sudo);
    return ::getuid();
}

std::optional<std::string> readAsInvokingUser(const std::string& path, size_t limit, std::string& why) {
    const uid_t uid = invokingUid();
    gid_t gid = ::getgid();
    std::vector<gid_t> groups;
    if (uid != ::getuid()) {
        // A sudo caller's groups are its account's; one unknown to the
        // machine gets its SUDO_GID (or its uid as group) and nothing more.
        const passwd* account = ::getpwuid(uid);
        if (auto sudo = number(std::getenv("SUDO_GID"))) gid = static_cast<gid_t>(*sudo);
        else gid = account ? account->pw_gid : static_cast<gid_t>(uid);
        groups.push_back(gid);
        if (account) {
            // When 64 entries are too few, getgrouplist fails and puts the needed number in count,
            // which sizes the second try.
            int count = 64;
            groups.resize(static_cast<size_t>(count));
            if (::getgrouplist(account->pw_name, gid, groups.data(), &count) < 0) {
                groups.resize(static_cast<size_t>(count));
                ::getgrouplist(account->pw_name, gid, groups.data(), &count);
            }
            groups.resize(static_cast<size_t>(std::max(count, 1)));
        }
    }
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        why = std::string("pipe: ") + std::strerror(errno);
        return std::nullopt;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        why = std::string("fork: ") + std::strerror(errno);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return std::nullopt;
    }
    // The child leaves only through _exit, so the parent's buffered output and exit handlers do
    // not run twice. Groups and gid are changed before the uid, since giving up uid 0 takes away
    // the right to change them.
    if (pid == 0) {
        ::close(pipeFds[0]);
        ::signal(SIGPIPE, SIG_DFL);
        // Leaving uid 0 for good clears every capability of the machine's
        // root: the open is the caller's to win or lose.
        if (uid != ::getuid() && (::setgroups(groups.size(), groups.data()) != 0 ||
                                  ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0))
            _exit(EPERM);
        // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
        // terminal from becoming the controlling one.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) _exit(errno > 0 && errno < tooLarge ? errno : EIO);
        struct stat st{};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) _exit(notRegular);
        if (static_cast<unsigned long long>(st.st_size) > limit) _exit(tooLarge);
        char buffer[8192];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) _exit(errno > 0 && errno < tooLarge ? errno : EIO);
            if (n == 0) break;
            // A pipe may take less than it is offered, so the rest is written until all n bytes
            // are through.
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = ::write(pipeFds[1], buffer + done, static_cast<size_t>(n - done));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) _exit(EIO);
                done += w;
            }
        }
        _exit(0);
    }
    ::close(pipeFds[1]);
    std::string bytes;
    char buffer[8192];
    bool overflow = false;
    for (;;) {
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the child's write end is closed; whether it finished or failed shows in its
        // status.
        if (n <= 0) break;
        // The file may grow while it is read: what passes the limit is not kept.
        if (bytes.size() + static_cast<size_t>(n) > limit) {
            overflow = true;
            break;
        }
        bytes.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    // The read end is closed before this wait, so a child still writing after an overflow gets
    // SIGPIPE and ends instead of blocking forever.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : EIO;
    // Overflow is tested first, as a child ended by SIGPIPE would otherwise be reported as EIO.
    if (overflow || code == tooLarge) {
        why = "it holds more than " + std::to_string(limit) + " bytes";
        return std::nullopt;
    }
    if (code == notRegular) {
        why = "it is no regular file";
        return std::nullopt;
    }
    // Bytes received before a read error are dropped, so a partial file is not returned as a whole
    // one.
    if (code != 0) {
        why = "uid " + std::to_string(uid) + " cannot read it: " + std::strerror(code);
        return std::nullopt;
    }
    return bytes;
}

}  // namespace moorwick::host
