// moorwick-move-matrix [--quick] [--work DIR] [--seed N] [--format apfs|exfat]
// The kill matrix of the application move. Each trial moves a sample
// application (odd names, a hard link, a sparse file, a link, extended
// attributes) out to an external folder or back, in a child process that is
// killed (SIGKILL, as a crash or a pulled plug ends it) at one fault point;
// then the next start's maintenance pass runs (each retryable record
// retried, the rest retired) and the outcome is judged:
//   recovered  one whole copy with the expected content, the old place
//              holding it or its portal, nothing else left;
//   lost       no whole copy of the expected content anywhere;
//   stuck      a record the pass could not finish, or a next move of the
//              application that fails;
//   leftovers  a hidden stage, a removal name or a stale copy left on disk.
// Besides the kills, a second set changes the application (same size) after
// the child was killed at each step after its copy, before the pass: the
// pass must end that move cleanly, and the next move copies the current
// application, once with that pass itself killed while it removes a stale
// copy. A third set changes only the mode of one of its files there. A
// fourth has a program hold a file of the application mapped shared and
// writable, written before the move began, and store through the mapping
// once more while the move is paused at each step after its copy (which
// moves no time of the file), then unmap it: the application in use must
// hold the store, or be the copy made before it with the old copy holding
// it kept on a record the pass keeps (counted as kept). With file flags at
// hand (a world's root service), the protected application's two
// suspension points are run too.
// A fifth set changes the application while its copy is paused (a file
// appended to, a new file, a mode), or once the copy was verified: the move
// must be refused or carry the change. Another gives the application what
// its copy refuses (a socket, a hard link to a file outside it, a file it
// may not read): the move must refuse and leave nothing behind, and once the
// cause is gone the next pass must not move the application by itself. A sixth cancels the move as the person does, through its task's
// control, at a random share of the copy's bytes or at a random step after
// it: a move not yet switched must be undone at once, its copies gone and
// its record with them, and a switched one finished; either way the next
// pass has nothing to do, and the same move, tried again, works at once.
// The moments come from a seed (--seed, 1 when not given).
// --format puts the external folder on a drive of the world formatted so (an
// exFAT drive keeps no modes, no hard links and no file identity across a
// mount; the judge then compares its copies without modes), and adds the
// drive's power cut and its pull after a kill, the pull followed by a pass
// without the drive: each must settle as a kill alone does.
// The moments come from a seed (--seed, 1 when not given). A seventh set has
// a process start holding a file of the application at a step drawn from the
// seed before the switch, in each way a program does (a descriptor or a
// mapping to write through, taken in a mount namespace of its own through a
// bind mount, a file whose very name ends as a removed one's, a helper run
// from its resources, a descriptor in flight over a unix socket), write
// through it once the move has ended and let go: the move must refuse with
// the application in its place holding the write, or, for the holder no
// table shows, keep the old copy's held file with the write where the person
// sees it (counted as kept).
// --quick runs a reduced set (the CI run); no option the whole matrix.
// Run it inside a world started with `moorwick-host run --bench`.
// Last line: trials=N fired=N recovered=N lost=N stuck=N leftovers=N kept=N
//            cancelled=N refused=N
// (cancelled: moves the cancel ended and undid; refused: moves that refused
// an application changed during their copy or held by a process; both
// settled and counted as recovered too).
#include "apps/relocation/AppMigrationService.hpp"
#include "apps/transfer/AppTransferTransaction.hpp"
#include "apps/transfer/AppUpdateProtectionStore.hpp"
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/DataTransferProgress.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/jobs/MigrationTaskControl.hpp"
#include "core/jobs/SystemUptime.hpp"
#include "core/jobs/TaskContext.hpp"
#include "platform/metadata/ExtendedAttributes.hpp"
#include "platform/metadata/FileFlags.hpp"
#include "platform/portable/Error.hpp"
#include "platform/portable/Sha256.hpp"
#include "tests/support/FileHolder.hpp"
#include "tests/support/MappedWriter.hpp"

#include "tools/bench/PausedChild.hpp"
#include "tools/bench/WorldDrive.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace moorwick;
using test::MappedWriter;
namespace fs = std::filesystem;

namespace {

enum class Direction { out, back };

// What is changed in the application while its move is paused.
enum class SourceChange { none, append, newFile, mode };

// What the application holds that its copy refuses: a socket, a hard link to
// a file outside it, a file it may not read.
enum class Refusal { none, socket, outsideHardLink, unreadableFile };

struct Trial {
    Direction direction;
    std::string fault;
    bool changesSource = false;  // a same-size change after the kill, before the pass
    bool protectedApp = false;   // the application carries the program's update protection
    std::string passFault{};     // where the first maintenance pass is killed too, when set
    bool changesMode = false;    // a file's mode changed after the kill, before the pass
    // A store through a shared writable mapping while the move is paused at
    // `fault`, instead of a kill there.
    bool mapped = false;
    // A change of the application while the move is paused at `fault` (in
    // its copy, or after its verification), instead of a kill there.
    SourceChange whileCopying = SourceChange::none;
    // Instead of a kill, the move runs on an application its copy refuses;
    // the cause goes again before the next pass.
    Refusal refusal = Refusal::none;
    // The person cancels the move instead: at this share of the copy's
    // bytes, or, when negative, as the move passes `fault`, a step after it.
    bool cancels = false;
    double cancelShare = -1;
    // After the kill, the external drive loses power, or is pulled and comes
    // back after a pass ran without it (with --format only).
    bool cut = false;
    bool pull = false;
    // A process starts holding a file of the application at `fault` instead.
    std::optional<test::FileHolder::Kind> holder{};
};

struct Totals {
    int trials = 0, fired = 0, recovered = 0, lost = 0, stuck = 0, leftovers = 0, kept = 0;
    int cancelled = 0, refused = 0;
};

const char* const kFileName = "Contents/Resources/en.lproj/Localizable.strings";
const char* const kMappedName = "Contents/Resources/large.bin";
const char* const kMappedLink = "Contents/Resources/same.bin";  // a hard link to it
constexpr size_t kStoredAt = (1 << 19) + 3;
const char* const kOriginal = "\"a\" = \"b\";\n";
const char* const kChanged = "\"a\" = \"c\";\n";

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string linkTarget(const std::string& path) {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
}

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> hidden(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        std::string name = entry.path().filename();
        if (name.rfind(".moorwick-", 0) == 0) out.push_back(entry.path());
    }
    return out;
}

// What a person would call the application's content: every name, its kind,
// the mode and bytes of its files, the mode of its folders and the targets
// of its links; empty for no tree.
std::string contentOf(const std::string& root) {
    if (!isDirectory(root)) return {};
    std::vector<std::string> lines;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        const std::string path = it->path();
        const std::string relative = path.substr(root.size());
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return {};
        if (S_ISLNK(st.st_mode)) {
            lines.push_back("L " + relative + " " + linkTarget(path));
        } else if (S_ISREG(st.st_mode)) {
            lines.push_back("F " + relative + " " + octal(st.st_mode) + " " + Sha256::toHex(Sha256::digest(readFile(path))));
        } else {
            lines.push_back("D " + relative + " " + octal(st.st_mode));
        }
    }
    if (error) return {};
    std::sort(lines.begin(), lines.end());
    std::string all;
    for (const auto& line : lines) all += line + "\n";
    return all;
}

