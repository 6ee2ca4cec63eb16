// moorwick-data-matrix [--mode link|volume|cleanup|all] [--quick] [--work DIR] [--only TEXT] [--seed N]
//                      [--format apfs|exfat]
// The fault matrix of the data movers. A trial runs one operation on a
// sample data folder (odd names, a hard link, a sparse file, a link, extended
// attributes) in a child process killed (SIGKILL, as a crash ends it) at one
// fault point; some trials then cut the power of the external disk or pull
// it (a pass runs without it before it comes back), some kill
// the first maintenance pass in its turn, and some run a volume restore
// again and kill it while it resumes; then the next start's maintenance
// pass resumes what the journal holds, and the outcome is judged:
//   recovered  exactly one complete copy of the data, equal to the original,
//              where the journal says; the journal empty or every record
//              switched; no staging folder left;
//   lost       no complete copy of the original anywhere;
//   stuck      a record that did not settle, or any record a refused
//              operation left;
//   leftovers  a staging folder, a removal name, or a second copy nothing
//              accounts for.
// Modes: link moves a folder behind a link and back, and normalizes a link's
// external folder to its new place (the old one is retained, then removed by
// the pass once proven); volume moves it onto an
// APFS volume of its own mounted over the folder and back, plain and
// encrypted (each trial on a disk of its own, so that any volume left on it
// shows); cleanup removes what a finished volume transfer kept (the original
// folder of a migration, the old volume of a restore). --format exfat puts
// link mode's external folder on an exFAT drive, which cannot hold a data
// folder (no ACLs, modes or attributes) and numbers its files anew at every
// mount: every move onto it is refused before its intent is journaled, and
// must leave nothing whether its drive is kept, cut off or pulled after it.
// --quick runs a reduced set (the CI run); --only TEXT the trials whose fault point holds TEXT. Run it inside a world started with `moorwick-host run --bench`;
// without a world's disks the external folder is a plain folder and no power
// is cut. Two more trials have a program hold a file of the folder mapped
// shared and writable and store through it, before the move and back and
// while they run, stores that move no time of the file once its page is
// dirty: the transfer must refuse to start, and the next one, once the
// program has let the file go, carry every store. In link mode a custom
// folder pair moves as well, and some operations are not killed but stopped
// while a file of the data in use changes: while the copy reads it and after
// the copy was verified, both ways, and at each step between the original's
// setting aside and the link: the operation must refuse at once, the data in
// use, change included, at the folder where it was and no record left of
// the refusal; volume mode does the same while copying, after the
// verification and between the original's setting aside and the volume's
// mount. Every folder made before the journal knows it (a copy's root, a
// staging folder, a private mount point) is a kill of its own. Volume mode also moves a
// custom pair onto a volume and the msg/file and msg/video members of a
// WeChat account onto theirs, killed as a copy's root appears, before the
// journal knows it. Some operations of both modes are cancelled through the
// task control at a moment drawn from --seed (default a fixed one): the
// next start's pass must leave the cancel as it is (nothing finished by
// itself), and the same operation then run again must work at once.
// Both link and volume mode also have a process start holding a file of the
// folder at a step before the switch drawn from --seed, in each way a program
// does (through a bind mount of a mount namespace of its own, a descriptor or
// a mapping of a file whose very name ends as a removed one's, a working
// folder or a folder descriptor inside, a descriptor in flight over a unix
// socket), write through it once the move has ended and let go before the
// next start's pass: the move must refuse with the folder holding the write,
// or, for a holder it no longer looks for or no table shows, keep the
// original's held file with the write on its record (counted as kept, on a
// line of its own before the last).
// Last line: operations=N points=N kills=N cuts=N pulls=N changes=N cancels=N recovered=N lost=N stuck=N leftovers=N
#include "core/jobs/CancellationError.hpp"
#include "core/jobs/MigrationExecution.hpp"
#include "core/jobs/MigrationTaskControl.hpp"
#include "core/jobs/SystemUptime.hpp"
#include "core/jobs/TaskContext.hpp"
#include "core/log/AppLogger.hpp"
#include "core/process/ProcessCommandRunner.hpp"
#include "core/volumes/APFSVolumeEncryption.hpp"
#include "core/volumes/DiskEjectionPauseStore.hpp"
#include "core/volumes/DiskUtility.hpp"
#include "data/custom/CustomDirEntry.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/links/DataDirMover.hpp"
#include "data/safety/DataOperationSafety.hpp"
#include "data/wechat/WeChatAccountMigrationService.hpp"
#include "platform/metadata/ExtendedAttributes.hpp"
#include "platform/portable/Error.hpp"
#include "platform/portable/Sha256.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "tasks/CustomDirectoryJobs.hpp"
#include "tasks/DataTransferMaintenance.hpp"
#include "tests/support/FileHolder.hpp"
#include "tests/support/MappedWriter.hpp"
#include "tools/bench/PausedChild.hpp"
#include "tools/bench/WorldDrive.hpp"
#include "volumes/ContainerVolumeMigrator.hpp"
#include "volumes/WeChatAccountVolumeDriver.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

using namespace moorwick;
namespace fs = std::filesystem;

namespace {

constexpr const char* kDisk = "Data Matrix";

// Volume and cleanup modes add the removal of what a finished transfer kept:
// a migration's original folder, a restore's old volume.
enum class Operation { migrate, restore, normalize, cleanupFolder, cleanupVolume };
// What moves: the sample folder of an application, the same folder as the
// local folder of a custom folder pair, or (volume mode) the msg/file and
// msg/video members of a WeChat account.
enum class Subject { folder, pair, weChatMembers };

struct Trial {
    Operation operation;
    std::string fault;
    bool cut = false;           // the external disk loses power after the kill
    bool pull = false;          // the external disk is pulled, a pass runs without it, then it comes back
    std::string passFault;      // where the first maintenance pass is killed too, when set
    // Volume mode only: an encrypted volume; a restore from the volume
    // unmounted (read at its private mount point) instead of over the folder.
    bool encrypted = false;
    bool unmountedSource = false;
    // Link mode only: instead of a kill, a program writes through a shared
    // writable mapping of a file of the folder while the transfer runs.
    bool mapped = false;
    Subject subject = Subject::folder;
    // Instead of a kill, the child is stopped at the fault point while a file
    // of the original (under its set-aside name once it is there) changes,
    // then goes on.
    bool changed = false;
    // Instead of a kill, the task control cancels the operation this long
    // after it began; `fault` is then only the trial's name.
    std::optional<int> cancelAfterMs;
    // Instead of a kill, a process starts holding a file of the folder at
    // `fault`.
    std::optional<test::FileHolder::Kind> holder;
    // Volume mode only: where the operation, run again after the kill and
    // resuming the journaled attempt, is killed too, when set.
    std::string resumeFault;
};

struct Totals {
    int operations = 0, kills = 0, cuts = 0, pulls = 0, changes = 0, cancels = 0, recovered = 0, lost = 0, stuck = 0,
        leftovers = 0;
    int holders = 0, kept = 0;
    std::set<std::string> points;
};

std::string describeError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        // The causes too: an error that stands for others says little alone.
        std::string text = e.description();
        for (const Error* cause = e.underlying(); cause; cause = cause->underlying())
            text += " (" + cause->domain() + " " + std::to_string(cause->code()) + ": " + cause->description() + ")";
        return text;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

// Each line under its trial, a message of several lines kept together.
void printIndented(const std::vector<std::string>& lines, const char* prefix) {
    for (const auto& line : lines) {
        std::string text = line;
        for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 7))
            text.replace(at, 1, "\n      ");
        std::printf("%s%s\n", prefix, text.c_str());
    }
}

// ---- Files -------------------------------------------------------------------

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
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What a person would call the folder's content: every name, its kind and
// mode, the bytes of its files and the targets of its links; empty for none.
// At a volume's root the volume's own entries are not the user's data.
std::string contentOf(const std::string& root, const std::set<std::string>& rootArtifacts = {}) {
    if (!isDirectory(root)) return {};
    std::vector<std::string> lines;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        const std::string path = it->path();
        const std::string relative = path.substr(root.size());
        if (relative == std::string("/") + DataDirMover::managedLinkMarkerFileName) continue;
        if (it.depth() == 0 && rootArtifacts.count(it->path().filename().string())) {
            if (it->is_directory(error)) it.disable_recursion_pending();
            continue;
        }
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return {};
        const std::string mode = std::to_string(st.st_mode & 07777);
        if (S_ISLNK(st.st_mode)) lines.push_back("L " + relative + " " + linkTarget(path));
        else if (S_ISREG(st.st_mode))
            lines.push_back("F " + relative + " " + mode + " " + Sha256::toHex(Sha256::digest(readFile(path))));
        else lines.push_back("D " + relative + " " + mode);
    }
    if (error) return {};
    std::sort(lines.begin(), lines.end());
    std::string all;
    for (const auto& line : lines) all += line + "\n";
    return all;
}

// The hidden names a transfer uses while it runs.
std::vector<std::string> staging(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename();
        for (const char* prefix : {".moorwick-copy-", ".moorwick-restore-", ".moorwick-normalize-", ".moorwick-deleting-"})
            if (name.rfind(prefix, 0) == 0) out.push_back(entry.path());
    }
    return out;
}

// ---- The world's disk ----------------------------------------------------------

using bench::flushWorldDisks;
using bench::host;
using bench::quoted;
using bench::worldHasDisks;

// ---- One trial's places ---------------------------------------------------------

// Counts a trial's outcome and prints it with what it noticed, what did not
// settle (a record left, a refused operation's record at all) and what it left.
void tally(Totals& totals, const std::string& name, bool lost, const std::vector<std::string>& notes,
           const std::vector<std::string>& left, const std::string& aside = {},
           const std::vector<std::string>& stuck = {}) {
    if (lost) ++totals.lost;
    if (!stuck.empty()) ++totals.stuck;
    if (!left.empty()) ++totals.leftovers;
    if (!lost && stuck.empty() && left.empty()) ++totals.recovered;
    std::printf("%-64s %s%s\n", name.c_str(),
                lost ? "LOST" : !stuck.empty() ? "STUCK" : !left.empty() ? "LEFTOVERS" : "recovered", aside.c_str());
    printIndented(notes, "    ");
    printIndented(stuck, "    stuck: ");
    printIndented(left, "    left: ");
    std::fflush(stdout);
}

