/*
 * Runs a D-Bus session bus for the world's user and supplies the keyring daemon with its password.
 * start() writes the bus configuration and the service files, forks dbus-daemon as the user and
 * returns once its socket accepts connections; stop() ends that process, whose pid is in bus_. The
 * services are not started here: the bus runs the host tool with the subcommand in a service file
 * when its name is first needed. execDaemon() replaces the process that calls it.
 */
#include "tools/host/world/SessionKeyring.hpp"

#include "tools/host/client/HostError.hpp"
#include "tools/host/client/WorldPaths.hpp"
#include "tools/host/world/NotificationRecorder.hpp"
#include "tools/host/world/Subprocess.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <openssl/rand.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace moorwick::host {

namespace {

const std::string configPath = std::string(world_paths::hostState) + "/dbus-session.conf";
const std::string servicesDir = std::string(world_paths::hostState) + "/dbus-services";
// Read and written by the broker alone, in its state folder.
const std::string passwordPath = world_paths::inStateFolder(std::string(world_paths::hostState) + "/keyring-password");

// Replaces the whole file. The chmod makes the mode independent of the umask, so the bus, which
// runs as the user, can read the 0644 files.
void writeText(const std::string& path, const std::string& text, unsigned mode) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    if (!out) throw systemFailure("cannot write " + path, errno);
    out.close();
    ::chmod(path.c_str(), mode);
}

// Tests with a real connection, because the socket file appears at bind, before the bus listens on
// it. No D-Bus message is exchanged, and any failure just counts as not yet.
bool busAnswers(const std::string& socketPath) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

SessionKeyring::SessionKeyring(WorldUser user, std::string hostTool)
    : user_(std::move(user)), hostTool_(std::move(hostTool)) {}

// For uid 501 this is /private/var/run/user/501. start() puts the socket and the log there without
// creating the folder, so it must exist beforehand.
std::string SessionKeyring::runtimeDir() const { return "/private/var/run/user/" + std::to_string(user_.uid); }

std::string SessionKeyring::dataDir() const { return std::string(world_paths::hostState) + "/keyring"; }

std::string SessionKeyring::busAddress() const { return "unix:path=" + runtimeDir() + "/bus"; }

// What a client needs to reach this bus. The listen path in start() must stay the one busAddress()
// names.
std::vector<std::string> SessionKeyring::environment() const {
    return {"DBUS_SESSION_BUS_ADDRESS=" + busAddress(), "XDG_RUNTIME_DIR=" + runtimeDir()};
}

// Makes the password once and returns the stored one afterwards, because a keyring locked with one
// password won't open with another. A missing or empty file leads to a new one: 24 random bytes as
// 48 hex digits, so a byte 0x3f becomes "3f" and the text stays on one line for getline.
std::string SessionKeyring::password() {
    std::ifstream in(passwordPath);
    std::string existing;
    if (std::getline(in, existing) && !existing.empty()) return existing;
    unsigned char bytes[24];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) throw HostError(HostErrorCode::systemFailure, "no random bytes");
    std::ostringstream hex;
    for (unsigned char b : bytes) hex << "0123456789abcdef"[b >> 4] << "0123456789abcdef"[b & 15];
    writeText(passwordPath, hex.str() + "\n", 0600);
    return hex.str();
}

