#include "tools/host/world/Subprocess.hpp"

#include "tools/host/client/HostError.hpp"
#include "tools/host/world/WorldNamespace.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace moorwick::host {

namespace {

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Feeds stdin and drains stdout and stderr together so that neither pipe can
// fill up and stall the child.
void pump(int inFd, const std::string& input, int outFd, int errFd, size_t limit, SubprocessResult& result) {
    size_t written = 0;
    if (inFd >= 0 && input.empty()) {
        ::close(inFd);
        inFd = -1;
    }
    while (outFd >= 0 || errFd >= 0 || inFd >= 0) {
        pollfd fds[3];
        int count = 0;
        int outIndex = -1, errIndex = -1, inIndex = -1;
        if (outFd >= 0) { outIndex = count; fds[count++] = {outFd, POLLIN, 0}; }
        if (errFd >= 0) { errIndex = count; fds[count++] = {errFd, POLLIN, 0}; }
        if (inFd >= 0) { inIndex = count; fds[count++] = {inFd, POLLOUT, 0}; }
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        auto drain = [&](int& fd, short revents, std::string& into) {
            if (!(revents & (POLLIN | POLLHUP | POLLERR))) return;
            char buffer[65536];
            ssize_t n = ::read(fd, buffer, sizeof(buffer));
            if (n > 0) {
                const size_t kept = std::min(static_cast<size_t>(n), limit - std::min(limit, into.size()));
                into.append(buffer, kept);
                if (kept < static_cast<size_t>(n)) result.outputCut = true;
            } else if (n == 0 || errno != EINTR) {
                ::close(fd);
                fd = -1;
            }
        };
        if (outIndex >= 0) drain(outFd, fds[outIndex].revents, result.stdoutText);
        if (errIndex >= 0) drain(errFd, fds[errIndex].revents, result.stderrText);
        if (inIndex >= 0 && (fds[inIndex].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = ::write(inFd, input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<size_t>(n);
            if (n < 0 && errno != EINTR && errno != EAGAIN) written = input.size();
            if (written >= input.size()) { ::close(inFd); inFd = -1; }
        }
    }
}

}  // namespace

namespace {

// What an approved administrator keeps: owners, modes, flags, signals and
// identities of files and processes in the world. What goes is what could
// leave it.
const int capabilitiesBeyondTheWorld[] = {
    CAP_SYS_ADMIN, CAP_SYS_MODULE, CAP_SYS_RAWIO, CAP_MKNOD, CAP_SYS_PTRACE, CAP_DAC_READ_SEARCH,
    CAP_SYS_BOOT, CAP_SYS_TIME, CAP_NET_ADMIN, CAP_NET_RAW, CAP_SETPCAP, CAP_SETFCAP, CAP_SYSLOG,
    CAP_MAC_ADMIN, CAP_MAC_OVERRIDE, CAP_AUDIT_CONTROL, CAP_BPF, CAP_PERFMON, CAP_CHECKPOINT_RESTORE,
    CAP_SYS_CHROOT,
};

bool confine() {
    for (int capability : capabilitiesBeyondTheWorld)
        if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0 && errno != EINVAL) return false;
    return true;
}

}  // namespace

bool dropToUser(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
    if (!world_namespace::enter()) return false;
    if (::setgroups(groups.size(), groups.data()) != 0) return false;
    if (::setresgid(gid, gid, gid) != 0) return false;
    // The machine's root is a stranger in the world's user namespace, so the
    // kernel does not clear the capabilities at setresuid as it does when
    // root of the namespace becomes a user, and a process that never execs
    // (the user's launchd) would keep every one of them: they go by hand,
    // the bounding set first while CAP_SETPCAP is still held.
    for (int capability = 0; capability < 64; ++capability)
        if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0 && errno != EINVAL) return false;
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) return false;
    if (::setresuid(uid, uid, uid) != 0) return false;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[2]{};
    if (::syscall(SYS_capset, &header, none) != 0) return false;
    __user_cap_data_struct held[2]{};
    if (::syscall(SYS_capget, &header, held) != 0) return false;
    for (const auto& half : held)
        if (half.effective || half.permitted || half.inheritable) {
            errno = EPERM;
            return false;
        }
    for (int capability = 0; capability < 64; ++capability)
        if (::prctl(PR_CAPBSET_READ, capability, 0, 0, 0) == 1 ||
            ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, capability, 0, 0) == 1) {
            errno = EPERM;
            return false;
        }
    // Nothing a world process runs gains rights from its file: no
    // set-user-ID, no file capabilities.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
}