// Set by --format exfat: the sample folder holds only files and folders.
bool plainSample = false;
// The records of the trial's journal that did not settle, as lines.
std::vector<std::string> unsettledRecords(const std::string& journal, const std::string& prefix) {
    std::vector<std::string> lines;
    ContainerMountStore store(journal);
    try {
        for (const auto& record : store.transfers())
            if (!record.isDataSwitchComplete())
                lines.push_back(prefix + "record " + record.operationID + " in " +
                                DataTransferRecord::rawValue(record.phase) + ": " + record.recoverableReason.value_or(""));
    } catch (const std::exception&) {
        lines.push_back(prefix + "the journal: " + describeError(std::current_exception()));
    }
    return lines;
}

struct World {
    // `earlier`: where a linked folder's data lies before it is normalized to `destination`.
    std::string root, home, local, to, destination, earlier, journal;
    World(const std::string& folder, const std::string& external)
        : root(folder),
          home(folder + "/Home"),
          local(home + "/Library/Application Support/Sample Ünïcode"),
          to(external),
          destination(external + "/Sample Ünïcode"),
          earlier(external + "/Earlier Place/Sample Ünïcode"),
          journal(folder + "/Moorwick/container-mounts.plist") {}

    void makeFolder() const { makeFolderAt(local); }
    void makeFolderAt(const std::string& folder) const {
        writeFile(folder + "/Preferences/settings.plist", "<plist><dict/></plist>\n", 0600);
        writeFile(folder + "/Cache/large.bin", std::string(1 << 20, 'x'));
        writeFile(folder + "/name with spaces & 'quotes'.txt", "odd\n");
        writeFile(folder + "/\xe2\x80\x8bzero-width.txt", "zero\n");
        writeFile(folder + "/deep/a/b/c/d/leaf.txt", "leaf\n", 0400);
        // A drive without links, hard links or attributes holds only what it can.
        if (plainSample) return;
        ::link((folder + "/Cache/large.bin").c_str(), (folder + "/Cache/same.bin").c_str());
        {
            std::ofstream sparse(folder + "/Cache/sparse.bin", std::ios::binary);
            sparse << "head";
            sparse.seekp(4 << 20);
            sparse << "tail";
        }
        ::symlink("Preferences/settings.plist", (folder + "/settings-link").c_str());
        const char value[] = "matrix";
        (void)xattr::set(folder + "/Preferences/settings.plist", "user.moorwick.matrix", value, sizeof value - 1);
    }

    DataDirItem item() const {
        DataDirItem row;
        row.name = fs::path(local).filename();
        row.path = local;
        row.type = DataDirType::applicationSupport;
        row.associatedAppName = "Sample";
        row.isMigratable = true;
        return row;
    }
};

// The mover as the program runs it.
using MatrixMover = DataDirMover;

// The custom folder pair of the sample folder; its external base is the trial's external folder.
CustomDirPair matrixPair(const World& world, CustomDirConfig::Carrier carrier) {
    return CustomDirPair::pendingMigration({"4C2A9E1B-7D3F-4B5A-8C6D-2E1F0A9B8C7D", world.local, world.to, 0, carrier});
}

// What moves, as the mover sees it.
DataDirItem subjectItem(const World& world, Subject subject) {
    return subject == Subject::pair ? matrixPair(world, CustomDirConfig::Carrier::link).local.dataDirItem() : world.item();
}

DataDirMover::Configuration configuration(const World& world, ContainerMountStore& store) {
    fs::create_directories(fs::path(world.journal).parent_path());
    DataDirMover::Configuration c;
    c.homeDir = world.home;
    c.store = &store;
    return c;
}

std::unique_ptr<ContainerVolumeMigrator> volumeMigrator(const World& world, ContainerMountStore& store,
                                                        bool encrypted);

// The next start's maintenance: the pass's data stage over the trial's
// journal, which finishes or undoes every interrupted transfer of either
// mode, removes what finished ones retained and remounts recorded volumes.
std::vector<std::string> maintenancePass(const World& world, ContainerMountStore& store, bool interactive = false) {
    DataTransferMaintenance::Services services;
    services.store = &store;
    services.makeMigrator = [&](bool) { return volumeMigrator(world, store, false); };
    services.makeMover = [&](bool) -> std::unique_ptr<DataDirMover> {
        return std::make_unique<MatrixMover>(configuration(world, store));
    };
    services.operationLockFile = fs::path(world.journal).parent_path() / "operation.lock";
    services.writerAdmissionCheck = [] {};
    services.collectVolumeStates = [](ContainerMountStore&) {};
    return DataTransferMaintenance::finishDataOperations(services, interactive, std::nullopt);
}

void runVolumeChild(const World& world, const std::string& what);

custom_directory_jobs::Services pairServices(const World& world, ContainerMountStore& store) {
    custom_directory_jobs::Services services;
    services.store = &store;
    services.makeMover = [&world, &store] { return std::make_unique<MatrixMover>(configuration(world, store)); };
    services.makeMigrator = [&world, &store] { return volumeMigrator(world, store, false); };
    services.listVolumes = [] { return std::vector<external_volume_catalog::Candidate>{}; };
    services.selectedExternalFolder = [] { return std::optional<std::string>(); };
    return services;
}

// The operation `what` names, as the program runs it.
void runOperation(const World& world, ContainerMountStore& store, const std::string& what) {
    MatrixMover mover(configuration(world, store));
    if (what.rfind("volume-", 0) == 0 || what.rfind("wechat-", 0) == 0) runVolumeChild(world, what);
    else if (what == "pair-migrate")
        custom_directory_jobs::migratePair(matrixPair(world, CustomDirConfig::Carrier::link),
                                           CustomDirConfig::Carrier::link, std::nullopt, {}, pairServices(world, store));
    else if (what == "pair-restore") {
        CustomDirPair linked = matrixPair(world, CustomDirConfig::Carrier::link);
        linked.local.status = CustomDirStatus::linked;
        linked.local.linkedDestination = linked.config.externalDestinationPath();
        custom_directory_jobs::restoreLinkedPair(linked, {}, pairServices(world, store));
    }
    else if (what == "migrate") mover.migrateRetainingOriginal(world.item(), world.to, std::nullopt, {}, std::nullopt);
    else if (what == "restore") mover.restoreRetainingOriginal(world.item(), {}, std::nullopt);
    else if (what == "normalize")
        mover.normalizeRetainingOriginal(world.local, world.earlier, world.destination, "",
                                         DataDirType::applicationSupport, {}, std::nullopt);
    else maintenancePass(world, store);
}

// The exit status of a child whose operation ended cancelled.
constexpr int kCancelledStatus = 3;

// Runs the operation as a job of the task center runs it, cancelled through
// the job's control and its worker's cancellation `afterMs` after it began,
// as the person's cancel is. 0 when it finished first.
int runCancelled(const World& world, ContainerMountStore& store, const std::string& what, int afterMs) {
    const auto control = std::make_shared<MigrationTaskControl>();
    TaskContext context;
    context.cancellation = TaskCancellation::make();
    const auto cancellation = context.cancellation;
    TaskContextScope scope(std::move(context));
    const auto managed = MigrationExecution::bindManaged(true);
    const auto bound = MigrationExecution::bindControl(control);
    std::thread canceller([control, cancellation, afterMs] {
        std::this_thread::sleep_for(std::chrono::milliseconds(afterMs));
        control->cancel(systemUptime());
        cancellation->cancel();
    });
    int status = 0;
    try {
        MigrationExecution::checkpoint();
        runOperation(world, store, what);
    } catch (const std::exception&) {
        if (CancellationError::matches(std::current_exception())) {
            status = kCancelledStatus;
        } else {
            std::fprintf(stderr, "  child: %s\n", describeError(std::current_exception()).c_str());
            status = 1;
        }
    }
    canceller.join();
    return status;
}

int runChild(const std::vector<std::string>& args) {
    // --child ROOT EXTERNAL [cancel-]migrate|restore|normalize|pair-migrate|pair-restore|volume-...|wechat-...|pass[@MS]
    const World world(args.at(0), args.at(1));
    ContainerMountStore store(world.journal);
    std::string what = args.at(2);
    if (const auto at = what.find('@'); what.rfind("cancel-", 0) == 0 && at != std::string::npos)
        return runCancelled(world, store, what.substr(7, at - 7), std::stoi(what.substr(at + 1)));
    try {
        runOperation(world, store, what);
    } catch (const std::exception&) {
        std::fprintf(stderr, "  child: %s\n", describeError(std::current_exception()).c_str());
        return 1;
    }
    return 0;
}