// Set by --format exfat: the external drive keeps no modes, every item of a
// kind shows the one mode the drive gives it.
bool modelessDrive = false;

// A tree's content without the modes of its files and folders.
std::string withoutModes(const std::string& content) {
    std::string out;
    std::istringstream lines(content);
    for (std::string line; std::getline(lines, line);) {
        const size_t last = line.rfind(' ');
        if (line.rfind("F ", 0) == 0 && last != std::string::npos) {
            const size_t mode = line.rfind(' ', last - 1);
            line.erase(mode, last - mode);
        } else if (line.rfind("D ", 0) == 0 && last != std::string::npos) {
            line.erase(last);
        }
        out += line + "\n";
    }
    return out;
}

// Whether a tree's content is `expected`: with a drive that keeps no modes,
// all but the modes (what such a drive shows of a mode is not the
// application's; the move back gives them back from what the move out kept).
bool sameContent(const std::string& content, const std::string& expected) {
    if (!modelessDrive) return content == expected;
    return content.empty() == expected.empty() && withoutModes(content) == withoutModes(expected);
}

struct World {
    std::string root, local, external, app, moved, journal;
    World(const std::string& folder, const std::string& externalFolder)
        : root(folder),
          local(folder + "/Applications"),
          external(externalFolder.empty() ? folder + "/External" : externalFolder),
          app(local + "/Sample Ünïcode.app"),
          moved(external + "/Sample Ünïcode.app"),
          journal(folder + "/journal") {}

    void makeApplication() const {
        fs::create_directories(local);
        fs::create_directories(external);
        writeFile(app + "/Contents/Info.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                  "<key>CFBundleIdentifier</key><string>com.example.Sample</string>"
                  "<key>CFBundleExecutable</key><string>Sample</string></dict></plist>");
        writeFile(app + "/Contents/MacOS/Sample", "#!/bin/sh\nexit 0\n", 0755);
        writeFile(app + "/" + kFileName, kOriginal);
        writeFile(app + "/Contents/Resources/large.bin", std::string(1 << 20, 'x'));
        writeFile(app + "/Contents/Resources/name with spaces & 'quotes'.txt", "odd\n");
        writeFile(app + "/Contents/Resources/\xe2\x80\x8bzero-width.txt", "zero\n");
        ::link((app + "/Contents/Resources/large.bin").c_str(), (app + "/Contents/Resources/same.bin").c_str());
        {
            // A file with a hole in its middle.
            std::ofstream sparse(app + "/Contents/Resources/sparse.bin", std::ios::binary);
            sparse << "head";
            sparse.seekp(4 << 20);
            sparse << "tail";
        }
        const std::string tagged = app + "/Contents/Resources/tagged.txt";
        writeFile(tagged, "tagged\n");
        // A drive without links and attributes cannot hold an application that has them.
        if (modelessDrive) return;
        ::symlink("en.lproj", (app + "/Contents/Resources/Base.lproj").c_str());
        ignoreXattr(tagged);
    }

    static void ignoreXattr(const std::string& path) {
        const char value[] = "matrix";
        // A volume without attributes simply keeps none.
        (void)xattr::set(path, "user.moorwick.matrix", value, sizeof value - 1);
    }

    AppTransferRequest out() const {
        AppTransferRequest r;
        r.app.name = "Sample";
        r.app.path = app;
        r.destination = moved;
        r.portalKind = "wholeAppSymlink";
        return r;
    }

    AppTransferRequest back() const {
        AppTransferRequest r;
        r.app.name = "Sample";
        r.app.path = moved;
        r.destination = app;
        r.direction = AppTransferRecord::Direction::restore;
        r.mayReplaceDestination = true;
        return r;
    }
};

AppTransferTransaction::Configuration linkPortals(AppTransferStore& store) {
    AppTransferTransaction::Configuration c;
    c.store = &store;
    c.buildPortal = [](const AppTransferRecord& record, const std::string& portal) {
        if (::symlink(record.destinationPath.c_str(), portal.c_str()) != 0) throw lastPosixError(portal);
    };
    c.portalMatches = [](const std::string& portal, const std::string& application) {
        return linkTarget(portal) == application;
    };
    c.allowsAdministratorPrompt = false;
    return c;
}

AppMigrationService service(AppTransferStore& store) {
    AppMigrationService::Options o;
    o.transferStore = &store;
    o.runningApplications = [] { return std::vector<AppRunningState::RunningApplication>{}; };
    o.homebrewRouting = std::shared_ptr<HomebrewCaskRouting>();
    o.dockShortcutUpdater = [](const std::string&, const std::string&) { return int64_t{0}; };
    o.dockShortcutRetryUpdater = o.dockShortcutUpdater;
    return AppMigrationService(o);
}

// The next start's maintenance of application moves: every record a retry
// can still finish is retried, the rest are retired.
void maintenancePass(AppTransferStore& store) {
    AppMigrationService relocation = service(store);
    AppTransferStore::Inventory inventory;
    try {
        inventory = relocation.pendingTransferInspection();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "  inspection failed: %s\n", e.what());
        return;
    }
    for (const auto& record : inventory.records) {
        if (!relocation.retryDisposition(record).retryable) continue;
        try {
            relocation.retryTransfer(record.operationID, false);
        } catch (const std::exception&) {
            std::fprintf(stderr, "  retry: %s\n", describeError(std::current_exception()).c_str());
        }
    }
    for (const auto& line : relocation.retireUnrecoverableTransfers()) std::fprintf(stderr, "  retired: %s\n", line.c_str());
}

bool flagsWork(const std::string& folder) {
    const std::string probe = folder + "/.flag-probe";
    writeFile(probe, "x");
    const bool works = file_flags::setOwnerImmutable(probe, true) == 0;
    file_flags::setOwnerImmutable(probe, false);
    ::unlink(probe.c_str());
    return works;
}

int runChild(const std::vector<std::string>& args) {
    // --child ROOT EXTERNAL pass
    World world(args.at(0), args.at(1));
    AppTransferStore store{world.journal};
    if (args.at(2) == "pass") {
        maintenancePass(store);
        return 0;
    }
    // --child ROOT EXTERNAL out|back plain|protected|unseen
    AppTransferTransaction::Configuration configuration = linkPortals(store);
    // The mapping trials' program is one no look at the processes names
    // (another user's, say): only the content, and the lease before the old
    // copy goes, tell of its stores.
    if (args.at(3) == "unseen") configuration.bundleHolders = [](const std::string&) { return std::vector<WriterProcess>{}; };
    AppTransferTransaction transaction(configuration);
    AppTransferRequest request = args.at(2) == "back" ? world.back() : world.out();
    // Moving out over a protected earlier copy replaces it.
    if (args.at(2) == "out" && args.at(3) == "protected") request.mayReplaceDestination = true;
    try {
        transaction.start(request);
    } catch (const std::exception&) {
        std::fprintf(stderr, "  child: %s\n", describeError(std::current_exception()).c_str());
        return 1;
    }
    return 0;
}