void SessionKeyring::start(const std::vector<std::string>& environment) {
    ::mkdir(servicesDir.c_str(), 0755);
    const std::string listen = runtimeDir() + "/bus";
    writeText(configPath,
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig>\n"
              "  <type>session</type>\n"
              "  <keep_umask/>\n"
              "  <listen>unix:path=" + listen + "</listen>\n"
              "  <auth>EXTERNAL</auth>\n"
              "  <servicedir>" + servicesDir + "</servicedir>\n"
              "  <policy context=\"default\">\n"
              "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
              "    <allow eavesdrop=\"true\"/>\n"
              "    <allow own=\"*\"/>\n"
              "  </policy>\n"
              "</busconfig>\n",
              0644);
    // Both names lead to the same command, so asking for either one starts the keyring.
    for (const char* name : {"org.freedesktop.secrets", "org.gnome.keyring"})
        writeText(servicesDir + "/" + name + ".service",
                  std::string("[D-BUS Service]\nName=") + name + "\nExec=" + hostTool_ + " keyring-daemon\n", 0644);
    // The notification center: a recorder of what the program announces.
    writeText(servicesDir + "/" + NotificationRecorder::busName + ".service",
              std::string("[D-BUS Service]\nName=") + NotificationRecorder::busName + "\nExec=" + hostTool_ +
                  " notification-service\n",
              0644);

    // Services inherit the bus's environment. Through it the keyring daemon keeps its files under
    // dataDir() and the notification recorder finds the bus and its folder.
    std::vector<std::string> env = environment;
    env.push_back("XDG_DATA_HOME=" + dataDir());
    for (const auto& entry : this->environment()) env.push_back(entry);
    std::vector<std::string> args{"/usr/bin/dbus-daemon", "--config-file=" + configPath, "--nofork", "--nopidfile"};
    // argv and envp point into the strings of args and env, so neither vector may change from here
    // until the execve.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::string logPath = runtimeDir() + "/session-bus.log";
    bus_ = ::fork();
    if (bus_ < 0) throw systemFailure("fork", errno);
    if (bus_ == 0) {
        // The bus and the daemons it starts report to a log of their own, not
        // into the output of the command the world runs. The log is the
        // user's, in its own folder of the world root: whatever the user
        // writes through the bus's descriptor comes off the world's bound,
        // and the file is opened with the user's rights alone.
        if (!dropToUser(user_.uid, user_.gid, user_.groups)) _exit(126);
        int devnull = ::open("/dev/null", O_RDWR);
        int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
        ::dup2(devnull, 0);
        ::dup2(log >= 0 ? log : devnull, 1);
        ::dup2(log >= 0 ? log : devnull, 2);
        ::setsid();
        ::execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!busAnswers(listen)) {
        int status = 0;
        // With WNOHANG this returns 0 while the bus runs and its pid once it has ended, which also
        // reaps it. Setting bus_ to -1 then keeps stop() from signalling a pid that may belong to
        // another process. After a timeout bus_ stays set, so stop() can still end the bus.
        if (::waitpid(bus_, &status, WNOHANG) == bus_) {
            bus_ = -1;
            throw HostError(HostErrorCode::systemFailure, "the session bus did not start");
        }
        if (std::chrono::steady_clock::now() > deadline)
            throw HostError(HostErrorCode::systemFailure, "the session bus did not answer within 5 seconds");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Waits until the bus has exited, leaving no zombie. A second call does nothing; the test for a
// positive pid matters because kill(-1) would signal every process the caller may reach.
void SessionKeyring::stop() {
    if (bus_ > 0) {
        ::kill(bus_, SIGTERM);
        int status = 0;
        ::waitpid(bus_, &status, 0);
    }
    bus_ = -1;
}

// Passes the password through standard input, where --unlock reads it, and so keeps it out of the
// argument list. The write end is closed before the exec so that the daemon sees the end of its
// input.
void SessionKeyring::execDaemon(const std::string& password) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) throw systemFailure("pipe", errno);
    const std::string line = password + "\n";
    // The pipe holds far more than one password line, so this never blocks.
    if (::write(pipeFds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        throw systemFailure("cannot hand the keyring password over", errno);
    ::close(pipeFds[1]);
    ::dup2(pipeFds[0], 0);
    ::close(pipeFds[0]);
    const char* argv[] = {"/usr/bin/gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets", nullptr};
    ::execv(argv[0], const_cast<char* const*>(argv));
    // Reached only when execv fails, as it doesn't return on success.
    throw systemFailure("cannot start the keyring daemon", errno);
}

}  // namespace moorwick::host