// Runs the operation in a child cancelled `afterMs` after it began; the
// child's exit status (kCancelledStatus when the cancel ended it), -1 when
// it did not end on its own.
int cancelledAfter(const World& world, const std::string& what, int afterMs) {
    const std::string command = "cancel-" + what + "@" + std::to_string(afterMs);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/proc/self/exe", "moorwick-data-matrix", "--child", world.root.c_str(), world.to.c_str(),
                command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool killedAt(const World& world, const char* what, const std::string& fault) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("MOORWICK_FAULT", fault.c_str(), 1);
        ::execl("/proc/self/exe", "moorwick-data-matrix", "--child", world.root.c_str(), world.to.c_str(), what,
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Runs the operation in a child stopped at the fault point while `atPause`
// runs, then to its end; nothing when it stopped there and then failed, else
// what it did instead.
std::optional<std::string> unlessRefusedAfterPause(const World& world, const char* what, const std::string& fault,
                                                   const std::function<void()>& atPause) {
    const auto child = bench::runPausedAt(fault, {"moorwick-data-matrix", "--child", world.root, world.to, what}, atPause);
    const std::string ended = WIFEXITED(child.status)     ? "exited with status " + std::to_string(WEXITSTATUS(child.status))
                              : WIFSIGNALED(child.status) ? "was ended by signal " + std::to_string(WTERMSIG(child.status))
                                                          : "ended otherwise";
    if (!child.paused) return "it never stopped at the fault point and " + ended;
    if (WIFEXITED(child.status) && WEXITSTATUS(child.status) != 0) return std::nullopt;
    return "it stopped at the fault point and then " + ended;
}

// Appends to a file of the original where it is now: under its set-aside
// name once it was moved there, else at its path.
void changeOriginal(const World& world) {
    std::string at = world.local;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(fs::path(world.local).parent_path(), ignored))
        if (entry.path().filename().string().rfind(".moorwick-migration-backup-", 0) == 0) at = entry.path();
    std::ofstream(at + "/Preferences/settings.plist", std::ios::binary | std::ios::app) << "<!-- changed -->\n";
}

// Runs the operation in a child to its end; true when it succeeded.
bool succeeded(const World& world, const char* what) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/proc/self/exe", "moorwick-data-matrix", "--child", world.root.c_str(), world.to.c_str(), what,
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

constexpr const char* kMappedName = "Cache/large.bin";  // hard-linked as Cache/same.bin
constexpr size_t kStoredAt = (1 << 19) + 3;

// The mapping writer's trial: a transfer refused while the program holds the
// mapping, then, once it let go, one that carries its stores. Gives the
// content the data must have in the end: the source's with every store.
std::string transferAroundAMappingWriter(const World& world, const char* what, const std::string& source,
                                         std::vector<std::string>& notes, std::vector<std::string>& left) {
    test::MappedWriter writer(source + "/" + kMappedName);
    bool stored = writer.valid() && writer.store(kStoredAt, 'A');
    // Old enough for no time of the file to tell it from one written long ago.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stored = stored && writer.store(kStoredAt + 1, 'B');
    if (succeeded(world, what)) left.push_back("the transfer went on while a program wrote through a mapping");
    stored = stored && writer.store(kStoredAt + 2, 'C') && writer.unmap();
    if (!stored) notes.push_back("the stores through the mapping failed");
    const std::string expected = contentOf(source);
    if (!succeeded(world, what)) notes.push_back("the transfer after the writer let go failed");
    return expected;
}

void removeTree(const std::string& path) {
    std::system(("chmod -R u+w " + quoted(path) + " 2>/dev/null; rm -rf " + quoted(path)).c_str());
}

// What the data in use holds: through the folder's link, on the volume
// mounted over it (its own entries left out), or at the folder.
std::string contentInUse(const World& world) {
    if (fs::is_symlink(world.local)) return contentOf(linkTarget(world.local));
    if (DataOperationSafety::isMountPoint(world.local))
        return contentOf(world.local, ContainerVolumeMigrator::volumeSystemArtifacts());
    return contentOf(world.local);
}

// A trial's operation stopped at its fault point while a file of the data in
// use changes (the original under its set-aside name once it is there, the
// external copy through the link, the volume over the folder): it must
// refuse, the folder show the data in use with its change at once, where it
// was before the operation (`wasMoved`: behind its link or on its volume;
// `isMoved` tells where it is now), and the refusal leave no record. Gives
// what the data must hold in the end (`before` when the operation never
// stopped there).
std::string changedWhilePaused(const World& world, const std::string& what, const std::string& fault,
                               const std::string& before, bool wasMoved, const std::function<bool()>& isMoved,
                               Totals& totals, std::vector<std::string>& notes, std::vector<std::string>& left,
                               std::vector<std::string>& stuck) {
    std::string changed = before;
    const auto otherwise = unlessRefusedAfterPause(world, what.c_str(), fault, [&] {
            changeOriginal(world);
            changed.clear();
            std::error_code ignored;
            for (const auto& entry : fs::directory_iterator(fs::path(world.local).parent_path(), ignored))
                if (entry.path().filename().string().rfind(".moorwick-migration-backup-", 0) == 0)
                    changed = contentOf(entry.path());
            if (changed.empty()) changed = contentInUse(world);
        });
    if (!otherwise)
        ++totals.changes;
    else
        notes.push_back("the operation did not stop at the fault point and then refuse: " + *otherwise);
    if (isMoved() != wasMoved || contentInUse(world) != changed)
        left.push_back("right after the refusal the folder is not the data in use with its change");
    if (!otherwise)
        for (const auto& line : unsettledRecords(world.journal, "the refusal left ")) stuck.push_back(line);
    return changed;
}

// A trial's operation cancelled through the task control at its moment. The
// next start's pass must leave the cancel as it is: `wasMoved` tells whether
// the folder was away (behind its link, on its volume) before the operation
// and `isMoved` whether it is now. Then the same operation must work at once.
void cancelAndRunAgain(const World& world, const std::string& what, int afterMs, bool wasMoved,
                       const std::function<bool()>& isMoved, Totals& totals, std::vector<std::string>& notes,
                       std::vector<std::string>& left) {
    const int status = cancelledAfter(world, what, afterMs);
    if (status != kCancelledStatus) {
        if (status != 0) notes.push_back("the operation to be cancelled failed otherwise (status " +
                                         std::to_string(status) + ")");
        return;  // it ended before the cancel came
    }
    ++totals.cancels;
    {
        ContainerMountStore store(world.journal);
        try {
            for (const auto& record : store.transfers())
                if (!record.isDataSwitchComplete())
                    notes.push_back("the cancel left record " + record.operationID + " in " +
                                    DataTransferRecord::rawValue(record.phase) + ": " +
                                    record.recoverableReason.value_or(""));
        } catch (const std::exception&) {
        }
        for (const auto& warning : maintenancePass(world, store)) notes.push_back("pass after the cancel: " + warning);
        if (isMoved() != wasMoved) left.push_back("the next start finished the cancelled operation by itself");
        try {
            for (const auto& record : store.transfers())
                if (!record.isDataSwitchComplete())
                    left.push_back("after the cancel, record " + record.operationID + " in " +
                                   DataTransferRecord::rawValue(record.phase) + ": " +
                                   record.recoverableReason.value_or(""));
        } catch (const std::exception&) {
            left.push_back("the journal after the cancel: " + describeError(std::current_exception()));
        }
    }
    if (!succeeded(world, what.c_str())) left.push_back("the operation run again after the cancel failed");
}

void runTrial(const std::string& work, const std::string& external, int number, const Trial& trial, Totals& totals,
              bool disks) {
    const bool pair = trial.subject == Subject::pair;
    const char* what = trial.operation == Operation::migrate   ? (pair ? "pair-migrate" : "migrate")
                       : trial.operation == Operation::restore ? (pair ? "pair-restore" : "restore")
                                                               : "normalize";
    const std::string name = std::string(what) + " " +
                             (trial.mapped          ? "+mapped writer"
                              : trial.cancelAfterMs ? "cancelled after " + std::to_string(*trial.cancelAfterMs) + " ms"
                                                    : trial.fault) +
                             (trial.changed ? " +original changed" : "") +
                             (trial.cut ? " +cut" : "") + (trial.pull ? " +pull" : "") +
                             (trial.passFault.empty() ? "" : " +pass killed at " + trial.passFault);
    const std::string tag = "trial-" + std::to_string(number);
    const World world(work + "/" + tag, external + "/" + tag);
    fs::create_directories(world.to);
    // A normalization starts from a link to the data at its earlier external place.
    const bool normalizing = trial.operation == Operation::normalize;
    if (normalizing) world.makeFolderAt(world.earlier);
    else world.makeFolder();
    std::string original = contentOf(normalizing ? world.earlier : world.local);
    ++totals.operations;
    if (!trial.mapped && !trial.cancelAfterMs) totals.points.insert(trial.fault);
    std::vector<std::string> notes;
    std::vector<std::string> left;
    std::vector<std::string> stuck;
    {
        ContainerMountStore store(world.journal);
        MatrixMover mover(configuration(world, store));
        if (normalizing) {
            try {
                mover.createLink(world.local, world.earlier, std::nullopt, std::string("Sample"),
                                 DataDirType::applicationSupport);
            } catch (const std::exception&) {
                notes.push_back("the link to the earlier place: " + describeError(std::current_exception()));
            }
        }
        if (trial.operation == Operation::restore) {
            try {
                mover.migrateRetainingOriginal(subjectItem(world, trial.subject), world.to, std::nullopt, {}, std::nullopt);
                maintenancePass(world, store);  // the migration's retained original goes first
            } catch (const std::exception&) {
                notes.push_back("the first migration: " + describeError(std::current_exception()));
            }
        }
    }
    if (trial.cut && disks) flushWorldDisks(notes);
    if (trial.mapped)
        original = transferAroundAMappingWriter(
            world, what, trial.operation == Operation::restore ? world.destination : world.local, notes, left);
    else if (trial.changed) {
        // The data the folder must show in the end holds the change.
        original = changedWhilePaused(world, what, trial.fault, original, trial.operation == Operation::restore,
                                      [&] { return fs::is_symlink(world.local); }, totals, notes, left, stuck);
    } else if (trial.cancelAfterMs) {
        cancelAndRunAgain(world, what, *trial.cancelAfterMs, trial.operation == Operation::restore,
                          [&] { return fs::is_symlink(world.local); }, totals, notes, left);
    } else if (killedAt(world, what, trial.fault)) {
        ++totals.kills;
        if (plainSample) left.push_back("a move onto a drive that cannot hold it reached " + trial.fault);
    } else if (!plainSample) {
        notes.push_back("the fault point was not reached");
    }
    if (trial.cut && disks) {
        if (host("disk power-cut " + quoted(kDisk))) ++totals.cuts;
        else notes.push_back("the power cut failed");
    }
    if (trial.pull && disks) {
        if (host("disk detach " + quoted(kDisk))) {
            ++totals.pulls;
            // A pass without the drive finishes nothing it cannot prove.
            ContainerMountStore store(world.journal);
            for (const auto& warning : maintenancePass(world, store)) notes.push_back("pass without the drive: " + warning);
        } else {
            notes.push_back("the pull failed");
        }
        if (!host("disk attach " + quoted(kDisk))) notes.push_back("the drive did not come back");
    }
    if (!trial.passFault.empty()) {
        totals.points.insert(trial.passFault);
        if (killedAt(world, "pass", trial.passFault)) ++totals.kills;
        else notes.push_back("the pass was not killed at " + trial.passFault);
    }
    ContainerMountStore store(world.journal);
    for (const auto& warning : maintenancePass(world, store)) notes.push_back("pass: " + warning);
    // A retained copy whose removal failed while the drive was away waits for
    // its retry time; the user's retry takes it now.
    if (trial.pull)
        for (const auto& warning : maintenancePass(world, store, true)) notes.push_back("retry: " + warning);

    // Judged: where the data is now, and what else is there.
    const bool linked = fs::is_symlink(world.local);
    const std::string atLocal = contentOf(linked ? linkTarget(world.local) : world.local);
    const std::string atExternal = contentOf(world.destination);
    const bool lost = atLocal != original;
    for (const auto& path : staging(fs::path(world.local).parent_path())) left.push_back(path);
    for (const auto& path : staging(world.to)) left.push_back(path);
    if (!linked && atExternal == original) left.push_back(world.destination + " (a second copy)");
    if (normalizing) {
        // The earlier folder was retained by the normalization; a pass that
        // finished it proved and removed it.
        for (const auto& path : staging(fs::path(world.earlier).parent_path())) left.push_back(path);
        if (fs::exists(fs::symlink_status(world.earlier))) left.push_back(world.earlier + " (a second copy)");
        if (linked && linkTarget(world.local) != world.destination)
            left.push_back("the link leads to " + linkTarget(world.local) + ", not to the normalized place");
    }
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(fs::path(world.local).parent_path(), ignored)) {
        const std::string entryName = entry.path().filename();
        if (entryName.rfind(".moorwick-migration-backup-", 0) == 0) left.push_back(entry.path().string() + " (a second copy)");
    }
    for (const auto& line : unsettledRecords(world.journal, "")) stuck.push_back(line);
    tally(totals, name, lost, notes, left, {}, stuck);
    removeTree(world.root);
    removeTree(world.to);
}