// Runs the move in a child of this program with the fault point armed;
// true when the child was killed there.
bool killedAt(const World& world, const char* way, const std::string& fault, bool protectedApp) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("MOORWICK_FAULT", fault.c_str(), 1);
        ::execl("/proc/self/exe", "moorwick-move-matrix", "--child", world.root.c_str(), world.external.c_str(), way,
                protectedApp ? "protected" : "plain", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Runs the move in a child of this program to its end: its exit status, -1
// when it did not exit on its own.
int moveToItsEnd(const World& world, const char* way) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/proc/self/exe", "moorwick-move-matrix", "--child", world.root.c_str(), world.external.c_str(), way,
                "plain", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the move in a child of this program, paused at the fault point while
// `atPause` runs; true when it paused there.
bool pausedAt(const World& world, const char* way, const std::string& fault, const std::function<void()>& atPause,
              const char* holders = "plain") {
    return bench::runPausedAt(fault, {"moorwick-move-matrix", "--child", world.root, world.external, way, holders},
                              atPause)
        .paused;
}

// Changes the application at `source` as a person might while it is copied.
void changeApplication(const std::string& source, SourceChange change) {
    switch (change) {
        case SourceChange::append:
            std::ofstream(source + "/" + kMappedName, std::ios::binary | std::ios::app) << "appended";
            break;
        case SourceChange::newFile: writeFile(source + "/Contents/Resources/added.txt", "added\n"); break;
        case SourceChange::mode: ::chmod((source + "/" + kFileName).c_str(), 0600); break;
        case SourceChange::none: break;
    }
}

// Gives the application at `source` what its copy refuses, or takes it away again.
void refuseCopy(const World& world, const std::string& source, Refusal refusal, bool present) {
    const std::string resources = source + "/Contents/Resources";
    switch (refusal) {
        case Refusal::socket:
            if (present) {
                // Bound by a relative name: the trial's path may be longer than a socket's.
                const int previous = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                std::strcpy(address.sun_path, "control.sock");
                if (previous < 0 || s < 0 || ::chdir(resources.c_str()) != 0 ||
                    ::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
                    std::fprintf(stderr, "  cannot make the socket in %s\n", resources.c_str());
                if (s >= 0) ::close(s);
                if (previous >= 0 && ::fchdir(previous) == 0) ::close(previous);
            } else {
                ::unlink((resources + "/control.sock").c_str());
            }
            break;
        case Refusal::outsideHardLink:
            if (present) ::link((resources + "/large.bin").c_str(), (world.root + "/outside.bin").c_str());
            else ::unlink((world.root + "/outside.bin").c_str());
            break;
        case Refusal::unreadableFile: ::chmod((source + "/" + kFileName).c_str(), present ? 0 : 0644); break;
        case Refusal::none: break;
    }
}

const char* refusalName(Refusal refusal) {
    switch (refusal) {
        case Refusal::socket: return "a socket in it";
        case Refusal::outsideHardLink: return "a hard link to a file outside it";
        case Refusal::unreadableFile: return "a file it may not read";
        case Refusal::none: break;
    }
    return "";
}

const char* changeName(SourceChange change) {
    switch (change) {
        case SourceChange::append: return "appended";
        case SourceChange::newFile: return "file added";
        case SourceChange::mode: return "mode changed";
        case SourceChange::none: break;
    }
    return "";
}

// The cancel the task center sends when the person cancels a running job:
// the job's control and its worker's own cancellation, once.
struct TaskCancel {
    std::shared_ptr<MigrationTaskControl> control = std::make_shared<MigrationTaskControl>();
    std::shared_ptr<TaskCancellation> worker = TaskCancellation::make();
    std::atomic<bool> sent{false};

    void send() {
        if (sent.exchange(true)) return;
        control->cancel(systemUptime());
        worker->cancel();
    }
};

struct CancelledMove {
    bool sent = false;       // the cancel reached the move
    bool cancelled = false;  // the move ended as cancelled
    bool finished = false;   // the move ended switched
    std::string failure;     // what else it ended with
};

// Runs the trial's move on a worker as the task center runs a job (its
// control, its cancellation and its progress bound), cancelled at the
// trial's moment.
CancelledMove runCancelledMove(const World& world, const Trial& trial) {
    AppTransferStore store{world.journal};
    TaskCancel cancel;
    AppTransferTransaction::Configuration configuration = linkPortals(store);
    const std::string prefix = "transfer.";
    const std::string step = trial.fault.rfind(prefix, 0) == 0 ? trial.fault.substr(prefix.size()) : trial.fault;
    if (trial.cancelShare < 0)
        configuration.hooks.checkpoint = [&](AppTransferHooks::Checkpoint point, const AppTransferRecord&) {
            if (step == AppTransferHooks::rawValue(point)) cancel.send();
        };
    AppTransferTransaction transaction(configuration);
    const AppTransferRequest request = trial.direction == Direction::back ? world.back() : world.out();
    DataTransferProgress progress;
    CancelledMove outcome;
    TaskContext context;
    context.cancellation = cancel.worker;
    std::thread worker = startThread(std::move(context), [&] {
        auto managed = MigrationExecution::bindManaged(true);
        auto control = MigrationExecution::bindControl(cancel.control);
        try {
            const auto result = progress.track([&](const auto&) {
                return transaction.start(request, [&](const FileCopyProgress& copied) {
                    progress.update(copied);
                    if (trial.cancelShare >= 0 && copied.totalBytes > 0 &&
                        static_cast<double>(copied.copiedBytes) >= trial.cancelShare * static_cast<double>(copied.totalBytes))
                        cancel.send();
                });
            });
            outcome.finished = result.isSwitchComplete;
            if (!result.isSwitchComplete) outcome.failure = "the move returned unswitched";
        } catch (const std::exception& e) {
            outcome.cancelled = CancellationError::matches(e);
            if (!outcome.cancelled) outcome.failure = describeError(std::current_exception());
        }
    });
    worker.join();
    outcome.sent = cancel.sent;
    return outcome;
}

// Everything a pass could change, as one text: where the application is,
// what each place holds, the hidden names and the records.
std::string stateOf(const World& world, AppTransferStore& store) {
    std::string state = "link " + linkTarget(world.app) + "\n" + contentOf(world.app) + "--\n" + contentOf(world.moved);
    for (const std::string& folder : {world.local, world.external})
        for (const auto& path : hidden(folder)) state += "hidden " + path + "\n";
    const auto inventory = store.inventory();
    for (const auto& record : inventory.records)
        state += "record " + record.operationID + " " + AppTransferRecord::rawValue(record.phase) + "\n";
    for (const auto& issue : inventory.issues) state += "unreadable record " + issue.path + "\n";
    return state;
}

// The application's content with the mapped file (and its second name)
// holding `stores` at kStoredAt in turn, as a copy of it tells.
std::string contentWithStores(const std::string& app, const std::string& scratch, const std::string& stores) {
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    fs::copy(app, scratch, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    std::string bytes = readFile(scratch + "/" + kMappedName);
    for (char store : stores) bytes.at(kStoredAt) = store;
    for (const char* name : {kMappedName, kMappedLink}) writeFile(scratch + "/" + name, bytes);
    std::string content = contentOf(scratch);
    fs::remove_all(scratch, ignored);
    return content;
}

// Lifts the protection of an application the trial protected, so that its
// folder can be removed.
void unlockTree(const std::string& root) {
    std::error_code error;
    if (!exists(root)) return;
    file_flags::setOwnerImmutable(root, false);
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error))
        if (!it->is_symlink()) file_flags::setOwnerImmutable(it->path(), false);
}

// A store through a mapping at a paused step, judged by where the stored
// byte is. Either the application in use holds it (the move stopped with the
// application in its place, or a retry moved it as it is now) and nothing
// else is left or on record; or the application in use is the copy made
// before the store and the old copy holding the store is kept, on record
// through the pass. Anything else has lost the store or is stuck.
void runMappedTrial(const World& world, const Trial& trial, const std::string& name, const std::string& source,
                    Totals& totals) {
    std::vector<std::string> notes;
    // The application as the move copies it, and with the store it must keep.
    const std::string copied = contentWithStores(source, world.root + "/scratch.app", "A");
    const std::string changed = contentWithStores(source, world.root + "/scratch.app", "AB");
    MappedWriter writer(source + "/" + kMappedName);
    if (!writer.valid() || !writer.store(kStoredAt, 'A')) notes.push_back("the file could not be mapped");
    // Old enough for no time of the file to tell it from one written long ago.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    bool stored = false;
    if (pausedAt(world, trial.direction == Direction::out ? "out" : "back", trial.fault,
                 [&] { stored = writer.store(kStoredAt, 'B') && writer.unmap(); }, "unseen"))
        ++totals.fired;
    else
        notes.push_back("the fault point was not reached");
    if (!stored) notes.push_back("the store through the mapping failed");
    AppTransferStore store{world.journal};
    maintenancePass(store);

    std::vector<std::string> records, recordIDs;
    auto inventory = store.inventory();
    for (const auto& record : inventory.records) {
        records.push_back("record " + record.operationID + ": " + record.recoverableReason.value_or(""));
        recordIDs.push_back(record.operationID);
    }
    for (const auto& issue : inventory.issues) records.push_back("unreadable record " + issue.path);
    std::vector<std::string> left = hidden(world.local);
    for (const auto& path : hidden(world.external)) left.push_back(path);

    // The application in use, and the other side's copy.
    const bool usedOut = linkTarget(world.app) == world.moved;
    const std::string inUse = usedOut ? contentOf(world.moved) : contentOf(world.app);
    const std::string other = usedOut ? std::string() : contentOf(world.moved);
    auto inUseHolds = [&](const std::string& expected) {
        return sameContent(inUse, expected);
    };
    bool lost = false, stuck = false, kept = false;
    if (inUseHolds(changed)) {
        if (!other.empty()) left.push_back(world.moved + " (a second copy)");
        if (!records.empty()) stuck = true;
    } else if (inUseHolds(copied)) {
        // The old copy holding the store: the drive's copy left beside the
        // application moved back, or the bundle in a stage of the old place.
        // A copy kept where the person sees it (the drive's copy at its
        // place, or one named as the changed old copy beside the
        // application) settles the move; one kept in a hidden stage needs
        // a record that still clears it.
        std::string keptAt;
        bool visible = false;
        if (sameContent(other, changed)) {
            keptAt = world.moved;
            visible = true;
        }
        const std::string bundle = fs::path(world.app).filename().string();
        const std::string stem = fs::path(world.app).stem().string();
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(fs::path(world.app).parent_path(), ec)) {
            const std::string name = entry.path().filename().string();
            if (!keptAt.empty() || name == bundle || name.rfind(stem + " (", 0) != 0) continue;
            if (sameContent(contentOf(entry.path().string()), changed)) {
                keptAt = entry.path().string();
                visible = true;
            }
        }
        for (const auto& stage : hidden(world.local))
            if (keptAt.empty() && sameContent(contentOf(stage + "/" + bundle), changed)) keptAt = stage;
        lost = keptAt.empty();
        kept = !lost && (visible || !records.empty());
        if (!lost && !visible && records.empty()) left.push_back(keptAt + " (kept, but on no record)");
        // What the kept record still has to clear is its own.
        left.erase(std::remove_if(left.begin(), left.end(),
                                  [&](const std::string& path) {
                                      return std::any_of(recordIDs.begin(), recordIDs.end(), [&](const std::string& id) {
                                          return path.find(id) != std::string::npos;
                                      });
                                  }),
                   left.end());
    } else {
        lost = !sameContent(other, changed);
        stuck = true;
        notes.push_back("the application in use is neither the copy nor the changed application");
    }
    const char* verdict = lost ? "LOST" : stuck ? "STUCK" : !left.empty() ? "LEFTOVERS" : kept ? "kept" : "recovered";
    if (lost) ++totals.lost;
    if (stuck) ++totals.stuck;
    if (!left.empty()) ++totals.leftovers;
    if (!lost && !stuck && left.empty()) ++(kept ? totals.kept : totals.recovered);
    std::printf("%-48s %s\n", name.c_str(), verdict);
    for (const auto& line : notes) std::printf("    %s\n", line.c_str());
    for (const auto& line : records) std::printf("    %s\n", line.c_str());
    for (const auto& line : left) std::printf("    left: %s\n", line.c_str());
    std::fflush(stdout);
}

