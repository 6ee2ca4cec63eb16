#include "tools/screens/WorldBench.hpp"

#include "platform/files/WatchedWritesFileSystem.hpp"

#include <fcntl.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace moorwick::screens {
namespace {

std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A command that keeps quiet when it works still says why it failed: its
// error output is kept aside and shown with the failure.
void run(std::string command) {
    const std::string quiet = " >/dev/null 2>&1";
    std::string errors;
    if (command.size() >= quiet.size() && command.compare(command.size() - quiet.size(), quiet.size(), quiet) == 0) {
        char path[] = "/tmp/screens-bench-errors-XXXXXX";
        const int fd = ::mkstemp(path);
        if (fd >= 0) {
            ::close(fd);
            errors = path;
            command.replace(command.size() - quiet.size(), quiet.size(), " >/dev/null 2>" + quoted(static_cast<const std::string&>(errors)));
        }
    }
    const int status = std::system(command.c_str());
    std::string said;
    if (!errors.empty()) {
        std::ifstream in(errors);
        said.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        ::unlink(errors.c_str());
    }
    if (status != 0)
        throw std::runtime_error("the screens' bench failed (status " + std::to_string(status) + "): " + command +
                                 (said.empty() ? std::string() : "\n" + said));
}

std::string host() { return quoted(std::getenv("MOORWICK_HOST")); }

// What the data page's runs need besides: an encrypted drive, a volume locked or made read-only
// again, files laid out as a person leaves them.
void addDataPageBench(screen_bench::Bench& bench) {
    bench.attachEncrypted = [](const std::string& name, const std::string& size, const std::string& passphrase) {
        // The passphrase goes on standard input, never on a command line.
        const int status = [&] {
            FILE* pipe = ::popen((host() + " disk attach " + quoted(name) + " --size " + quoted(size) +
                                  " --encrypted >/dev/null 2>&1")
                                     .c_str(),
                                 "w");
            if (!pipe) return -1;
            std::fprintf(pipe, "%s\n", passphrase.c_str());
            return ::pclose(pipe);
        }();
        if (status != 0) throw std::runtime_error("the screens' bench could not attach the encrypted drive " + name);
        return "/Volumes/" + name;
    };
    bench.lockVolume = [](const std::string& volumeUUID) {
        run(host() + " volume lock " + quoted(volumeUUID) + " >/dev/null");
    };
    bench.writeFile = [](const std::string& path, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) throw std::runtime_error("the screens' bench cannot write " + path);
    };
    bench.move = [](const std::string& from, const std::string& to) {
        std::filesystem::create_directories(std::filesystem::path(to).parent_path());
        run("mv " + quoted(from) + " " + quoted(to));
    };
    bench.copy = [](const std::string& from, const std::string& to) {
        std::filesystem::create_directories(std::filesystem::path(to).parent_path());
        run("cp -a " + quoted(from) + " " + quoted(to));
    };
    bench.setMode = [](const std::string& path, int mode) {
        if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0)
            throw std::runtime_error("the screens' bench cannot change the mode of " + path);
    };
    bench.remountReadOnly = [](const std::string& mountPoint) {
        run(host() + " volume update " + quoted(mountPoint) + " -o rdonly >/dev/null");
    };
}

// A drive of a file system of its own choosing, such as one that keeps no file owners.
std::string attachFormattedDrive(const std::string& name, const std::string& size, const std::string& format) {
    run(host() + " disk attach " + quoted(name) + " --size " + quoted(size) + " --format " + quoted(format) +
        " >/dev/null 2>&1");
    return "/Volumes/" + name;
}

// The sample applications and the user's data beside them, laid out once.
void populateWorldSample() { run("[ -e /Applications/WeChat.app ] || " + host() + " populate >/dev/null"); }

}  // namespace

std::optional<screen_bench::Bench> worldBench() {
    const char* sandbox = std::getenv("MOORWICK_SANDBOX");
    if (!sandbox || std::string(sandbox) != "1" || !std::getenv("MOORWICK_HOST") || !std::getenv("MOORWICK_BENCH_FD") ||
        ::access("/dev/loop-control", F_OK) != 0)
        return std::nullopt;
    screen_bench::Bench bench;
    bench.attach = [](const std::string& name, const std::string& size) {
        run(host() + " disk attach " + quoted(name) + (size.empty() ? std::string() : " --size " + quoted(size)) +
            " >/dev/null 2>&1");
        return "/Volumes/" + name;
    };
    bench.attachPhysical = [](const std::string& name, const std::string& size) {
        run(host() + " disk attach " + quoted(name) + " --physical" +
            (size.empty() ? std::string() : " --size " + quoted(size)) + " >/dev/null 2>&1");
        return "/Volumes/" + name;
    };
    bench.attachFormatted = attachFormattedDrive;
    bench.holdOpen = [](const std::string& path) -> std::function<void()> {
        const int held = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
        if (held < 0) throw std::runtime_error("cannot hold " + path + " open");
        return [held] { ::close(held); };
    };
    bench.keepWriting = [](const std::string& path) -> std::function<void()> {
        const pid_t shell = ::fork();
        if (shell < 0) throw std::runtime_error("cannot start a writer of " + path);
        if (shell == 0) {
            // A session of its own, so that its helper goes with it.
            ::setsid();
            ::execl("/bin/bash", "bash", "-c", "while :; do sleep 3600 3>>\"$0\"; done", path.c_str(), (char*)nullptr);
            ::_exit(127);
        }
        return [shell] {
            ::kill(-shell, SIGTERM);
            ::waitpid(shell, nullptr, 0);
        };
    };
    bench.beforeEveryWrite = [](std::function<void()> step) -> std::function<void()> {
        // Kept for good: a writer may still be inside it when the watch ends.
        static std::mutex kept;
        static std::vector<std::unique_ptr<files::WatchedWritesFileSystem>> watches;
        std::lock_guard lock(kept);
        watches.push_back(std::make_unique<files::WatchedWritesFileSystem>(std::move(step)));
        auto scope = std::make_shared<std::optional<files::ScopedFileSystem>>(std::in_place, *watches.back());
        return [scope] { scope->reset(); };
    };
    bench.pull = [](const std::string& name) { run(host() + " disk detach " + quoted(name) + " >/dev/null"); };
    bench.populateExternal = [](const std::string& volume) {
        run(host() + " populate --external " + quoted(volume) + " >/dev/null");
    };
    bench.copyApplication = [](const std::string& name, const std::string& folder, int megabytes) {
        const std::string app = folder + "/" + name;
        // The world's sample applications, laid out the first time.
        std::string script = "{ [ -e " + quoted("/Applications/" + name) + " ] || " + host() + " populate >/dev/null; } && mkdir -p " + quoted(folder) + " && cp -a " + quoted("/Applications/" + name) + " " +
                             quoted(folder + "/");
        if (megabytes > 0)
            script += " && mkdir -p " + quoted(app + "/Contents/Resources/Packs") + " && for i in $(seq 1 " +
                      std::to_string(megabytes) + "); do head -c 1048576 /dev/urandom > " +
                      quoted(app + "/Contents/Resources/Packs") + "/pack-$i.bin || exit 1; done";
        run(script);
    };
    bench.sampleFile = [](const std::string& path, int kilobytes) {
        run("head -c " + std::to_string(kilobytes * 1024) + " /dev/urandom > " + quoted(path));
    };
    bench.link = [](const std::string& path, const std::string& target) {
        run("ln -s " + quoted(target) + " " + quoted(path));
    };
    addDataPageBench(bench);
    bench.populateSample = populateWorldSample;
    return bench;
}

}  // namespace moorwick::screens