// The moment of a cancel, in milliseconds after the operation began: from
// its first checks to well past the sample's copy.
int cancelMoment(std::mt19937& moments) { return std::uniform_int_distribution<int>(0, 900)(moments); }

// On a drive whose file system cannot hold a data folder (exFAT keeps no
// ACLs, modes or attributes) every move onto it is refused before its
// intent is journaled: a trial whose child reaches the intent's fault point
// (killed there) is a move that got further than it may. Run to its
// refusal with the drive kept, cut off or pulled after it, each must leave
// the folder at home with nothing on record or on the drive.
std::vector<Trial> unholdingDriveMatrix(bool quick) {
    std::vector<Trial> trials;
    for (const Subject subject : {Subject::folder, Subject::pair})
        for (const int drive : {0, 1, 2}) {  // kept, its power cut, pulled
            if (quick && subject == Subject::pair && drive != 0) continue;
            Trial trial{Operation::migrate, "datamover.migrate.intent", drive == 1, drive == 2, {}};
            trial.subject = subject;
            trials.push_back(trial);
        }
    return trials;
}

std::vector<Trial> linkMatrix(bool quick, bool disks, std::mt19937& moments) {
    if (plainSample) return unholdingDriveMatrix(quick);
    // The fault points each operation passes, in order.
    const std::vector<std::string> migrate{
        "datamover.migrate.intent",    "datamover.migrate.copying",  "datamover.copy.prepared",
        "treecopy.root-created",       "datamover.copy.claimed",     "treecopy.node-copied@3",
        "datamover.migrate.copied",
        "datamover.migrate.verified",  "datamover.migrate.published", "datamover.migrate.switching",
        "datamover.migrate.movedAside", "datamover.migrate.backupRecorded", "datamover.migrate.linked",
        "datamover.migrate.committed",
    };
    const std::vector<std::string> restore{
        "datamover.restore.intent",    "datamover.restore.stagingMade", "datamover.restore.stagingCreated",
        "datamover.restore.copying",   "treecopy.root-created",         "treecopy.node-copied@3",
        "datamover.restore.copied",    "datamover.restore.verified",    "datamover.restore.linkParked",
        "datamover.restore.switching", "datamover.restore.switched",    "datamover.restore.recorded",
        "datamover.restore.finalized",
    };
    // Where the pass itself is killed: the rollback of a partial copy, the
    // promotion of a complete one and the completed switch.
    const std::vector<std::pair<std::string, std::string>> passKills{
        {"treecopy.node-copied@3", "datamover.cancel.removalRecorded"},
        {"datamover.copy.claimed", "datamover.cancel.removed"},
        {"datamover.migrate.copied", "datamover.resume.promoted"},
        {"datamover.migrate.verified", "datamover.publish.renamed"},
        {"datamover.migrate.published", "datamover.resume.switching"},
        {"datamover.migrate.switching", "datamover.resume.movedAside"},
        {"datamover.migrate.backupRecorded", "datamover.resume.linked"},
    };
    // Every folder made before the journal knows it (a copy's root, a
    // staging folder) is among the reduced set's kills.
    const std::set<std::string> quickMigrate{"treecopy.root-created", "datamover.copy.claimed",
                                             "datamover.migrate.verified", "datamover.migrate.movedAside",
                                             "datamover.migrate.linked"};
    const std::set<std::string> quickRestore{"datamover.restore.stagingMade", "treecopy.root-created",
                                             "datamover.restore.copied",      "datamover.restore.linkParked",
                                             "datamover.restore.switching",   "datamover.restore.switched"};
    const std::set<std::string> quickPass{"datamover.cancel.removalRecorded", "datamover.resume.movedAside"};
    const std::vector<std::string> normalize{
        "datamover.normalize.intent",    "datamover.normalize.stagingMade", "datamover.normalize.copying",
        "treecopy.node-copied@3",
        "datamover.normalize.verified",  "datamover.normalize.published", "datamover.normalize.switching",
        "datamover.normalize.switched",  "datamover.normalize.committed",
    };

    std::vector<Trial> trials;
    for (const auto& f : migrate)
        if (!quick || quickMigrate.count(f)) trials.push_back({Operation::migrate, f, false, false, {}});
    for (const auto& f : restore)
        if (!quick || quickRestore.count(f)) trials.push_back({Operation::restore, f, false, false, {}});
    for (const auto& [f, pass] : passKills)
        if (!quick || quickPass.count(pass)) trials.push_back({Operation::migrate, f, false, false, pass});
    for (const auto& f : normalize)
        if (!quick || f == "datamover.normalize.published" || f == "datamover.normalize.stagingMade")
            trials.push_back({Operation::normalize, f, false, false, {}});
    // The pass killed while it points the link at the normalized copy.
    if (!quick) trials.push_back({Operation::normalize, "datamover.normalize.switching", false, false,
                                  "datamover.resume.entrySwitched"});
    for (Operation operation : {Operation::migrate, Operation::restore}) {
        Trial trial{operation, "", false, false, {}};
        trial.mapped = true;
        trials.push_back(trial);
    }
    // The original changes at each step between its setting aside and the
    // link, of a sample folder and of a custom pair.
    for (const Subject subject : {Subject::folder, Subject::pair})
        for (const char* f : {"datamover.migrate.movedAside", "datamover.migrate.backupRecorded"}) {
            Trial trial{Operation::migrate, f, false, false, {}};
            trial.subject = subject;
            trial.changed = true;
            if (!quick || subject == Subject::folder || std::string(f) == "datamover.migrate.movedAside")
                trials.push_back(trial);
        }
    // The data in use changes while the copy reads it and after the copy was
    // verified, on the way out and back: each time the operation refuses and
    // ends at once.
    for (Operation operation : {Operation::migrate, Operation::restore})
        for (const char* f : {"treecopy.file-chunk-written@2",
                              operation == Operation::migrate ? "datamover.migrate.verified" : "datamover.restore.verified"}) {
            Trial trial{operation, f, false, false, {}};
            trial.changed = true;
            trials.push_back(trial);
        }
    // A custom pair killed as its copy's root appears, before the journal knows it.
    for (Operation operation : {Operation::migrate, Operation::restore}) {
        Trial trial{operation, "treecopy.root-created", false, false, {}};
        trial.subject = Subject::pair;
        trials.push_back(trial);
    }
    // The person cancels the move and the way back at a random moment (in
    // the full run only: where a cancel lands depends on the machine's speed).
    for (Operation operation : {Operation::migrate, Operation::restore})
        for (int n = 0; n < 4; ++n) {
            Trial trial{operation, "cancel", false, false, {}};
            trial.cancelAfterMs = cancelMoment(moments);
            if (!quick) trials.push_back(trial);
        }
    if (disks) {
        // The external disk loses power after each durable step of a normalization.
        for (const auto& f : normalize)
            if (f != "treecopy.node-copied@3" && (!quick || f == "datamover.normalize.switched"))
                trials.push_back({Operation::normalize, f, true, false, {}});
        // The external disk loses power after each durable step.
        for (const auto& f : migrate)
            if (!quick || f == "datamover.migrate.movedAside") trials.push_back({Operation::migrate, f, true, false, {}});
        for (const auto& f : restore)
            if (!quick || f == "datamover.restore.switched") trials.push_back({Operation::restore, f, true, false, {}});
        // The drive is pulled after a kill and comes back after a pass ran without it.
        for (const char* f : {"datamover.copy.claimed", "datamover.migrate.verified", "datamover.migrate.movedAside",
                              "datamover.migrate.linked"})
            if (!quick || std::string(f) == "datamover.migrate.movedAside")
                trials.push_back({Operation::migrate, f, false, true, {}});
        for (const char* f : {"datamover.restore.copied", "datamover.restore.switching", "datamover.restore.switched"})
            if (!quick || std::string(f) == "datamover.restore.switching")
                trials.push_back({Operation::restore, f, false, true, {}});
    }
    return trials;
}


// ---- Volume mode ------------------------------------------------------------------

// The sample's passphrase of an encrypted trial: bench data, kept in the
// world's keyring by the migration as the program keeps any other.
constexpr const char* kSamplePassphrase = "matrix sample passphrase";
constexpr const char* kBundle = "com.example.matrix";

std::string volumeDisk(int number) { return "Data Matrix V" + std::to_string(number); }

std::unique_ptr<ContainerVolumeMigrator> volumeMigrator(const World& world, ContainerMountStore& store,
                                                        bool encrypted) {
    fs::create_directories(fs::path(world.journal).parent_path());
    ContainerVolumeMigrator::Configuration c;
    c.disk = std::make_shared<DiskUtility>(std::make_shared<ProcessCommandRunner>(), 180);
    c.store = &store;
    c.stagingMountRootPath = fs::path(world.journal).parent_path() / "mounts";
    c.homeDirectory = world.home;
    if (encrypted) c.encryption = APFSVolumeEncryption::Credentials{kSamplePassphrase, true};
    return std::make_unique<ContainerVolumeMigrator>(c);
}

// ---- WeChat members ------------------------------------------------------------

constexpr const char* kWeChatFiles = "Library/Containers/com.tencent.xinWeChat/Data/Documents/xwechat_files";
using WeChatMode = WeChatAccountMigrationService::Mode;

std::string weChatAccount(const World& world) { return world.home + "/" + kWeChatFiles + "/wxid_m4tr1x7q2ab_9e0f"; }
const std::vector<std::string> kWeChatMembers{"msg/file", "msg/video"};