// The external drive of --format, when one is attached.
constexpr const char* kDrive = "Move Matrix";
std::string driveFolder;

void removeTree(const std::string& path) {
    std::system(("chmod -R u+w " + bench::quoted(path) + " 2>/dev/null; rm -rf " + bench::quoted(path)).c_str());
}

// The drive loses its power, or is pulled and comes back after a pass ran
// without it, as the trial says.
void cutOrPull(AppTransferStore& store, const Trial& trial, std::vector<std::string>& faults) {
    if (trial.cut && !bench::host("disk power-cut " + bench::quoted(kDrive))) faults.push_back("the power cut failed");
    if (!trial.pull) return;
    if (bench::host("disk detach " + bench::quoted(kDrive)))
        maintenancePass(store);  // a pass without the drive finishes nothing it cannot prove
    else
        faults.push_back("the pull failed");
    if (!bench::host("disk attach " + bench::quoted(kDrive))) faults.push_back("the drive did not come back");
}

// A process that starts holding a file of the application at a paused
// step of its move out, writes through what it holds once the move has
// ended, lets go, and the next start's pass runs. Either the move refused
// and settled (the application in its place holding the write, nothing else
// left or on record), or, for a holder no table shows, the application moved
// and the old copy's held file, write included, is kept where the person
// sees it (counted as kept). Anything else has lost the write or is stuck.
void runHolderTrial(const World& world, const Trial& trial, const std::string& name, Totals& totals) {
    using Kind = test::FileHolder::Kind;
    const Kind kind = *trial.holder;
    std::vector<std::string> notes;
    writeFile(world.app + "/Contents/Resources/session (deleted)", std::string(8192, '\0'));
    fs::copy_file("/bin/sleep", world.app + "/Contents/Resources/helper");
    ::chmod((world.app + "/Contents/Resources/helper").c_str(), 0755);
    const std::string original = contentOf(world.app);
    const std::string held = world.app + "/Contents/Resources/" +
                             (kind == Kind::runs                                     ? "helper"
                              : kind == Kind::descriptor || kind == Kind::mapping ? "session (deleted)"
                                                                                     : "large.bin");
    const std::string bindAt = world.root + "/bind";
    fs::create_directories(bindAt);
    std::optional<test::FileHolder> holder;
    if (pausedAt(world, "out", trial.fault, [&] { holder.emplace(kind, held, world.app, bindAt); }))
        ++totals.fired;
    else
        notes.push_back("the fault point was not reached");
    if (!holder || !holder->valid()) notes.push_back("the holder could not hold " + held);
    AppTransferStore store{world.journal};
    // The next start's pass while the holder still holds.
    maintenancePass(store);
    const std::string marker = "written by its holder after the move\n";
    const bool writes = kind != Kind::runs;
    if (holder && writes && !holder->write(marker)) notes.push_back("the holder's write failed");
    if (holder) holder->release();
    holder.reset();
    maintenancePass(store);

    std::vector<std::string> stuck, left;
    auto inventory = store.inventory();
    for (const auto& record : inventory.records)
        stuck.push_back("record " + record.operationID + ": " + record.recoverableReason.value_or(""));
    for (const auto& issue : inventory.issues) stuck.push_back("unreadable record " + issue.path);
    for (const std::string& folder : {world.local, world.external})
        for (const auto& path : hidden(folder)) left.push_back(path);
    const bool movedOut = linkTarget(world.app) == world.moved;
    bool lost = false, kept = false;
    if (!movedOut) {
        // Refused: the application in its place, the holder's write in it.
        lost = !isDirectory(world.app) || (writes && readFile(held).find(marker) == std::string::npos);
        if (exists(world.moved)) left.push_back(world.moved + " (a second copy)");
    } else {
        // Moved: the copy is the application as it was; the write is in the
        // old copy, kept beside the application where the person sees it.
        lost = !sameContent(contentOf(world.moved), original);
        std::string keptAt;
        const std::string stem = fs::path(world.app).stem().string();
        std::error_code ec;
        for (const auto& entry : fs::recursive_directory_iterator(world.local, ec)) {
            if (entry.is_symlink() || !entry.is_regular_file()) continue;
            if (readFile(entry.path().string()).find(marker) != std::string::npos) keptAt = entry.path().string();
        }
        if (keptAt.empty()) lost = true;
        else if (keptAt.find("/" + stem + " (") == std::string::npos)
            left.push_back(keptAt + " (the write is kept where nobody sees it)");
        kept = !lost;
    }
    const char* verdict = lost ? "LOST" : !stuck.empty() ? "STUCK" : !left.empty() ? "LEFTOVERS" : kept ? "kept" : "recovered";
    if (lost) ++totals.lost;
    if (!stuck.empty()) ++totals.stuck;
    if (!left.empty()) ++totals.leftovers;
    if (!lost && stuck.empty() && left.empty()) ++(kept ? totals.kept : totals.recovered);
    if (!lost && stuck.empty() && left.empty() && !kept) ++totals.refused;
    std::printf("%-48s %s\n", name.c_str(), verdict);
    for (const auto& line : notes) std::printf("    %s\n", line.c_str());
    for (const auto& line : stuck) std::printf("    %s\n", line.c_str());
    for (const auto& line : left) std::printf("    left: %s\n", line.c_str());
    std::fflush(stdout);
}

