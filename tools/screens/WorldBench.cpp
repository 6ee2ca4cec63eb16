#include "tools/screens/WorldBench.hpp"

#include <fcntl.h>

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

void run(const std::string& command) {
    const int status = std::system(command.c_str());
    if (status != 0) throw std::runtime_error("the screens' bench failed (status " + std::to_string(status) + "): " + command);
}

std::string host() { return quoted(std::getenv("MOORWICK_HOST")); }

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
    bench.populateSample = populateWorldSample;
    return bench;
}

}  // namespace moorwick::screens