// An account as WeChat leaves it: databases stay home; files and videos
// (odd names, a hard link and a link among them) are the members that move.
void makeWeChatAccount(const World& world) {
    const std::string account = weChatAccount(world);
    writeFile(account + "/db_storage/message/message_0.db", std::string(64 * 1024, 'm'), 0600);
    writeFile(account + "/config/account_config", "config\n");
    writeFile(account + "/msg/file/2026-11/Quarterly Report.pdf", std::string(40000, 'p'));
    writeFile(account + "/msg/file/2026-12/预算 v2.xlsx", std::string(12000, 'x'));
    ::link((account + "/msg/file/2026-11/Quarterly Report.pdf").c_str(),
           (account + "/msg/file/2026-11/report copy.pdf").c_str());
    ::symlink("../2026-11/Quarterly Report.pdf", (account + "/msg/file/2026-12/report link").c_str());
    writeFile(account + "/msg/video/2026-11/3a9d1e.mp4", std::string(120000, 'v'));
    writeFile(account + "/msg/video/2026-11/3a9d1e_thumb.jpg", std::string(6000, 't'));
    writeFile(account + "/msg/attach/9b2e4f0c/2026-11/Img/1000.dat", std::string(1500, 'a'));
    writeFile(account + "/business/favorite/fav.db", std::string(8192, 'f'));
}

WeChatAccountMigrationService weChatService(const World& world, ContainerMountStore& store) {
    fs::create_directories(fs::path(world.journal).parent_path());
    ContainerVolumeMigrator::Configuration c;
    c.disk = std::make_shared<DiskUtility>(std::make_shared<ProcessCommandRunner>(), 180);
    c.store = &store;
    c.stagingMountRootPath = fs::path(world.journal).parent_path() / "mounts";
    c.homeDirectory = world.home;
    c.partialWeChatMigrationEnabled = true;
    WeChatAccountMigrationService service;
    service.policy = PartialWeChatMigrationPolicy(world.home);
    service.store = &store;
    service.migrator = std::make_shared<WeChatAccountVolumeDriver>(std::make_shared<ContainerVolumeMigrator>(c));
    service.enabled = true;
    return service;
}

void runWeChatChild(const World& world, ContainerMountStore& store, const std::string& what) {
    const auto service = weChatService(world, store);
    if (what == "wechat-migrate")
        service.migrate(weChatAccount(world), WeChatMode::filesAndVideos, world.to, "WeChat", {}, {});
    else
        service.restoreSplit(weChatAccount(world), {});
}

void runVolumeChild(const World& world, const std::string& what) {
    ContainerMountStore store(world.journal);
    if (what.rfind("wechat-", 0) == 0) {
        runWeChatChild(world, store, what);
        return;
    }
    if (what == "volume-pair-migrate") {
        custom_directory_jobs::migratePair(matrixPair(world, CustomDirConfig::Carrier::volume),
                                           CustomDirConfig::Carrier::volume, world.to, {}, pairServices(world, store));
        return;
    }
    if (what == "volume-pair-restore") {
        const auto record = store.record(world.local);
        if (!record) throw std::runtime_error("no volume recorded at the pair's folder");
        custom_directory_jobs::restorePairVolume(*record, 0, {}, pairServices(world, store));
        return;
    }
    const bool encrypted = what.size() > 4 && what.compare(what.size() - 4, 4, "-enc") == 0;
    auto migrator = volumeMigrator(world, store, encrypted);
    if (what.rfind("volume-migrate", 0) == 0) {
        migrator->migrateAndComplete(world.item(), world.to, "Matrix", kBundle, {});
    } else if (what.rfind("volume-restore", 0) == 0) {
        const auto record = store.record(world.local);
        if (!record) throw std::runtime_error("no volume recorded at the folder");
        migrator->restoreAndComplete(*record, 0, {});
    } else if (what.rfind("volume-cleanup", 0) == 0) {
        for (const auto& transfer : store.transfers())
            if (transfer.isDataSwitchComplete()) migrator->cleanupRetainedTransfer(transfer.operationID);
    } else {
        maintenancePass(world, store);
    }
}

// Every volume of this program on the trial's disk: name, UUID, where mounted.
struct ListedVolume {
    std::string name, uuid;
};

void collectVolumes(const plist::Value& value, std::vector<ListedVolume>& out) {
    if (const auto* dictionary = value.dictionaryValue()) {
        const auto name = value.string("Name");
        const auto uuid = value.string("APFSVolumeUUID");
        if (name && uuid) out.push_back({*name, *uuid});
        for (const auto& [key, child] : *dictionary) collectVolumes(child, out);
    } else if (const auto* array = value.arrayValue()) {
        for (const auto& child : *array) collectVolumes(child, out);
    }
}

// The trial's disk is the only one holding the program's volumes.
std::vector<ListedVolume> programVolumes() {
    std::vector<ListedVolume> volumes;
    try {
        DiskUtility disk(std::make_shared<ProcessCommandRunner>(), 60);
        std::vector<ListedVolume> all;
        collectVolumes(plist::Value(disk.runPlist({"apfs", "list", "-plist"})), all);
        for (const auto& volume : all)
            if (volume.name.rfind("Moorwick-", 0) == 0) volumes.push_back(volume);
    } catch (const std::exception&) {
        volumes.push_back({"(the disk's volumes could not be listed: " + describeError(std::current_exception()) + ")", ""});
    }
    return volumes;
}

// The content of a volume the trial left, read where it is mounted, or at a
// read-only mount of the judge's own (unlocked with the sample passphrase
// when locked) that goes again at once.
std::string volumeContent(const ListedVolume& volume, const std::string& judgeRoot) {
    try {
        DiskUtility disk(std::make_shared<ProcessCommandRunner>(), 60);
        const auto info = disk.volumeInfo(volume.uuid);
        if (info.mountPoint && !info.mountPoint->empty())
            return contentOf(*info.mountPoint, ContainerVolumeMigrator::volumeSystemArtifacts());
        if (info.isLocked) disk.unlockVolume(volume.uuid, kSamplePassphrase);
        const std::string at = judgeRoot + "/judge-" + volume.uuid;
        fs::create_directories(at);
        disk.run({"mount", "readOnly", "-mountPoint", at, volume.uuid});
        const std::string content = contentOf(at, ContainerVolumeMigrator::volumeSystemArtifacts());
        disk.run({"unmount", at});
        return content;
    } catch (const std::exception&) {
        return {};
    }
}

