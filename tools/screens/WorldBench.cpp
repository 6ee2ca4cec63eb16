/*
 * Fills a bench with functions that act on the sandbox world, mostly by building shell commands
 * and handing them to one runner that throws when a command fails. worldBench first checks that
 * the process is in such a world and answers nothing otherwise; the functions it stores rely on
 * that check, since they read the host's path from the environment when called. Arguments taken
 * from callers are quoted before they enter a command. Functions that start something lasting,
 * such as an open file, a writer or a watch, hand back another function that ends it. The
 * installed program and the release host are made on first use and then kept for the process.
 */
#include "tools/screens/WorldBench.hpp"

#include "platform/files/WatchedWritesFileSystem.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/portable/Sha256.hpp"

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

// Inside single quotes the shell expands nothing, so only the quote itself needs care: it closes
// the string, adds an escaped quote and opens it again. The text it's becomes 'it'\''s', and an
// empty text still yields an argument, ''.
std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A command that keeps quiet when it works still says why it failed: its
// error output is kept aside and shown with the failure.
void run(std::string command) {
    // The match is on the exact ending. A command that ends in ">/dev/null" alone is left as it
    // is, and its errors go straight to this process's error output.
    const std::string quiet = " >/dev/null 2>&1";
    std::string errors;
    if (command.size() >= quiet.size() && command.compare(command.size() - quiet.size(), quiet.size(), quiet) == 0) {
        char path[] = "/tmp/screens-bench-errors-XXXXXX";
        const int fd = ::mkstemp(path);
        // Without a temporary file the command still runs in its quiet form; only the explanation
        // of a failure is lost.
        if (fd >= 0) {
            ::close(fd);
            errors = path;
            // The redirection belongs to the last command of a chain: in "a && b >/dev/null 2>&1"
            // only b's errors are kept aside, while those of a still reach the terminal.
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
    // This is the wait status as std::system gives it, not the exit code: on Linux a command that
    // exits with 1 is reported as status 256.
    if (status != 0)
        throw std::runtime_error("the screens' bench failed (status " + std::to_string(status) + "): " + command +
                                 (said.empty() ? std::string() : "\n" + said));
}

// MOORWICK_HOST must be set, as a null pointer cannot become a string. worldBench makes no bench
// without it.
std::string host() { return quoted(std::getenv("MOORWICK_HOST")); }

// The team of the build's test authority, which seals the sample applications too.
const char* const sealingTeam = "MWTEST0001";

// What the data page's runs need besides: an encrypted drive, a volume locked or made read-only
// again, files laid out as a person leaves them.
void addDataPageBench(screen_bench::Bench& bench) {
    bench.attachEncrypted = [](const std::string& name, const std::string& size, const std::string& passphrase) {
        // The passphrase goes on standard input, never on a command line.
        const int status = [&] {
            // The command reads its standard input from this pipe. pclose then closes the pipe,
            // waits for the command and gives its status, so the drive's attachment has succeeded
            // or failed before the function goes on.
            FILE* pipe = ::popen((host() + " disk attach " + quoted(name) + " --size " + quoted(size) +
                                  " --encrypted >/dev/null 2>&1")
                                     .c_str(),
                                 "w");
            // A pipe that cannot be opened takes the same path as a failed command, since any
            // status but 0 throws below.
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
        // A failed open or write leaves the stream in its failed state, so this one test after the
        // flush covers opening, writing and flushing.
        if (!out.flush()) throw std::runtime_error("the screens' bench cannot write " + path);
    };
    bench.move = [](const std::string& from, const std::string& to) {
        std::filesystem::create_directories(std::filesystem::path(to).parent_path());
        run("mv " + quoted(from) + " " + quoted(to));
    };
    bench.copy = [](const std::string& from, const std::string& to) {
        std::filesystem::create_directories(std::filesystem::path(to).parent_path());
        // -a keeps modes, times and links, and copies folders with their contents.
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

// The program installed and its releases, and the host that serves them.
void addReleaseBench(screen_bench::Bench& bench) {
    bench.installedProgram = [] {
        // The initialiser runs on the first call only, and later calls answer the same path. If it
        // throws, the static stays unset and the next call tries again.
        static const std::string installed = [] {
            // The bundle whose resources the process uses, else the one the build made.
            const char* resources = std::getenv("MOORWICK_RESOURCES_DIR");
            const char* home = std::getenv("HOME");
            if (!home) throw std::runtime_error("the screens' bench finds no home folder to install the program in");
            std::string built = MOORWICK_BUILT_BUNDLE;
            if (resources) {
                // Trailing slashes go first, because parent_path of "X.app/Contents/Resources/"
                // only drops the slash. Two steps up from "X.app/Contents/Resources" then give
                // "X.app".
                std::string folder = resources;
                while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
                built = std::filesystem::path(folder).parent_path().parent_path().string();
            }
            const std::string folder = std::string(home) + "/Applications";
            const std::string app = folder + "/Moorwick.app";
            // The old copy is removed first: cp -R onto an existing folder would put the new
            // bundle inside it. The seal comes last, over the files as they were copied.
            run("mkdir -p " + quoted(folder) + " && rm -rf " + quoted(app) + " && cp -R " + quoted(static_cast<const std::string&>(built)) + " " +
                quoted(app) + " && /usr/bin/codesign -s " + quoted(sealingTeam) + " -f " + quoted(app) + " >/dev/null 2>&1");
            return app;
        }();
        return installed;
    };
    bench.packRelease = [](const std::string& version, const std::string& archive) {
        const std::string folder = std::filesystem::path(archive).parent_path().string() + "/release-" + version;
        const std::string app = folder + "/Moorwick.app";
        // The program is taken from the bench installed for the process, not from the bench being
        // filled here, so releases can be packed only after screen_bench::install has been given
        // one.
        run("rm -rf " + quoted(folder) + " && mkdir -p " + quoted(folder) + " && cp -R " +
            quoted(screen_bench::installed()->installedProgram()) + " " + quoted(app));
        const std::string info = app + "/Contents/Info.plist";
        plist::Value information = plist::Value::readFile(info);
        // Info.plist is covered by the seal, so the order matters: change the version, seal again,
        // then pack. The unnamed stream below is closed at the end of its statement, before
        // codesign reads the file.
        information.set("CFBundleShortVersionString", version);
        std::ofstream(info, std::ios::binary | std::ios::trunc) << information.serialize(plist::Format::xml);
        run("/usr/bin/codesign -s " + quoted(sealingTeam) + " -f " + quoted(app) + " >/dev/null 2>&1");
        // The old archive is removed so that nothing of it can remain. --keepParent makes
        // Moorwick.app itself the top entry of the archive, not its contents.
        run("rm -f " + quoted(archive) + " && /usr/bin/ditto -c -k --sequesterRsrc --keepParent " + quoted(app) + " " +
            quoted(archive) + " >/dev/null 2>&1");
        // Digest and size are taken from the same bytes, read back from the finished archive.
        std::ifstream in(archive, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return screen_bench::PackedRelease{Sha256::hex(bytes), static_cast<int64_t>(bytes.size())};
    };
    bench.releaseHost = [] {
        static const screen_bench::ReleaseHost host = [] {
            char made[] = "/tmp/screens-release-host-XXXXXX";
            if (!::mkdtemp(made)) throw std::runtime_error("the screens' bench cannot make the release host's folder");
            const std::string folder = made;
            // The certificate signs itself and names the address as a subject alternative name,
            // which is where TLS clients look for an IP address. -nodes leaves the key without a
            // passphrase, so the server can start unattended.
            run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 "
                "-addext subjectAltName=IP:127.0.0.1 -keyout " + quoted(folder + "/key.pem") + " -out " +
                quoted(folder + "/cert.pem") + " >/dev/null 2>&1");
            // The routes file exists, empty of routes, before the server is started with its path.
            std::ofstream(folder + "/routes.json") << "{}";
            // Started in the background for the process's life; it names its port on its first line.
            run("/usr/bin/python3 " + quoted(MOORWICK_RELEASE_SERVER) + " " + quoted(folder + "/routes.json") + " " +
                quoted(folder + "/requests.log") + " " + quoted(folder + "/cert.pem") + " " + quoted(folder + "/key.pem") +
                " > " + quoted(folder + "/port") + " 2>/dev/null </dev/null & for i in $(seq 1 100); do [ -s " +
                quoted(folder + "/port") + " ] && exit 0; sleep 0.1; done; exit 1");
            // The command above returned only once the port file had content, after at most 100
            // waits of 0.1 seconds, about ten seconds; otherwise run has thrown. So the first line
            // can be read now.
            screen_bench::ReleaseHost h;
            std::ifstream port(folder + "/port");
            std::string number;
            std::getline(port, number);
            h.root = "https://127.0.0.1:" + number;
            std::ifstream certificate(folder + "/cert.pem");
            h.certificate.assign(std::istreambuf_iterator<char>(certificate), std::istreambuf_iterator<char>());
            // The folder is captured by value, because this function outlives the initialiser's
            // local variables.
            h.route = [folder](const std::string& routes) {
                // Replaced whole: the server reads the file afresh for each request.
                std::ofstream(folder + "/routes.json.new", std::ios::trunc) << routes;
                // Renaming within one folder replaces the file in a single step, so a request sees
                // either the old routes or the new ones, never half a file.
                std::filesystem::rename(folder + "/routes.json.new", folder + "/routes.json");
            };
            return h;
        }();
        return host;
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
    // The null test must come before the comparison. The sandbox variable has to be exactly "1",
    // while for the host and the bench descriptor it is enough that they are set.
    if (!sandbox || std::string(sandbox) != "1" || !std::getenv("MOORWICK_HOST") || !std::getenv("MOORWICK_BENCH_FD") ||
        ::access("/dev/loop-control", F_OK) != 0)
        return std::nullopt;
    screen_bench::Bench bench;
    bench.attach = [](const std::string& name, const std::string& size) {
        // An empty size leaves the --size option out altogether.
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
        // O_CLOEXEC keeps the descriptor out of the commands the bench starts; a long-running one
        // would otherwise hold the file open after its release. Call the returned function once,
        // since the number may belong to another file afterwards.
        const int held = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
        if (held < 0) throw std::runtime_error("cannot hold " + path + " open");
        return [held] { ::close(held); };
    };
    bench.keepWriting = [](const std::string& path) -> std::function<void()> {
        // The child becomes a shell that receives the path as its $0 and starts one sleep after
        // another with the file open for appending. So another process holds the file open for
        // writing, though no bytes are added to it.
        const pid_t shell = ::fork();
        if (shell < 0) throw std::runtime_error("cannot start a writer of " + path);
        if (shell == 0) {
            // A session of its own, so that its helper goes with it.
            ::setsid();
            ::execl("/bin/bash", "bash", "-c", "while :; do sleep 3600 3>>\"$0\"; done", path.c_str(), (char*)nullptr);
            ::_exit(127);
        }
        // The negative number signals the whole process group that setsid gave the shell, so the
        // sleep holding the file ends too. waitpid then collects the shell, which would otherwise
        // remain as a zombie.
        return [shell] {
            ::kill(-shell, SIGTERM);
            ::waitpid(shell, nullptr, 0);
        };
    };
    bench.beforeEveryWrite = [](std::function<void()> step) -> std::function<void()> {
        // Kept for good: a writer may still be inside it when the watch ends.
        static std::mutex kept;
        // The vector holds pointers so that its growth moves only those: each scope refers to a
        // watch that must stay at its address.
        static std::vector<std::unique_ptr<files::WatchedWritesFileSystem>> watches;
        std::lock_guard lock(kept);
        watches.push_back(std::make_unique<files::WatchedWritesFileSystem>(std::move(step)));
        // std::function needs something it can copy, so the scope sits behind a shared pointer.
        // Calling the returned function ends the scope, a second call does nothing, and dropping
        // its last copy ends the scope as well.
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
        // Each pack is one mebibyte of random bytes, which do not compress: 3 gives pack-1.bin to
        // pack-3.bin. Zero or less adds none.
        if (megabytes > 0)
            script += " && mkdir -p " + quoted(app + "/Contents/Resources/Packs") + " && for i in $(seq 1 " +
                      std::to_string(megabytes) + "); do head -c 1048576 /dev/urandom > " +
                      quoted(app + "/Contents/Resources/Packs") + "/pack-$i.bin || exit 1; done";
        run(script);
    };
    // codesign prints its description on the error output, hence the 2>&1 before sed. A bundle
    // without a team gives an empty text or "not set"; both stop the chain, so run throws and
    // nothing is sealed.
    bench.sealAgain = [](const std::string& path) {
        // The maker's identity is the team its seal names (the world's test authorities).
        run("team=$(/usr/bin/codesign -dv " + quoted(path) + " 2>&1 | sed -n 's/^TeamIdentifier=//p') && [ -n \"$team\" ] && " +
            "[ \"$team\" != 'not set' ] && /usr/bin/codesign -s \"$team\" -f " + quoted(path) + " >/dev/null 2>&1");
    };
    bench.sampleFile = [](const std::string& path, int kilobytes) {
        // The size is in units of 1024 bytes: 4 makes a file of 4096.
        run("head -c " + std::to_string(kilobytes * 1024) + " /dev/urandom > " + quoted(path));
    };
    bench.link = [](const std::string& path, const std::string& target) {
        // The target goes into the link as written and need not exist.
        run("ln -s " + quoted(target) + " " + quoted(path));
    };
    addDataPageBench(bench);
    addReleaseBench(bench);
    bench.populateSample = populateWorldSample;
    return bench;
}

}  // namespace moorwick::screens