namespace {

static_assert(strangerId < world_namespace::idBase, "the stranger must have no id of a world");

bool becomeStranger() {
    const gid_t stranger = strangerId;
    if (::setgroups(1, &stranger) != 0 || ::setresgid(stranger, stranger, stranger) != 0) return false;
    for (int capability = 0; capability < 64; ++capability)
        if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0 && errno != EINVAL) return false;
    // Leaving uid 0 in the machine's namespace empties every other set.
    if (::setresuid(strangerId, strangerId, strangerId) != 0) return false;
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
}

}  // namespace

bool becomeWorldRoot() {
    // Entering a user namespace hands a process a full bounding set again:
    // the set is narrowed once inside, where it then holds for good, and
    // what the process already holds is cut down to it.
    if (world_namespace::descriptor() >= 0) {
        const gid_t wheel = 0;
        if (!world_namespace::enter() || ::setgroups(1, &wheel) != 0 || ::setresgid(0, 0, 0) != 0 ||
            ::setresuid(0, 0, 0) != 0)
            return false;
    }
    if (!confine()) return false;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    for (int capability : capabilitiesBeyondTheWorld) {
        const unsigned bit = 1u << (capability % 32);
        data[capability / 32].effective &= ~bit;
        data[capability / 32].permitted &= ~bit;
        data[capability / 32].inheritable &= ~bit;
    }
    if (::syscall(SYS_capset, &header, data) != 0) return false;
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
}

SubprocessResult runSubprocess(const std::vector<std::string>& argv, const SubprocessOptions& options) {
    if (argv.empty()) throw HostError(HostErrorCode::invalidRequest, "empty command");
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw systemFailure("pipe", errno);
    if (::pipe2(out, O_CLOEXEC) != 0) throw systemFailure("pipe", errno);
    if (::pipe2(err, O_CLOEXEC) != 0) throw systemFailure("pipe", errno);
    std::vector<std::string> args = argv;
    std::vector<std::string> env = options.environment.value_or(std::vector<std::string>{});
    auto argp = pointers(args);
    auto envp = pointers(env);

    pid_t pid = ::fork();
    if (pid < 0) throw systemFailure("fork", errno);
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (options.newSession) ::setsid();
        if (options.confineRoot && !becomeWorldRoot()) _exit(126);
        if (options.uid && !dropToUser(*options.uid, options.gid, options.groups)) _exit(126);
        if (options.asStranger && !becomeStranger()) _exit(126);
        if (!options.workingDirectory.empty() && ::chdir(options.workingDirectory.c_str()) != 0) _exit(126);
        if (options.environment) ::execve(argp[0], argp.data(), envp.data());
        else ::execv(argp[0], argp.data());
        const char* message = "cannot run the helper program\n";
        (void)!::write(2, message, std::strlen(message));
        _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    SubprocessResult result;
    pump(in[1], options.standardInput.value_or(""), out[0], err[0], options.outputLimit, result);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::string runChecked(const std::vector<std::string>& argv, const SubprocessOptions& options) {
    SubprocessResult result = runSubprocess(argv, options);
    if (result.status != 0) {
        std::string text = result.stderrText.empty() ? result.stdoutText : result.stderrText;
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        throw HostError(HostErrorCode::systemFailure,
                        argv[0] + " failed with status " + std::to_string(result.status) + ": " + text);
    }
    return result.stdoutText;
}

}  // namespace moorwick::host