bool sameUUID(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

void runVolumeTrial(const std::string& work, int number, const Trial& trial, Totals& totals) {
    const bool migrate = trial.operation == Operation::migrate;
    const char* kind = migrate                                       ? "volume migrate "
                       : trial.operation == Operation::restore       ? "volume restore "
                       : trial.operation == Operation::cleanupFolder ? "cleanup kept folder "
                                                                     : "cleanup kept volume ";
    const bool pair = trial.subject == Subject::pair;
    const std::string name = std::string(kind) + (pair ? "pair " : "") +
                             (trial.encrypted ? "encrypted " : "") + (trial.unmountedSource ? "unmounted " : "") +
                             (trial.cancelAfterMs ? "cancelled after " + std::to_string(*trial.cancelAfterMs) + " ms"
                                                  : trial.fault) +
                             (trial.changed ? " +original changed" : "") + (trial.cut ? " +cut" : "") +
                             (trial.pull ? " +pull" : "") +
                             (trial.resumeFault.empty() ? "" : " +resumed, killed at " + trial.resumeFault) +
                             (trial.passFault.empty() ? "" : " +pass killed at " + trial.passFault);
    const std::string tag = "trial-" + std::to_string(number);
    const std::string diskName = volumeDisk(number);
    if (!host("disk attach " + quoted(diskName) + " --size 256M")) {
        std::printf("%-64s SKIPPED (no disk)\n", name.c_str());
        return;
    }
    const World world(work + "/" + tag, "/Volumes/" + diskName);
    world.makeFolder();
    std::string original = contentOf(world.local);
    ++totals.operations;
    if (!trial.cancelAfterMs) totals.points.insert(trial.fault);
    std::vector<std::string> notes;
    std::vector<std::string> left;
    std::vector<std::string> stuck;
    const std::string what = std::string(migrate                                  ? (pair ? "volume-pair-migrate" : "volume-migrate")
                                         : trial.operation == Operation::restore ? (pair ? "volume-pair-restore" : "volume-restore")
                                                                                 : "volume-cleanup") +
                             (trial.encrypted ? "-enc" : "");
    if (trial.operation == Operation::cleanupFolder) {
        // A finished migration whose original folder is still kept.
        ContainerMountStore store(world.journal);
        try {
            volumeMigrator(world, store, trial.encrypted)
                ->migrate(world.item(), world.to, "Matrix", kBundle, {}, std::nullopt);
        } catch (const std::exception&) {
            notes.push_back("the migration: " + describeError(std::current_exception()));
        }
    } else if (!migrate) {
        // The folder first moves onto its volume, and what that kept goes.
        ContainerMountStore store(world.journal);
        try {
            if (pair)
                custom_directory_jobs::migratePair(matrixPair(world, CustomDirConfig::Carrier::volume),
                                                   CustomDirConfig::Carrier::volume, world.to, {},
                                                   pairServices(world, store));
            else
                volumeMigrator(world, store, trial.encrypted)
                    ->migrateAndComplete(world.item(), world.to, "Matrix", kBundle, {});
            for (const auto& warning : maintenancePass(world, store)) notes.push_back("after the first migration: " + warning);
            // A finished restore whose old volume is still kept.
            if (trial.operation == Operation::cleanupVolume) {
                if (const auto record = store.record(world.local)) {
                    volumeMigrator(world, store, false)->restoreRetainingOriginal(*record, 0, {}, std::nullopt);
                    // The system mounts a volume it finds at /Volumes on its own.
                    if (trial.fault == "volume-cleanup.automaticMountDetached")
                        DiskUtility(std::make_shared<ProcessCommandRunner>(), 60).run({"mount", record->volumeUUID});
                } else {
                    notes.push_back("no volume recorded at the folder");
                }
            }
            if (trial.unmountedSource) {
                DiskUtility(std::make_shared<ProcessCommandRunner>(), 60).unmount(world.local, false);
                if (trial.encrypted) {
                    if (const auto record = store.record(world.local)) {
                        DiskUtility disk(std::make_shared<ProcessCommandRunner>(), 60);
                        host("volume lock " + quoted(disk.volumeInfo(record->volumeUUID).deviceIdentifier));
                        APFSVolumeEncryption::forgetTransientPassphrase(record->volumeUUID);
                    }
                }
            }
        } catch (const std::exception&) {
            notes.push_back("the first migration: " + describeError(std::current_exception()));
        }
    }
    if (trial.cut) flushWorldDisks(notes);
    if (trial.changed) {
        // Before the switch a file of the data in use changes: the operation
        // refuses, and the folder shows that data with its change at once.
        original = changedWhilePaused(world, what, trial.fault, original, !migrate,
                                      [&] { return DataOperationSafety::isMountPoint(world.local); }, totals, notes,
                                      left, stuck);
    } else if (trial.cancelAfterMs) {
        cancelAndRunAgain(world, what, *trial.cancelAfterMs, !migrate,
                          [&] { return DataOperationSafety::isMountPoint(world.local); }, totals, notes, left);
    } else if (killedAt(world, what.c_str(), trial.fault)) {
        ++totals.kills;
    } else {
        notes.push_back("the fault point was not reached");
    }
    if (!trial.resumeFault.empty()) {
        totals.points.insert(trial.resumeFault);
        if (killedAt(world, what.c_str(), trial.resumeFault)) ++totals.kills;
        else notes.push_back("the resume was not killed at " + trial.resumeFault);
    }
    if (trial.cut) {
        if (host("disk power-cut " + quoted(diskName))) ++totals.cuts;
        else notes.push_back("the power cut failed");
    }
    if (trial.pull) {
        if (host("disk detach " + quoted(diskName))) {
            ++totals.pulls;
            ContainerMountStore store(world.journal);
            for (const auto& warning : maintenancePass(world, store)) notes.push_back("pass without the drive: " + warning);
        } else {
            notes.push_back("the pull failed");
        }
        if (!host("disk attach " + quoted(diskName))) notes.push_back("the drive did not come back");
    }
    if (!trial.passFault.empty()) {
        totals.points.insert(trial.passFault);
        if (killedAt(world, "volume-pass", trial.passFault)) ++totals.kills;
        else notes.push_back("the pass was not killed at " + trial.passFault);
    }
    ContainerMountStore store(world.journal);
    for (const auto& warning : maintenancePass(world, store)) notes.push_back("pass: " + warning);
    if (trial.pull || trial.cut)
        for (const auto& warning : maintenancePass(world, store, true)) notes.push_back("retry: " + warning);

    // Judged: the data at the folder (on its volume or local), and what else is there.
    const bool onVolume = DataOperationSafety::isMountPoint(world.local);
    const std::string atFolder =
        contentOf(world.local, onVolume ? ContainerVolumeMigrator::volumeSystemArtifacts() : std::set<std::string>{});
    for (const auto& path : staging(fs::path(world.local).parent_path())) left.push_back(path);
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(fs::path(world.local).parent_path(), ignored)) {
        const std::string entryName = entry.path().filename();
        if (entryName.rfind(".moorwick-migration-backup-", 0) == 0)
            left.push_back(entry.path().string() + " (a second copy)");
    }
    // Lost is no complete copy anywhere; a complete copy only beside the
    // folder is not lost, but the folder does not show it.
    bool lost = atFolder != original;
    if (lost) {
        for (const auto& path : left) {
            const std::string folder = path.substr(0, path.find(" ("));
            if (contentOf(folder) == original) {
                lost = false;
                left.push_back("the folder does not show the data; a complete copy is only at " + folder);
                break;
            }
        }
    }
    const std::string mounts = fs::path(world.journal).parent_path() / "mounts";
    for (const auto& entry : fs::directory_iterator(mounts, ignored))
        left.push_back(entry.path().string() +
                       (DataOperationSafety::isMountPoint(entry.path()) ? " (a private mount)" : " (a mount point folder)"));
    const std::string inUse = onVolume ? DiskUtility::mountedVolumeUUID(world.local).value_or("") : "";
    std::vector<ListedVolume> otherVolumes;
    for (const auto& volume : programVolumes())
        if (!onVolume || !sameUUID(volume.uuid, inUse)) {
            left.push_back("volume " + volume.name + " " + volume.uuid);
            otherVolumes.push_back(volume);
        }
    if (lost)
        for (const auto& volume : otherVolumes)
            if (volumeContent(volume, world.root) == original) {
                lost = false;
                left.push_back("the folder does not show the data; a complete copy is only on volume " + volume.uuid);
                break;
            }
    for (const auto& line : unsettledRecords(world.journal, "")) stuck.push_back(line);
    try {
        const auto mount = store.record(world.local);
        if (onVolume && (!mount || !sameUUID(mount->volumeUUID, inUse)))
            left.push_back("the volume at the folder is not the one the journal records");
        if (!onVolume && mount) left.push_back("the journal still mounts volume " + mount->volumeUUID + " over the local folder");
    } catch (const std::exception&) {
        left.push_back("the journal: " + describeError(std::current_exception()));
    }
    tally(totals, name, lost, notes, left, onVolume ? " (data on its volume)" : " (data local)", stuck);
    // MOORWICK_MATRIX_LOG=N shows the last N lines of the program's log after each trial.
    if (const char* lines = std::getenv("MOORWICK_MATRIX_LOG"))
        std::system(("tail -n " + std::to_string(std::atoi(lines)) + " " + quoted(AppLogger::shared().logFilePath()) +
                     " 2>/dev/null")
                        .c_str());
    host("disk detach " + quoted(diskName));
    removeTree(world.root);
}

// The members of a WeChat account moved onto volumes of their own, or
// brought back, killed at the fault point; after the next start's pass every
// member shows its data at its path, and the person's finishing of the
// operation and the way back leave the account as it was with nothing else.
void runWeChatTrial(const std::string& work, int number, const Trial& trial, Totals& totals) {
    const bool migrate = trial.operation == Operation::migrate;
    const std::string name =
        std::string("wechat ") + (migrate ? "migrate" : "restore") + " msg/file+msg/video " + trial.fault;
    const std::string diskName = volumeDisk(number);
    if (!host("disk attach " + quoted(diskName) + " --size 256M")) {
        std::printf("%-64s SKIPPED (no disk)\n", name.c_str());
        return;
    }
    const World world(work + "/trial-" + std::to_string(number), "/Volumes/" + diskName);
    makeWeChatAccount(world);
    const std::string account = weChatAccount(world);
    const std::string original = contentOf(account);
    std::map<std::string, std::string> members;
    for (const auto& member : kWeChatMembers) members[member] = contentOf(account + "/" + member);
    ++totals.operations;
    totals.points.insert(trial.fault);
    std::vector<std::string> notes;
    std::vector<std::string> left;
    if (!migrate) {
        ContainerMountStore store(world.journal);
        try {
            weChatService(world, store).migrate(account, WeChatMode::filesAndVideos, world.to, "WeChat", {}, {});
        } catch (const std::exception&) {
            notes.push_back("the first migration: " + describeError(std::current_exception()));
        }
    }
    if (killedAt(world, migrate ? "wechat-migrate" : "wechat-restore", trial.fault)) ++totals.kills;
    else notes.push_back("the fault point was not reached");

    ContainerMountStore store(world.journal);
    for (const auto& warning : maintenancePass(world, store)) notes.push_back("pass: " + warning);
    // No member missing or empty at its path once the pass ran.
    for (const auto& [member, content] : members)
        if (contentOf(account + "/" + member, ContainerVolumeMigrator::volumeSystemArtifacts()) != content)
            left.push_back(account + "/" + member + " does not show its data after the pass");
    // The person finishes what was interrupted, then brings the account back.
    try {
        const auto service = weChatService(world, store);
        if (migrate) service.migrate(account, WeChatMode::filesAndVideos, world.to, "WeChat", {}, {});
        for (const auto& warning : service.restoreSplit(account, {})) notes.push_back("restore: " + warning);
    } catch (const std::exception&) {
        left.push_back("finishing the operation and the way back: " + describeError(std::current_exception()));
    }
    for (const auto& warning : maintenancePass(world, store)) notes.push_back("last pass: " + warning);

    const bool lost = contentOf(account) != original;
    for (const std::string folder : {account, account + "/msg"}) {
        for (const auto& path : staging(folder)) left.push_back(path);
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(folder, ignored))
            if (entry.path().filename().string().rfind(".moorwick-", 0) == 0) left.push_back(entry.path().string());
    }
    for (const auto& member : kWeChatMembers)
        if (DataOperationSafety::isMountPoint(account + "/" + member))
            left.push_back(account + "/" + member + " is still on a volume");
    for (const auto& volume : programVolumes()) left.push_back("volume " + volume.name + " " + volume.uuid);
    const std::vector<std::string> stuck = unsettledRecords(world.journal, "");
    try {
        for (const auto& member : kWeChatMembers)
            if (const auto mount = store.record(account + "/" + member))
                left.push_back("the journal still mounts volume " + mount->volumeUUID + " over " + member);
    } catch (const std::exception&) {
        left.push_back("the journal: " + describeError(std::current_exception()));
    }
    tally(totals, name, lost, notes, left, {}, stuck);
    host("disk detach " + quoted(diskName));
    removeTree(world.root);
}