void runTrial(const std::string& work, int number, const Trial& trial, Totals& totals, bool protection) {
    char share[32] = "";
    if (trial.cancels && trial.cancelShare >= 0)
        std::snprintf(share, sizeof share, "%d%% of the copy", static_cast<int>(trial.cancelShare * 100));
    const std::string name = std::string(trial.direction == Direction::out ? "out " : "back ") +
                             (trial.cancels ? std::string("cancel at ") + (trial.cancelShare >= 0 ? share : trial.fault.c_str())
                                            : trial.fault) +
                             (trial.changesSource ? " +changed" : "") + (trial.changesMode ? " +mode changed" : "") +
                             (trial.whileCopying != SourceChange::none
                                  ? std::string(" +") + changeName(trial.whileCopying) +
                                        (trial.fault.rfind("treecopy.", 0) == 0 ? " while copying" : " while paused")
                                  : "") +
                             (trial.refusal != Refusal::none ? std::string(" +") + refusalName(trial.refusal) : "") +
                             (trial.mapped ? " +mapped" : "") +
                             (trial.holder ? std::string(" +held: ") + test::FileHolder::name(*trial.holder) : "") +
                             (trial.protectedApp ? " +protected" : "") + (trial.cut ? " +cut" : "") +
                             (trial.pull ? " +pull" : "") +
                             (trial.passFault.empty() ? "" : " +pass killed at " + trial.passFault);
    const std::string tag = "trial-" + std::to_string(number);
    World world(work + "/" + tag, driveFolder.empty() ? "" : driveFolder + "/" + tag + "/External");
    struct DriveTrialFolder {
        std::string path;
        ~DriveTrialFolder() {
            if (!path.empty()) removeTree(path);
        }
    } driveTrialFolder{driveFolder.empty() ? "" : driveFolder + "/" + tag};
    world.makeApplication();
    AppTransferStore store{world.journal};
    const std::string original = contentOf(world.app);
    ++totals.trials;
    std::vector<std::string> faults;
    try {
        if (trial.direction == Direction::back) {
            AppTransferTransaction transaction(linkPortals(store));
            AppTransferRequest first = world.out();
            first.protectDestination = trial.protectedApp;
            if (!transaction.start(first).isSwitchComplete) faults.push_back("the first move out did not finish");
        } else if (trial.protectedApp) {
            // What the move out replaces: an earlier copy at the destination,
            // under the program's update protection.
            fs::copy(world.app, world.moved, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
            writeFile(world.moved + "/Contents/Resources/older.txt", "older\n");
            AppUpdateProtectionStore(store).protect(world.moved);
        }
    } catch (const std::exception&) {
        faults.push_back("preparing: " + describeError(std::current_exception()));
    }
    if (trial.cut) bench::flushWorldDisks(faults);
    if (!faults.empty()) {
        ++totals.stuck;
        std::printf("%-48s stuck: %s\n", name.c_str(), faults.front().c_str());
        return;
    }
    const std::string source = trial.direction == Direction::out ? world.app : world.moved;
    const bool replacing = trial.direction == Direction::out && trial.protectedApp;
    const char* way = trial.direction == Direction::back ? "back" : "out";

    if (trial.mapped) {
        runMappedTrial(world, trial, name, source, totals);
        return;
    }
    if (trial.holder) {
        runHolderTrial(world, trial, name, totals);
        return;
    }
    std::string expected = original;
    // A move that was cancelled or refused had no crash to recover from: it
    // settled by itself, and what it left is what the next pass finds.
    std::vector<std::string> stuck;
    bool cancelled = false, refused = false;
    const bool settlesItself = trial.cancels || trial.whileCopying != SourceChange::none || trial.refusal != Refusal::none;
    if (trial.cancels) {
        const CancelledMove move = runCancelledMove(world, trial);
        if (move.sent)
            ++totals.fired;
        else
            faults.push_back("the cancel was never sent");
        cancelled = move.cancelled;
        if (!move.failure.empty()) stuck.push_back("the cancelled move: " + move.failure);
        // Cancelled, the application is where it was, as it was; not cancelled, it has moved.
        const bool moved = trial.direction == Direction::out ? linkTarget(world.app) == world.moved
                                                             : !exists(world.moved) && isDirectory(world.app);
        if (move.cancelled && moved) stuck.push_back("the move ended as cancelled, yet it moved the application");
        if (move.finished && !moved) stuck.push_back("the move ended switched, yet the application did not move");
    } else if (trial.whileCopying != SourceChange::none) {
        const bench::PausedChild child =
            bench::runPausedAt(trial.fault, {"moorwick-move-matrix", "--child", world.root, world.external, way, "plain"}, [&] {
                changeApplication(source, trial.whileCopying);
                expected = contentOf(source);
            });
        if (child.paused)
            ++totals.fired;
        else
            faults.push_back("the fault point was not reached");
        refused = WIFEXITED(child.status) && WEXITSTATUS(child.status) != 0;
        if (WIFSIGNALED(child.status)) stuck.push_back("the move ended by signal " + std::to_string(WTERMSIG(child.status)));
    } else if (trial.refusal != Refusal::none) {
        refuseCopy(world, source, trial.refusal, true);
        const int status = moveToItsEnd(world, way);
        refused = status > 0;
        if (refused) ++totals.fired;
        else if (status == 0) stuck.push_back("the move went on with " + std::string(refusalName(trial.refusal)));
        else stuck.push_back("the move did not end on its own");
        // The cause goes: no later start may move the application by itself now.
        refuseCopy(world, source, trial.refusal, false);
    } else if (killedAt(world, way, trial.fault, trial.protectedApp)) {
        ++totals.fired;
    } else {
        faults.push_back("the fault point was not reached");
    }
    cutOrPull(store, trial, faults);
    std::string settled;
    std::vector<std::string> leftByTheMove;
    if (settlesItself) {
        // Nothing for a later pass to take up: no record, no hidden copy.
        for (const std::string& folder : {world.local, world.external})
            for (const auto& path : hidden(folder)) leftByTheMove.push_back(path + " (before the next pass)");
        auto inventory = store.inventory();
        for (const auto& record : inventory.records)
            stuck.push_back("left for a later pass: record " + record.operationID + " (" +
                            AppTransferRecord::rawValue(record.phase) + "): " + record.recoverableReason.value_or(""));
        settled = stateOf(world, store);
    }
    if (trial.changesSource && isDirectory(source)) {
        writeFile(source + "/" + kFileName, kChanged);
        expected = contentOf(source);
    }
    if (trial.changesMode && isDirectory(source)) {
        ::chmod((source + "/" + kFileName).c_str(), 0600);
        expected = contentOf(source);
    }
    // A pass killed in its turn leaves its work to the next one.
    if (!trial.passFault.empty() && !killedAt(world, "pass", trial.passFault, false))
        faults.push_back("the pass was not killed at " + trial.passFault);
    maintenancePass(store);
    if (settlesItself && stateOf(world, store) != settled) stuck.push_back("the next pass took the move up again");

    // Judged: where the application is now, and what else is there.
    const std::string atLocal = contentOf(world.app);
    const std::string atExternal = contentOf(world.moved);
    const bool externalIsExpected = sameContent(atExternal, expected);
    const bool localIsExpected = sameContent(atLocal, expected);
    const bool out = linkTarget(world.app) == world.moved && externalIsExpected;
    const bool home = localIsExpected && (!exists(world.moved) || (replacing && !externalIsExpected));
    bool lost = !out && !home && !localIsExpected && !externalIsExpected;
    std::vector<std::string> left = leftByTheMove;
    for (const std::string& folder : {world.local, world.external})
        for (const auto& path : hidden(folder)) left.push_back(path);
    if (localIsExpected && externalIsExpected) left.push_back(world.moved + " (a second copy)");
    auto inventory = store.inventory();
    for (const auto& record : inventory.records)
        stuck.push_back("record " + record.operationID + ": " + record.recoverableReason.value_or(""));
    for (const auto& issue : inventory.issues) stuck.push_back("unreadable record " + issue.path);

    // The application can be moved again, and the move copies what it holds now.
    if (!lost && stuck.empty() && !(replacing && home)) {
        try {
            AppTransferTransaction transaction(linkPortals(store));
            AppTransferRequest next = out ? world.back() : world.out();
            auto result = transaction.start(next);
            const bool carried = sameContent(contentOf(out ? world.app : world.moved), expected);
            if (!result.isSwitchComplete || !carried) stuck.push_back("the next move did not carry the application");
        } catch (const std::exception&) {
            stuck.push_back("the next move: " + describeError(std::current_exception()));
        }
    }
    if (lost) ++totals.lost;
    if (!stuck.empty()) ++totals.stuck;
    if (!left.empty()) ++totals.leftovers;
    if (!lost && stuck.empty() && left.empty() && (out || home)) {
        ++totals.recovered;
        if (cancelled) ++totals.cancelled;
        if (refused) ++totals.refused;
    }

    std::string verdict = lost ? "LOST" : !stuck.empty() ? "STUCK" : !left.empty() ? "LEFTOVERS" : "recovered";
    std::printf("%-48s %s\n", name.c_str(), verdict.c_str());
    for (const auto& line : faults) std::printf("    %s\n", line.c_str());
    for (const auto& line : stuck) std::printf("    %s\n", line.c_str());
    for (const auto& line : left) std::printf("    left: %s\n", line.c_str());
    std::fflush(stdout);
    if (protection) {
        unlockTree(world.app);
        unlockTree(world.moved);
    }
}

std::vector<Trial> matrix(bool quick, bool protection, bool drive, unsigned seed) {
    // The fault points each direction passes. A move back publishes nothing
    // at the destination and builds no portal, so it has no
    // destinationPublished, second stageCreated or portalPrepared.
    const std::vector<std::string> out{
        "transfer.intentSaved",      "transfer.stageCreated",         "treecopy.root-created",
        "transfer.candidateCreated", "treecopy.node-copied@3",        "treecopy.file-chunk-written@2",
        "transfer.copied",
        "transfer.verified",         "transfer.beforeSwitch",         "transfer.switchIntentSaved",
        "transfer.destinationPublished", "transfer.stageCreated@2",   "transfer.portalPrepared",
        "transfer.entrySwitched",    "transfer.committed",            "transfer.beforeCleanup",
        "treecopy.removal.renamed",  "transfer.afterCleanup",         "transfer.recordRemoved",
    };
    const std::vector<std::string> back{
        "transfer.intentSaved",   "transfer.stageCreated",      "treecopy.root-created",
        "transfer.candidateCreated", "treecopy.node-copied@3",  "treecopy.file-chunk-written@2",
        "transfer.copied",
        "transfer.verified",      "transfer.beforeSwitch",      "transfer.switchIntentSaved",
        "transfer.entrySwitched", "transfer.committed",         "transfer.beforeCleanup",
        "treecopy.removal.renamed", "transfer.afterCleanup",    "transfer.recordRemoved",
    };
    // The steps after the copy and before the switch, where a change of the
    // application ends the move.
    const std::vector<std::string> changedOut{"transfer.copied", "transfer.verified", "transfer.beforeSwitch",
                                              "transfer.switchIntentSaved", "transfer.destinationPublished",
                                              "transfer.portalPrepared"};
    const std::vector<std::string> changedBack{"transfer.copied", "transfer.verified", "transfer.beforeSwitch",
                                               "transfer.switchIntentSaved"};
    const std::vector<std::string> quickOut{"treecopy.root-created", "transfer.verified",
                                            "transfer.destinationPublished", "transfer.entrySwitched",
                                            "treecopy.removal.renamed"};
    const std::vector<std::string> quickBack{"transfer.verified", "transfer.entrySwitched"};
    const std::vector<std::string> quickChangedOut{"transfer.beforeSwitch", "transfer.destinationPublished"};
    const std::vector<std::string> quickChangedBack{"transfer.verified"};

    std::vector<Trial> trials;
    for (const auto& f : quick ? quickOut : out) trials.push_back({Direction::out, f});
    for (const auto& f : quick ? quickBack : back) trials.push_back({Direction::back, f});
    for (const auto& f : quick ? quickChangedOut : changedOut) trials.push_back({Direction::out, f, true});
    for (const auto& f : quick ? quickChangedBack : changedBack) trials.push_back({Direction::back, f, true});
    // The same steps with only a file's mode changed.
    for (const auto& f : quick ? quickChangedOut : changedOut) trials.push_back({Direction::out, f, false, false, "", true});
    for (const auto& f : quick ? quickChangedBack : changedBack) trials.push_back({Direction::back, f, false, false, "", true});
    // The end of a changed move killed while it removes its stale copies
    // (the published one, then the one in the stage).
    for (const char* f : {"transfer.destinationPublished", "transfer.verified"}) {
        if (quick && std::string(f) != "transfer.destinationPublished") continue;
        trials.push_back({Direction::out, f, true, false, "treecopy.removal.renamed"});
    }
    // A store through a shared writable mapping while the move is paused at
    // each step after its copy: the copy is held where it passes them.
    const std::vector<std::string> mappedOut{
        "transfer.sourceRecorded", "transfer.copied",       "transfer.sourceSealChecked",
        "transfer.verified",       "transfer.beforeSwitch",  "transfer.switchIntentSaved",
        "transfer.destinationPublished", "transfer.portalPrepared", "transfer.entrySwitched",
        "transfer.committed",      "transfer.beforeCleanup",
    };
    const std::vector<std::string> mappedBack{
        "transfer.sourceRecorded", "transfer.copied",            "transfer.sourceSealChecked", "transfer.verified",
        "transfer.beforeSwitch",   "transfer.switchIntentSaved", "transfer.entrySwitched",     "transfer.committed",
        "transfer.beforeCleanup",
    };
    const std::set<std::string> quickMapped{"transfer.copied", "transfer.verified", "transfer.beforeCleanup"};
    for (const auto& [direction, faults] : {std::pair{Direction::out, &mappedOut}, std::pair{Direction::back, &mappedBack}})
        for (const auto& f : *faults)
            if (!quick || quickMapped.count(f)) {
                Trial trial{direction, f};
                trial.mapped = true;
                trials.push_back(trial);
            }
    // The application changed while its copy is paused: in the middle of a
    // file and between two nodes.
    for (const Direction direction : {Direction::out, Direction::back})
        for (const char* f : {"treecopy.file-chunk-written@2", "treecopy.node-copied@3"})
            for (const SourceChange change : {SourceChange::append, SourceChange::newFile, SourceChange::mode}) {
                const bool inQuick = direction == Direction::out
                                         ? std::string(f) == "treecopy.file-chunk-written@2" && change == SourceChange::append
                                         : std::string(f) == "treecopy.node-copied@3" && change == SourceChange::mode;
                if (quick && !inQuick) continue;
                Trial trial{direction, f};
                trial.whileCopying = change;
                trials.push_back(trial);
            }
    // The application changed while the move is paused after its copy was
    // verified: the move refuses and ends at once, both ways.
    for (const Direction direction : {Direction::out, Direction::back}) {
        Trial trial{direction, "transfer.verified"};
        trial.whileCopying = SourceChange::append;
        trials.push_back(trial);
    }
    // An application its copy refuses: the move ends at once, nothing left
    // for a later pass, which then moves nothing by itself.
    for (const Direction direction : {Direction::out, Direction::back})
        for (const Refusal refusal : {Refusal::socket, Refusal::outsideHardLink, Refusal::unreadableFile}) {
            if (quick && direction == Direction::back && refusal != Refusal::socket) continue;
            Trial trial{direction, "refused"};
            trial.refusal = refusal;
            trials.push_back(trial);
        }
    // The person cancels: at random shares of the copy, and at the steps after
    // it (one of them at random in the reduced set).
    std::mt19937 random(seed);
    const std::vector<std::string> laterOut{
        "transfer.sourceRecorded", "transfer.copied",       "transfer.sourceSealChecked", "transfer.verified",
        "transfer.beforeSwitch",   "transfer.destinationPublished", "transfer.portalPrepared", "transfer.entrySwitched",
        "transfer.committed",      "transfer.beforeCleanup", "transfer.afterCleanup",
    };
    const std::vector<std::string> laterBack{
        "transfer.sourceRecorded", "transfer.copied",        "transfer.sourceSealChecked", "transfer.verified",
        "transfer.beforeSwitch",   "transfer.entrySwitched", "transfer.committed",         "transfer.beforeCleanup",
        "transfer.afterCleanup",
    };
    for (const auto& [direction, later] : {std::pair{Direction::out, &laterOut}, std::pair{Direction::back, &laterBack}}) {
        std::uniform_real_distribution<double> shares(0.02, 0.98);
        for (int i = 0; i < (quick ? 1 : 6); ++i) {
            Trial trial{direction, ""};
            trial.cancels = true;
            trial.cancelShare = shares(random);
            trials.push_back(trial);
        }
        std::vector<std::string> steps = *later;
        if (quick) steps = {steps.at(std::uniform_int_distribution<size_t>(0, steps.size() - 1)(random))};
        for (const auto& f : steps) {
            Trial trial{direction, f};
            trial.cancels = true;
            trials.push_back(trial);
        }
    }
    // The drive loses power after a kill, or is pulled and comes back after a
    // pass ran without it.
    if (drive) {
        const std::vector<std::string> cutOut{"transfer.copied",        "transfer.verified",
                                              "transfer.destinationPublished", "transfer.entrySwitched",
                                              "transfer.committed",     "treecopy.removal.renamed"};
        const std::vector<std::string> cutBack{"transfer.copied", "transfer.verified", "transfer.entrySwitched",
                                               "transfer.committed", "treecopy.removal.renamed"};
        for (const auto& [direction, faults] : {std::pair{Direction::out, &cutOut}, std::pair{Direction::back, &cutBack}})
            for (const auto& f : *faults)
                for (const bool pull : {false, true}) {
                    // The reduced set: each direction cut once and pulled once.
                    const bool entrySwitched = (direction == Direction::out) == pull;
                    if (quick && f != (entrySwitched ? "transfer.entrySwitched" : "transfer.verified")) continue;
                    Trial trial{direction, f};
                    trial.cut = !pull;
                    trial.pull = pull;
                    trials.push_back(trial);
                }
    }
    // A process starts holding a file of the application, in each way a
    // program does, at a step before the switch drawn from the seed.
    const std::vector<std::string> beforeSwitch{
        "transfer.intentSaved",  "transfer.stageCreated",        "treecopy.root-created",
        "transfer.candidateCreated", "treecopy.node-copied@3",   "transfer.copied",
        "transfer.verified",     "transfer.beforeSwitch",        "transfer.switchIntentSaved",
        "transfer.destinationPublished", "transfer.portalPrepared",
    };
    std::mt19937 steps(seed ^ 0x486f6c64u);
    using Kind = test::FileHolder::Kind;
    for (const Kind kind : {Kind::descriptor, Kind::mapping, Kind::boundDescriptor, Kind::boundMapping, Kind::runs,
                            Kind::inFlight}) {
        Trial trial{Direction::out, beforeSwitch.at(std::uniform_int_distribution<size_t>(0, beforeSwitch.size() - 1)(steps))};
        trial.holder = kind;
        trials.push_back(trial);
    }
    // The update protection is lifted only where there is one: the move back
    // of a copy protected on its way out, and a move out over a protected
    // earlier copy.
    if (protection && !quick) {
        trials.push_back({Direction::back, "transfer.sourceProtectionSuspended", false, true});
        trials.push_back({Direction::out, "transfer.destinationProtectionSuspended", false, true});
    }
    // A drive that keeps no modes takes no mode change, and its file system
    // maps no file shared and writable, holds no socket and no hard link: a
    // copy moved back from it is not changed so, nor refused for them.
    if (modelessDrive)
        trials.erase(std::remove_if(trials.begin(), trials.end(),
                                    [](const Trial& t) {
                                        return t.direction == Direction::back &&
                                               (t.changesMode || t.mapped || t.whileCopying == SourceChange::mode ||
                                                t.refusal != Refusal::none);
                                    }),
                     trials.end());
    return trials;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args.front() == "--child") return runChild({args.begin() + 1, args.end()});
    bool quick = false;
    std::string work;
    std::string format;
    unsigned seed = 1;
    auto usage = [&] {
        std::fprintf(stderr, "usage: %s [--quick] [--work DIR] [--seed N] [--format apfs|exfat]\n", argv[0]);
        return 2;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--quick") {
            quick = true;
        } else if (args[i] == "--format" && i + 1 < args.size() && (args[i + 1] == "apfs" || args[i + 1] == "exfat")) {
            format = args[++i];
        } else if (args[i] == "--work" && i + 1 < args.size()) {
            work = args[++i];
        } else if (args[i] == "--seed" && i + 1 < args.size()) {
            const std::string& text = args[++i];
            char* end = nullptr;
            const unsigned long value = std::strtoul(text.c_str(), &end, 10);
            if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front())) || *end != '\0' || value > UINT_MAX)
                return usage();
            seed = static_cast<unsigned>(value);
        } else {
            return usage();
        }
    }
    if (work.empty()) {
        std::string pattern = (fs::temp_directory_path() / "moorwick-move-matrix-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            return 1;
        }
        work = pattern;
    }
    fs::create_directories(work);
    // A Mac's temporary folder lies behind the link /var; the trials compare
    // the paths the program records with their own, so they start resolved.
    work = fs::canonical(work).string();
    // The program's own data (its journal of stores, its logs) stays in the work folder.
    ::setenv("MOORWICK_TEST_LOG_DIRECTORY", "1", 0);
    if (!format.empty()) {
        if (!bench::worldHasDisks() || !bench::host("disk attach " + bench::quoted(kDrive) + " --size 512M --format " + format)) {
            std::fprintf(stderr, "--format needs a world with disks (moorwick-host run --bench)\n");
            return 1;
        }
        driveFolder = std::string("/Volumes/") + kDrive;
        modelessDrive = format == "exfat";
    }
    const bool protection = flagsWork(work) && (driveFolder.empty() || flagsWork(driveFolder));
    if (!protection) std::fprintf(stderr, "file flags are not available here: the protected trials are left out\n");

    Totals totals;
    int number = 0;
    std::printf("cancel moments from seed %u\n", seed);
    std::printf("external folder %s\n", driveFolder.empty() ? "in the work folder" : ("on a " + format + " drive").c_str());
    for (const auto& trial : matrix(quick, protection, !driveFolder.empty(), seed))
        runTrial(work, ++number, trial, totals, protection);
    std::error_code ignored;
    fs::remove_all(work, ignored);
    std::printf("trials=%d fired=%d recovered=%d lost=%d stuck=%d leftovers=%d kept=%d cancelled=%d refused=%d\n",
                totals.trials, totals.fired, totals.recovered, totals.lost, totals.stuck, totals.leftovers, totals.kept,
                totals.cancelled, totals.refused);
    return totals.lost == 0 && totals.stuck == 0 && totals.leftovers == 0 ? 0 : 1;
}