std::vector<Trial> volumeMatrix(bool quick, std::mt19937& moments) {
    const std::vector<std::string> migrate{
        "volume-migrate.begun",       "volume-migrate.created",  "volume-migrate.volumeRecorded",
        "volume-migrate.stagingMade", "volume-migrate.stagingRecorded", "volume-migrate.stagingMounted",
        "volume-migrate.copying",
        "treecopy.node-copied@3",     "volume-migrate.copied",   "volume-migrate.verified",
        "volume-migrate.switching",   "volume-migrate.movedAside", "volume-migrate.activating",
        "volume-migrate.mounted",     "volume-migrate.committed",
    };
    // Over the folder the volume's ownership mode is switched; unmounted it
    // is read at its private mount point.
    const std::vector<std::string> restoreMounted{"volume-restore.begun", "volume-restore.ownershipSwitched",
                                                  "volume-restore.sourceRecorded"};
    const std::vector<std::string> restoreUnmounted{"volume-restore.recoveryMountMade",
                                                    "volume-restore.recoveryMountRecorded",
                                                    "volume-restore.recoveryMounted"};
    const std::vector<std::string> restoreCopy{
        "volume-restore.copying",  "volume-restore.copyPrepared", "volume-restore.destinationClaimed",
        "treecopy.node-copied@3",  "volume-restore.copied",       "volume-restore.verified",
        "volume-restore.sourceUnmounted", "volume-restore.sourceReadOnly",
        "volume-restore.switching", "volume-restore.unmounted",   "volume-restore.placeCleared",
        "volume-restore.moved",    "volume-restore.finalized",
    };
    const std::set<std::string> quickMigrate{"volume-migrate.stagingMade", "volume-migrate.copying",
                                             "volume-migrate.verified", "volume-migrate.movedAside",
                                             "volume-migrate.committed"};
    const std::set<std::string> quickRestore{"volume-restore.copied", "volume-restore.sourceReadOnly",
                                             "volume-restore.switching", "volume-restore.moved"};
    std::vector<Trial> trials;
    for (const bool encrypted : {false, true}) {
        // The encrypted run of --quick takes one point of each operation.
        auto chosen = [&](const std::set<std::string>& set, const std::string& f) {
            return !quick || (set.count(f) && (!encrypted || f == *set.rbegin()));
        };
        for (const auto& f : migrate)
            if (chosen(quickMigrate, f)) trials.push_back({Operation::migrate, f, false, false, {}, encrypted, false});
        for (const bool unmounted : {false, true}) {
            for (const auto& f : unmounted ? restoreUnmounted : restoreMounted)
                // The private mount point made before the journal knows it is in the reduced set.
                if (!quick || (unmounted && !encrypted && f == "volume-restore.recoveryMountMade"))
                    trials.push_back({Operation::restore, f, false, false, {}, encrypted, unmounted});
            for (const auto& f : restoreCopy)
                if (chosen(quickRestore, f) && (!quick || !unmounted))
                    trials.push_back({Operation::restore, f, false, false, {}, encrypted, unmounted});
        }
    }
    // The external disk loses power after each durable step; it is pulled
    // after a kill and comes back after a pass ran without it.
    for (const auto& f : migrate)
        if (!quick || f == "volume-migrate.activating") trials.push_back({Operation::migrate, f, true, false, {}});
    for (const auto& f : restoreCopy)
        if (!quick || f == "volume-restore.moved") trials.push_back({Operation::restore, f, true, false, {}});
    for (const char* f : {"volume-migrate.copying", "volume-migrate.verified", "volume-migrate.movedAside",
                          "volume-migrate.committed"})
        if (!quick || std::string(f) == "volume-migrate.verified") trials.push_back({Operation::migrate, f, false, true, {}});
    for (const char* f : {"volume-restore.copied", "volume-restore.switching", "volume-restore.moved"})
        if (!quick || std::string(f) == "volume-restore.switching")
            trials.push_back({Operation::restore, f, false, true, {}});
    // The next start's pass killed in its turn while it undoes or finishes
    // the transfer.
    const std::vector<std::tuple<Operation, std::string, std::string>> passKills{
        {Operation::migrate, "volume-migrate.copying", "volume-cancel.volumeRemoved"},
        {Operation::migrate, "volume-migrate.verified", "volume-candidate.checkpointed"},
        {Operation::migrate, "volume-migrate.verified", "volume-candidate.unmounted"},
        {Operation::migrate, "volume-migrate.verified", "volume-candidate.deleted"},
        // An original moved aside with a verified copy is switched onto the
        // volume: killed with the volume taken off staging and not yet over
        // the folder, and once it is.
        {Operation::migrate, "volume-migrate.movedAside", "volume-resume-migrate.stagingUnmounted"},
        {Operation::migrate, "volume-migrate.movedAside", "volume-resume-migrate.mountedAtEntry"},
        // The volume's mount point made again for its removal, before the journal knows it.
        {Operation::migrate, "volume-migrate.volumeRecorded", "volume-candidate.mountPointMade"},
        {Operation::restore, "volume-restore.copied", "volume-cancel.copyRemoved"},
        {Operation::restore, "volume-restore.switching", "volume-rollback.restore.marked"},
    };
    for (const auto& [operation, f, pass] : passKills)
        if (!quick || pass == "volume-resume-migrate.stagingUnmounted" || pass == "volume-candidate.mountPointMade")
            trials.push_back({operation, f, false, false, pass});
    // A restore killed once its copy is verified, run again: the attempt is
    // resumed and killed in its turn while the volume is taken off, mounted
    // read-only for the last check, and checked there before it is unmounted.
    for (const char* resume : {"volume-resume-restore.sourceUnmounted", "volume-resume-restore.sourceReadOnly",
                               "volume-resume-restore.sourceChecked"})
        if (!quick || std::string(resume) == "volume-resume-restore.sourceReadOnly") {
            Trial trial{Operation::restore, "volume-restore.verified", false, false, {}};
            trial.resumeFault = resume;
            trials.push_back(trial);
        }
    // A custom pair whose volume's copy comes back, and the msg/file and
    // msg/video members of a WeChat account (the first and the second),
    // killed as the copy's root appears, before the journal knows it.
    if (!quick) {
        Trial trial{Operation::restore, "treecopy.root-created", false, false, {}};
        trial.subject = Subject::pair;
        trials.push_back(trial);
    }
    for (const char* f : {"treecopy.root-created", "treecopy.root-created@2"})
        if (!quick || std::string(f) == "treecopy.root-created@2") {
            Trial trial{Operation::restore, f, false, false, {}};
            trial.subject = Subject::weChatMembers;
            trials.push_back(trial);
        }
    // The data in use changes while the copy reads it and after the copy:
    // on the way out once it is verified, on the way back before the volume
    // goes read-only for its check (an encrypted volume's too).
    for (Operation operation : {Operation::migrate, Operation::restore})
        for (const bool encrypted : {false, true})
            for (const char* f : {"treecopy.file-chunk-written@2", operation == Operation::migrate
                                                                       ? "volume-migrate.verified"
                                                                       : "volume-restore.copied"}) {
                const bool afterVerification = std::string(f) != "treecopy.file-chunk-written@2";
                if (encrypted && (operation == Operation::migrate || !afterVerification)) continue;
                if (quick && encrypted) continue;
                Trial trial{operation, f, false, false, {}, encrypted, false};
                trial.changed = true;
                trials.push_back(trial);
            }
    // The original changes at each step between its setting aside and the
    // volume's mount over the folder.
    for (const char* f : {"volume-migrate.switching", "volume-migrate.movedAside", "volume-migrate.activating"})
        if (!quick || std::string(f) == "volume-migrate.movedAside") {
            Trial trial{Operation::migrate, f, false, false, {}};
            trial.changed = true;
            trials.push_back(trial);
        }
    // The person cancels the move and the way back at a random moment (the
    // reduced set cancels one move, which may land while its volume is made).
    for (Operation operation : {Operation::migrate, Operation::restore})
        for (int n = 0; n < 3; ++n) {
            Trial trial{operation, "cancel", false, false, {}};
            trial.cancelAfterMs = cancelMoment(moments);
            if (!quick || (operation == Operation::migrate && n == 0)) trials.push_back(trial);
        }
    return trials;
}

// A process starts holding a file of the folder at the trial's step of its
// move (behind a link, or onto a volume), writes through what it holds once
// the move has ended, and lets go; then the next start's pass runs, and
// once more as the user retries. Either the move refused and settled (the
// folder in its place holding the write, nothing else left or on record), or
// it moved and the original's held file, write included, is kept on its
// record (kept). Anything else has lost the write or left something behind.
void runHolderTrial(const std::string& work, const std::string& external, int number, const Trial& trial,
                    Totals& totals, bool volume) {
    using Kind = test::FileHolder::Kind;
    const Kind kind = *trial.holder;
    const std::string name = std::string(volume ? "volume migrate " : "migrate ") + trial.fault + " +held: " +
                             test::FileHolder::name(kind);
    const std::string tag = "trial-" + std::to_string(number);
    const std::string diskName = volumeDisk(number);
    if (volume && !host("disk attach " + quoted(diskName) + " --size 256M")) {
        std::printf("%-64s SKIPPED (no disk)\n", name.c_str());
        return;
    }
    const World world(work + "/" + tag, volume ? "/Volumes/" + diskName : external + "/" + tag);
    fs::create_directories(world.to);
    world.makeFolder();
    writeFile(world.local + "/session (deleted)", std::string(8192, 's'));
    const std::string original = contentOf(world.local);
    ++totals.operations;
    ++totals.holders;
    totals.points.insert(trial.fault);
    const std::string heldName = kind == Kind::workingFolder || kind == Kind::folderDescriptor ? "deep/a"
                                 : kind == Kind::descriptor || kind == Kind::mapping           ? "session (deleted)"
                                                                                               : "Cache/large.bin";
    const std::string bindAt = world.root + "/bind";
    fs::create_directories(bindAt);
    std::vector<std::string> notes, left;
    std::optional<test::FileHolder> holder;
    const auto child = bench::runPausedAt(trial.fault, {"moorwick-data-matrix", "--child", world.root, world.to,
                                                         volume ? "volume-migrate" : "migrate"},
                                          [&] { holder.emplace(kind, world.local + "/" + heldName, world.local, bindAt); });
    if (!child.paused) notes.push_back("the fault point was not reached");
    if (!holder || !holder->valid()) notes.push_back("the holder could not hold " + heldName);
    ContainerMountStore store(world.journal);
    // The next start's pass while the holder still holds (in link mode the
    // one that removes the original).
    for (const auto& warning : maintenancePass(world, store)) notes.push_back("pass while held: " + warning);
    const std::string marker = "written by its holder after the move\n";
    if (holder && !holder->write(marker)) notes.push_back("the holder's write failed");
    if (holder) holder->release();
    holder.reset();
    for (const auto& warning : maintenancePass(world, store)) notes.push_back("pass: " + warning);
    for (const auto& warning : maintenancePass(world, store, true)) notes.push_back("retry: " + warning);

    // Judged: where the data is, where the write is, and what else is there.
    const bool linked = fs::is_symlink(world.local);
    const bool onVolume = DataOperationSafety::isMountPoint(world.local);
    const bool moved = linked || onVolume;
    const std::set<std::string> artifacts =
        onVolume ? ContainerVolumeMigrator::volumeSystemArtifacts() : std::set<std::string>{};
    const std::string live = contentOf(linked ? linkTarget(world.local) : world.local, artifacts);
    // A file whose content holds the write, below `root`.
    const auto holdsWrite = [&](const std::string& root) {
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
             it.increment(error))
            if (!it->is_symlink() && it->is_regular_file() && readFile(it->path()).find(marker) != std::string::npos)
                return true;
        return false;
    };
    // The folder's content without the held file (under both its names)
    // and what the holder made.
    const auto unheld = [&](const std::string& content) {
        std::vector<std::string> written{"F /" + heldName + " ", "F /" + heldName + "/held.txt ", "D /" + heldName + " "};
        if (heldName == "Cache/large.bin") written.push_back("F /Cache/same.bin ");
        std::string kept;
        std::istringstream lines(content);
        for (std::string line; std::getline(lines, line);)
            if (std::none_of(written.begin(), written.end(), [&](const std::string& w) { return line.rfind(w, 0) == 0; }))
                kept += line + "\n";
        return kept;
    };
    bool lost = false, kept = false;
    std::vector<std::string> retained;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(fs::path(world.local).parent_path(), ignored))
        if (entry.path().filename().string().rfind(".moorwick-migration-backup-", 0) == 0) retained.push_back(entry.path());
    std::vector<DataTransferRecord> records;
    try {
        records = store.transfers();
    } catch (const std::exception&) {
        left.push_back("the journal: " + describeError(std::current_exception()));
    }
    if (!moved) {
        lost = unheld(live) != unheld(original) || !holdsWrite(world.local);
        for (const auto& path : retained) left.push_back(path + " (a second copy)");
        for (const auto& record : records)
            left.push_back("record " + record.operationID + " in " + DataTransferRecord::rawValue(record.phase) + ": " +
                           record.recoverableReason.value_or(""));
    } else {
        // The live data is the original as it was moved; the write is in the
        // original's held file, kept on its record.
        lost = live != original;
        std::optional<std::string> keptAt;
        for (const auto& path : retained)
            if (holdsWrite(path)) keptAt = path;
        const auto accounted = std::find_if(records.begin(), records.end(), [&](const DataTransferRecord& record) {
            return keptAt && record.backupPath && fs::path(*record.backupPath) == fs::path(*keptAt);
        });
        if (!keptAt) lost = true;
        else if (accounted == records.end()) left.push_back(*keptAt + " (kept, but on no record)");
        kept = !lost && keptAt && accounted != records.end();
        for (const auto& path : retained)
            if (!keptAt || path != *keptAt) left.push_back(path + " (a second copy)");
        for (const auto& record : records)
            if (!record.isDataSwitchComplete())
                left.push_back("record " + record.operationID + " in " + DataTransferRecord::rawValue(record.phase) +
                               ": " + record.recoverableReason.value_or(""));
    }
    for (const auto& path : staging(fs::path(world.local).parent_path())) left.push_back(path);
    for (const auto& path : staging(world.to)) left.push_back(path);
    if (volume) {
        const std::string inUse = onVolume ? DiskUtility::mountedVolumeUUID(world.local).value_or("") : "";
        for (const auto& listed : programVolumes())
            if (!onVolume || !sameUUID(listed.uuid, inUse)) left.push_back("volume " + listed.name + " " + listed.uuid);
    }
    if (kept && !left.empty()) kept = false;
    if (kept) ++totals.kept;
    tally(totals, name, lost, notes, left, kept ? " (the held file kept, on record)" : moved ? "" : " (refused)");
    if (onVolume) host("volume unmount " + quoted(world.local) + " --force");
    // The volume a move kept goes with its disk, or the next trial would
    // count it as its own leftover.
    if (volume) host("disk detach " + quoted(diskName));
    removeTree(world.root);
    if (!volume) removeTree(world.to);
}

// The holders' trials of a mode: each kind of holder at a step before the
// switch, drawn from `steps` (a generator of its own, so that the other
// trials' moments stay those of the seed).
std::vector<Trial> holderMatrix(bool quick, bool volume, std::mt19937& steps) {
    const std::vector<std::string> link{
        "datamover.migrate.intent",   "datamover.migrate.copying",   "datamover.copy.prepared",
        "datamover.copy.claimed",     "treecopy.node-copied@3",      "datamover.migrate.copied",
        "datamover.migrate.verified", "datamover.migrate.published", "datamover.migrate.switching",
    };
    const std::vector<std::string> onVolume{
        "volume-migrate.begun",          "volume-migrate.created",        "volume-migrate.volumeRecorded",
        "volume-migrate.stagingRecorded", "volume-migrate.stagingMounted", "volume-migrate.copying",
        "treecopy.node-copied@3",        "volume-migrate.copied",         "volume-migrate.verified",
        "volume-migrate.switching",
    };
    const auto& points = volume ? onVolume : link;
    using Kind = test::FileHolder::Kind;
    std::vector<Trial> trials;
    for (const Kind kind : {Kind::boundDescriptor, Kind::boundMapping, Kind::descriptor, Kind::mapping,
                            Kind::workingFolder, Kind::folderDescriptor, Kind::inFlight}) {
        Trial trial{Operation::migrate, points.at(std::uniform_int_distribution<size_t>(0, points.size() - 1)(steps)),
                    false, false, {}};
        trial.holder = kind;
        // A volume trial takes a disk of its own: the reduced set holds two.
        if (!quick || !volume || kind == Kind::boundMapping || kind == Kind::inFlight) trials.push_back(trial);
    }
    return trials;
}

std::vector<Trial> cleanupMatrix(bool quick) {
    const std::vector<std::string> folder{"volume-cleanup.folderRequested", "volume-cleanup.folderDeletionBegun",
                                          "volume-cleanup.folderRemoved", "volume-cleanup.recordClosed"};
    const std::vector<std::string> volume{
        "volume-cleanup.automaticMountDetached", "volume-cleanup.volumeMounted",
        "volume-cleanup.volumeRequested",        "volume-cleanup.volumeDeletionBegun",
        "volume-cleanup.volumeUnmounted",        "volume-delete.commandRun",
        "volume-cleanup.volumeDeleted",          "volume-cleanup.recordClosed",
    };
    std::vector<Trial> trials;
    for (const bool cut : {false, true}) {
        // A kill at each step of the removal, then the same with a power cut.
        for (const auto& f : folder)
            if (!quick || (!cut && f == "volume-cleanup.folderDeletionBegun"))
                trials.push_back({Operation::cleanupFolder, f, cut, false, {}});
        for (const auto& f : volume)
            if (!quick || (!cut && f == "volume-cleanup.volumeDeletionBegun"))
                trials.push_back({Operation::cleanupVolume, f, cut, false, {}});
    }
    return trials;
}
}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args.front() == "--child") return runChild({args.begin() + 1, args.end()});
    bool quick = false;
    std::string mode = "all";
    std::string work;
    std::string only;  // runs only the trials whose fault point holds this text
    std::string format = "apfs";  // of link mode's drive
    // The cancels' moments; the same seed runs the same matrix.
    unsigned seed = 20261228;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--quick") quick = true;
        else if (args[i] == "--seed" && i + 1 < args.size()) seed = static_cast<unsigned>(std::stoul(args[++i]));
        else if (args[i] == "--mode" && i + 1 < args.size()) mode = args[++i];
        else if (args[i] == "--work" && i + 1 < args.size()) work = args[++i];
        else if (args[i] == "--only" && i + 1 < args.size()) only = args[++i];
        else if (args[i] == "--format" && i + 1 < args.size() && (args[i + 1] == "apfs" || args[i + 1] == "exfat"))
            format = args[++i];
        else {
            std::fprintf(stderr,
                         "usage: %s [--mode link|volume|cleanup|all] [--quick] [--work DIR] [--only TEXT] [--seed N] "
                         "[--format apfs|exfat]\n",
                         argv[0]);
            return 2;
        }
    }
    if (mode != "link" && mode != "volume" && mode != "cleanup" && mode != "all") {
        std::fprintf(stderr, "unknown mode: %s\n", mode.c_str());
        return 2;
    }
    if (work.empty()) {
        std::string pattern = (fs::temp_directory_path() / "moorwick-data-matrix-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            return 1;
        }
        work = pattern;
    }
    fs::create_directories(work);
    // A Mac's temporary folder lies behind the link /var; the journal records
    // resolved paths, so the trials start resolved too.
    work = fs::canonical(work).string();
    ::setenv("MOORWICK_TEST_LOG_DIRECTORY", "1", 0);

    plainSample = format == "exfat";
    const bool disks = worldHasDisks() && host("disk attach " + quoted(kDisk) + " --size 128M --format " + format);
    const std::string external = disks ? std::string("/Volumes/") + kDisk : work + "/External";
    if (!disks) std::fprintf(stderr, "no world disks here: the external folder is a plain folder and no power is cut\n");

    std::printf("seed %u\n", seed);
    std::mt19937 moments(seed);
    std::mt19937 holderSteps(seed ^ 0x486f6c64u);
    Totals totals;
    int number = 0;
    if (mode == "link" || mode == "all")
        for (const auto& trial : linkMatrix(quick, disks, moments))
            if (trial.fault.find(only) != std::string::npos) runTrial(work, external, ++number, trial, totals, disks);
    // A drive that cannot hold a data folder refuses every move at its copy:
    // holders are judged where a move can get past it.
    if (!plainSample && (mode == "link" || mode == "all"))
        for (const auto& trial : holderMatrix(quick, false, holderSteps))
            if (trial.fault.find(only) != std::string::npos) runHolderTrial(work, external, ++number, trial, totals, false);
    if (mode == "volume" || mode == "all") {
        // Volumes need the world's disks; without them there is nothing to judge.
        if (worldHasDisks()) {
            for (const auto& trial : volumeMatrix(quick, moments))
                if ((trial.fault + " " + trial.passFault + " " + trial.resumeFault).find(only) != std::string::npos) {
                    if (trial.subject == Subject::weChatMembers) runWeChatTrial(work, ++number, trial, totals);
                    else runVolumeTrial(work, ++number, trial, totals);
                }
            for (const auto& trial : holderMatrix(quick, true, holderSteps))
                if (trial.fault.find(only) != std::string::npos) runHolderTrial(work, external, ++number, trial, totals, true);
        } else {
            std::printf("volume: no world disks here\n");
        }
    }
    if (mode == "cleanup" || mode == "all") {
        if (worldHasDisks()) {
            for (const auto& trial : cleanupMatrix(quick))
                if ((trial.fault + " " + trial.passFault).find(only) != std::string::npos)
                    runVolumeTrial(work, ++number, trial, totals);
        } else {
            std::printf("cleanup: no world disks here\n");
        }
    }
    std::error_code ignored;
    fs::remove_all(work, ignored);
    std::printf("holders=%d kept=%d\n", totals.holders, totals.kept);
    std::printf(
        "operations=%d points=%zu kills=%d cuts=%d pulls=%d changes=%d cancels=%d recovered=%d lost=%d stuck=%d "
        "leftovers=%d\n",
        totals.operations, totals.points.size(), totals.kills, totals.cuts, totals.pulls, totals.changes,
        totals.cancels, totals.recovered, totals.lost, totals.stuck, totals.leftovers);
    return totals.lost == 0 && totals.stuck == 0 && totals.leftovers == 0 ? 0 : 1;
}
