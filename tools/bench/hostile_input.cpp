// moorwick-hostile-input [--quick] [--keep]
// Lays hostile inputs into every store the program reads and into the
// bundles it scans and moves, then does with each what the program does:
// the program itself is started on it (offscreen), and in a child process
// with a time limit its services scan the Applications folder, save and
// restore the list and size caches, list the transfer records, write the
// log and its summaries, export the share-safe diagnostics package and
// move an application out to an external folder. Run inside a world started
// with `moorwick-host run --bench`.
//
// A case ran when its services went through to their end with nothing
// stopping them but the case itself: a move refused because another
// instance of the program holds the records is a case that could not run.
// It crashed when the program or the child ended by a signal or an
// uncaught error, hung when it outlived its time, lost data when a file the
// program must keep changed or a store silently dropped what it was given,
// leaked when a secret planted in the log reached the exported package.
// After each case the processes it started are ended: the program's
// process group, the launch agents the program loaded from the case's home
// (through launchctl, so that no supervisor starts them again) and any
// process of the program still running with the case's home.
// Prints one line per failure and, last, exactly:
//   cases=N ran=N crashed=N hung=N lost=N leaked=N
// and fails unless every case ran and nothing failed.
// --quick runs a reduced set (the one in CI); --keep keeps the case folders.
#include "apps/lists/AppListCacheStore.hpp"
#include "apps/lists/AppSizeCacheStore.hpp"
#include "apps/relocation/AppMigrationService.hpp"
#include "apps/scanner/AppScanner.hpp"
#include "apps/transfer/AppTransferStore.hpp"
#include "core/diagnostics/DiagnosticPackageExport.hpp"
#include "core/locks/OperationLock.hpp"
#include "core/locks/WriterAdmission.hpp"
#include "core/log/AppLogger.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/portable/ProcessKind.hpp"
#include "platform/processes/ExecutablePath.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace moorwick;

namespace {

// --- Small file helpers ------------------------------------------------------

int sh(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

void makeFolders(const std::string& path) { sh("mkdir -p " + quoted(path)); }

void writeFile(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
    makeFolders(path.substr(0, path.find_last_of('/')));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    out.close();
    ::chmod(path.c_str(), mode);
}

// The bytes of a regular file, or a description of what stands at the path.
std::string fingerprint(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return "absent";
    std::string kind = S_ISREG(st.st_mode) ? "file" : S_ISDIR(st.st_mode) ? "folder" : S_ISLNK(st.st_mode) ? "link"
                       : S_ISFIFO(st.st_mode)                            ? "pipe" : "other";
    std::string out = kind + " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode) && (st.st_mode & 0400)) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        out += " " + std::to_string(std::hash<std::string>{}(bytes.str()));
    }
    return out;
}

std::string capture(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
        ::pclose(p);
    }
    return out;
}

std::string deepList(int levels) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
    xml.reserve(levels * 7 + 64);
    for (int i = 0; i < levels; ++i) xml += "<array>";
    return xml + "</plist>";
}

// --- The world of one case ---------------------------------------------------

struct Case;

struct Place {
    std::string root;  // the case's folder
    std::string home() const { return root + "/home"; }
    std::string settings() const { return home() + "/Library/Preferences/com.quorlen.Moorwick.plist"; }
    std::string support() const { return home() + "/Library/Application Support/Moorwick"; }
    std::string log() const { return support() + "/Moorwick_Log.txt"; }
    std::string lock() const { return support() + "/.Moorwick_Log.lock"; }
    std::string summaries() const { return support() + "/.Moorwick_Log.operations.json"; }
    std::string transfers() const { return support() + "/app-transfers"; }
    std::string caches() const { return home() + "/Library/Caches/Moorwick"; }
    std::string applications() const { return root + "/Applications"; }
    std::string external() const { return root + "/External"; }
    std::string precious() const { return root + "/precious.txt"; }
};

// What a case leaves to be kept: paths whose object must not change.
struct Expectations {
    std::vector<std::string> untouched;
    bool logMustSayItStopped = false;  // the log cannot be written: the package or the log must say so
};

struct Case {
    std::string name;
    bool quick;
    std::function<void(const Place&, Expectations&)> lay;
    bool startProgram = false;  // also start the program itself on this world
};

// A plain application the services scan and move.
void makeApplication(const std::string& bundle, const std::string& identifier) {
    const std::string info =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>CFBundleIdentifier</key><string>" + identifier + "</string>"
        "<key>CFBundleExecutable</key><string>Tool</string>"
        "<key>CFBundleShortVersionString</key><string>1.0</string></dict></plist>";
    writeFile(bundle + "/Contents/Info.plist", info);
    writeFile(bundle + "/Contents/MacOS/Tool", "#!/bin/sh\necho tool\n", 0755);
    writeFile(bundle + "/Contents/Resources/data.bin", std::string(4096, 'd'));
}

// Stores that cannot be read or hold nothing the program understands.
void obstacle(const std::string& path, const std::string& kind, const Place& place) {
    makeFolders(path.substr(0, path.find_last_of('/')));
    writeFile(place.precious(), "precious bytes\n");
    if (kind == "folder") makeFolders(path);
    else if (kind == "pipe") ::mkfifo(path.c_str(), 0644);
    else if (kind == "dangling link") ::symlink((place.root + "/gone").c_str(), path.c_str());
    else if (kind == "link") ::symlink(place.precious().c_str(), path.c_str());
    else if (kind == "mode 000") writeFile(path, "<plist version=\"1.0\"><dict/></plist>", 0);
    else if (kind == "deep") writeFile(path, deepList(200000));
    else if (kind == "garbage") writeFile(path, std::string("\x00\xff\xfe garbage \x00", 12));
    else if (kind == "huge") writeFile(path, std::string(48u << 20, '<'));
    else if (kind == "not UTF-8") writeFile(path, "<plist version=\"1.0\"><dict><key>k\xff\xfe</key><string>\xc3</string></dict></plist>");
    else if (kind == "NUL bytes") writeFile(path, std::string("<plist version=\"1.0\"><dict><key>a\0b</key><string>c\0d</string></dict></plist>", 76));
    else if (kind == "binary cycle") writeFile(path, std::string("bplist00\xa1\x00\x08\x0a\x00\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x0a", 42));
}

std::vector<Case> allCases() {
    std::vector<Case> cases;
    const std::vector<std::pair<std::string, bool>> kinds = {
        {"deep", true},     {"pipe", true},    {"folder", true},     {"dangling link", true},
        {"link", false},    {"mode 000", true}, {"garbage", false},  {"huge", false},
        {"not UTF-8", false}, {"NUL bytes", false}, {"binary cycle", false}};
    for (const auto& [kind, quick] : kinds) {
        // The settings: the program starts, runs on its defaults and keeps the file.
        cases.push_back({"settings: " + kind, quick, [kind = kind](const Place& p, Expectations& e) {
                             obstacle(p.settings(), kind, p);
                             if (kind != "deep" && kind != "garbage" && kind != "huge" && kind != "not UTF-8" &&
                                 kind != "NUL bytes" && kind != "binary cycle")
                                 e.untouched.push_back(p.settings());
                             e.untouched.push_back(p.precious());
                         },
                         true});
        // An application's Info.plist.
        cases.push_back({"Info.plist: " + kind, quick, [kind = kind](const Place& p, Expectations& e) {
                             const std::string bundle = p.applications() + "/Hostile.app";
                             makeApplication(bundle, "com.example.hostile");
                             ::unlink((bundle + "/Contents/Info.plist").c_str());
                             obstacle(bundle + "/Contents/Info.plist", kind, p);
                             e.untouched.push_back(bundle + "/Contents/Info.plist");
                             e.untouched.push_back(p.precious());
                         }});
        // A transfer record.
        cases.push_back({"transfer record: " + kind, quick && kind != "mode 000", [kind = kind](const Place& p, Expectations& e) {
                             const std::string record = p.transfers() + "/33333333-3333-4333-8333-333333333333.plist";
                             obstacle(record, kind, p);
                             e.untouched.push_back(record);
                             e.untouched.push_back(p.precious());
                         }});
    }
    for (const std::string kind : {"folder", "dangling link", "pipe", "link"}) {
        cases.push_back({"log lock: " + kind, kind != "link", [kind](const Place& p, Expectations& e) {
                             obstacle(p.lock(), kind, p);
                             e.untouched.push_back(p.lock());
                             e.untouched.push_back(p.precious());
                         }});
    }
    cases.push_back({"summaries: pipe", true, [](const Place& p, Expectations& e) {
                         obstacle(p.summaries(), "pipe", p);
                         e.untouched.push_back(p.summaries());
                         e.logMustSayItStopped = true;
                     }});
    cases.push_back({"log and both locks: pipe and folder", false, [](const Place& p, Expectations& e) {
                         obstacle(p.lock(), "pipe", p);
                         makeFolders(p.lock() + ".fallback");
                         e.untouched.push_back(p.lock());
                         e.logMustSayItStopped = true;
                     }});
    for (const std::string kind : {"pipe", "folder", "garbage", "deep"}) {
        cases.push_back({"list cache: " + kind, kind == "pipe", [kind](const Place& p, Expectations&) {
                             obstacle(p.caches() + "/app-list-local.json", kind == "deep" ? "garbage" : kind, p);
                             if (kind == "deep") {
                                 std::string json;
                                 for (int i = 0; i < 200000; ++i) json += "[";
                                 writeFile(p.caches() + "/app-list-local.json", json);
                             }
                             obstacle(p.caches() + "/app-sizes.json", kind == "deep" ? "garbage" : kind, p);
                         }});
    }
    // Names the file system holds as any bytes.
    cases.push_back({"names: not UTF-8", true, [](const Place& p, Expectations&) {
                         makeApplication(p.applications() + "/Caf\xe9.app", "com.example.latin1");
                         makeApplication(p.applications() + "/Odd\x80\xfe.app", "com.example.odd");
                     }});
    cases.push_back({"names: control characters and quotes", false, [](const Place& p, Expectations&) {
                         makeApplication(p.applications() + "/Line\nBreak \"Quoted\" 'One'.app", "com.example.line");
                         makeApplication(p.applications() + "/" + std::string(250, 'n') + ".app", "com.example.long");
                     }});
    cases.push_back({"bundle: executable is a pipe, resources a loop", false, [](const Place& p, Expectations&) {
                         const std::string bundle = p.applications() + "/Loop.app";
                         makeApplication(bundle, "com.example.loop");
                         ::unlink((bundle + "/Contents/MacOS/Tool").c_str());
                         ::mkfifo((bundle + "/Contents/MacOS/Tool").c_str(), 0755);
                         ::symlink("..", (bundle + "/Contents/Resources/up").c_str());
                         ::symlink("/", (bundle + "/Contents/Resources/root").c_str());
                     }});
    cases.push_back({"bundle: seal naming an executable outside", false, [](const Place& p, Expectations&) {
                         const std::string bundle = p.applications() + "/Sealed.app";
                         makeApplication(bundle, "com.example.sealed");
                         writeFile(bundle + "/Contents/_CodeSignature/CodeResources", deepList(100000));
                     }});
    // Nothing hostile in any store: the secrets every case plants in the
    // log, its summaries and the inventory are all that is tried.
    cases.push_back({"secrets in the log only", true, [](const Place&, Expectations&) {}});
    return cases;
}

// --- The services, in a child process -----------------------------------------

// The secrets every case plants in the log, its summaries and the inventory,
// and in the names of applications, data folders, drives and volumes.
std::vector<std::string> plantedSecrets() {
    return {"hunter2",      "pw123x",        "eyJhbGciOiJIUzI1NiJ9", "tok_live_51H", "8f3a9cookie",
            "wifipass1",    "HomeNet-5G",    "supersecret99",        "Attic Net",    "a4:83:e7:12:34:56",
            "C02XK0AAJGH5", "5E8C1D2A-0B6F", "tracepw77",            "TraceNet",     "C02XK0BBJGH6",
            "invbearer777", "HostileApp5057xyzQ", "LookAlike66app", "DataFolderPw41", "CacheTok9921xy",
            "DriveKey58x",  "VolTok3301zz",  "VersionPw7"};
}

// Applications named after a secret: a service's token, and a password
// whose label has a Cyrillic а for the Latin a.
const char* const secretApplication = "Token ghp_HostileApp5057xyzQ.app";
const char* const lookAlikeApplication = "p\u0430ssword=LookAlike66app.app";

// Moves an application of the folder out to the external folder, with no
// application running, no Homebrew and no Dock to keep in step.
void moveOut(const std::string& name, const std::string& from, const std::string& to, const std::string& records) {
    AppMigrationService::Options options;
    options.runningApplications = [] { return std::vector<AppRunningState::RunningApplication>{}; };
    options.homebrewRouting = std::shared_ptr<HomebrewCaskRouting>();
    options.dockShortcutUpdater = [](const std::string&, const std::string&) { return int64_t{0}; };
    options.dockShortcutRetryUpdater = options.dockShortcutUpdater;
    AppTransferStore store(records);
    options.transferStore = &store;
    AppItem item;
    item.name = name;
    item.path = from + "/" + name;
    item.status = "本地";
    AppMigrationService(options).moveAndLink(item, to + "/" + name, {});
}

// What the child found; each line "lost: ..." or "leaked: ...".
void runServices(const Place& place, const Expectations& expected, const std::string& resultFile) {
    std::ofstream result(resultFile, std::ios::app);
    auto note = [&](const std::string& line) {
        result << line << "\n";
        result.flush();
    };
    process_kind::declare(ProcessKind::program);
    // As the program does at start-up: a writer other instances can recognise.
    WriterAdmission::registerCurrentWriter();
    auto& defaults = UserDefaults::standard();
    // As the program does at launch: settings that cannot be read are kept and not used.
    try {
        defaults.dictionaryRepresentation();
    } catch (const Error&) {
        defaults.keepInMemoryOnly();
    }
    auto& logger = AppLogger::shared();
    const std::string marker = "hostile-input-marker-entry";
    logger.log(LogText::own(marker));
    logger.log("命令输出：" + log_text::outside("hdiutil attach -passphrase hunter2 -nobrowse /tmp/x.dmg"));
    logger.log("命令输出：" + log_text::outside("curl -u bob:pw123x https://example.com/feed"));
    logger.logContext("请求失败", {{"request", "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.abc"}});
    logger.logContext("请求失败", {{"authorization", "Bearer tok_live_51H"}});
    logger.log("命令输出：" + log_text::outside("Cookie: session=8f3a9cookie; theme=dark"));
    logger.log("命令输出：" + log_text::outside("无法加入网络“HomeNet-5G”：密码 wifipass1 不正确"));
    logger.log("命令输出：" + log_text::outside("wpa_psk=supersecret99"));
    logger.log("命令输出：" + log_text::outside("SSID: Attic Net, BSSID: a4:83:e7:12:34:56"));
    logger.log("命令输出：" + log_text::outside("Serial Number (system): C02XK0AAJGH5"));
    logger.log("命令输出：" + log_text::outside("Hardware UUID: 5E8C1D2A-0B6F-4C3B-9D1E-7A2B3C4D5E6F"));
    logger.log("命令输出：" + log_text::outside("networksetup -setairportnetwork en0 TraceNet tracepw77"), LogLevel::trace);
    logger.logOperationSummary("app_link", "op-hostile", "failed", std::nullopt, std::string("X"),
                               {{"serial_number", "C02XK0BBJGH6"}});
    // Data folders, drives and volumes named after secrets, as the data
    // movers and the disk tools log them.
    logger.logContext("迁移数据目录",
                      {{"source_path", place.home() + "/Library/Application Support/db_password = DataFolderPw41/state.db"},
                       {"destination_path", place.home() + "/Library/Caches/xoxb-CacheTok9921xy-1"},
                       {"mount_point", "/Volumes/Passwort DriveKey58x/Moorwick Library"},
                       {"volume_name", "Passwort DriveKey58x"},
                       {"drive_name", "Passwort DriveKey58x"}});
    logger.log("已挂载数据卷 " + log_text::code("Moorwick-sk_live_VolTok3301zz-1a2b3c"));
    logger.logContext("应用版本", {{"app_version", "passphrase is VersionPw7"}});

    // The scan, and the caches of what it found.
    AppScanner scanner;
    auto rows = scanner.scanLocalApps(place.applications(), {}, std::nullopt, {});
    std::vector<AppInventoryEntry> inventory;
    for (const auto& row : rows)
        inventory.push_back({"local", row.name, row.status, std::string("Bearer invbearer777"), "bundle", false, false, false});
    logger.updateAppInventorySnapshot("local", inventory);
    AppListCacheStore lists(place.caches());
    const auto source = AppListCacheStore::Source::make({place.applications()});
    lists.save(rows, AppListCacheStore::Pane::local, source, {});
    lists.drain();
    std::map<std::string, AppSizeCacheStore::Entry> sizes;
    for (const auto& row : rows) sizes[row.path] = {"1 KB", 1000, std::nullopt, false};
    AppSizeCacheStore sizeStore(place.caches() + "/app-sizes.json");
    sizeStore.save(sizes, std::chrono::system_clock::now());
    struct stat st{};
    const bool listCacheWritable = ::stat(place.caches().c_str(), &st) == 0 &&
                                   fingerprint(place.caches() + "/app-list-local.json").rfind("pipe", 0) != 0 &&
                                   fingerprint(place.caches() + "/app-list-local.json").rfind("folder", 0) != 0;
    if (source.isIdentified() && !rows.empty() && listCacheWritable) {
        const auto restored = AppListCacheStore(place.caches()).load(AppListCacheStore::Pane::local, source, sizes);
        if (restored.size() != rows.size())
            note("lost: the list cache kept " + std::to_string(restored.size()) + " of " + std::to_string(rows.size()) + " rows");
        if (sizeStore.load().entries.size() != sizes.size()) note("lost: the size cache dropped entries");
    }

    // The transfer records.
    try {
        AppTransferStore(place.transfers()).inventory();
    } catch (const Error&) {
        // A journal folder that cannot be listed is reported to the person; nothing is lost by it.
    }

    // The application named after a secret moves out too: its name reaches
    // the log in its paths and in the portal's message.
    try {
        moveOut(secretApplication, place.applications(), place.external(), place.transfers() + "-secret");
    } catch (const Error& e) {
        note("note: the move of the secretly named application was refused: " + e.description());
    }

    // A move out and its portal.
    const std::string app = place.applications() + "/Mover.app";
    const std::string moved = place.external() + "/Mover.app";
    const std::string before = fingerprint(app + "/Contents/Resources/data.bin");
    try {
        moveOut("Mover.app", place.applications(), place.external(), place.transfers() + "-move");
    } catch (const Error& e) {
        // A refused move is fine as long as the application is whole
        // somewhere, unless what refused it was another instance of the
        // program holding the records: then this case did not run.
        try {
            WriterAdmission::live().checkCurrentWriters();
            OperationLock lock(AppTransferStore(place.transfers() + "-move").operationLockPath());
            if (!lock.tryAcquire()) throw Error("HostileInput", 1, "the operation lock is held by another process");
        } catch (const Error& blocked) {
            note("not run: the move was refused by another instance: " + e.description() + " (" +
                 blocked.description() + ")");
        }
        note("note: the move was refused: " + e.description());
    }
    std::ifstream original(app + "/Contents/Resources/data.bin"), copy(moved + "/Contents/Resources/data.bin");
    std::ostringstream a, b;
    a << original.rdbuf();
    b << copy.rdbuf();
    if (a.str() != std::string(4096, 'd') && b.str() != std::string(4096, 'd'))
        note("lost: the moved application's data is in neither place (" + before + ")");

    // The log: the entry reached the file, or the log says why it could not.
    logger.drain();
    std::ifstream logFile(place.log());
    std::ostringstream logText;
    logText << logFile.rdbuf();
    const auto problems = logger.writer().loggingProblems();
    if (logText.str().find(marker) == std::string::npos && problems.empty())
        note("lost: log entries were dropped without a word");
    if (expected.logMustSayItStopped && problems.empty()) note("lost: the log did not say that part of it stopped");

    // The package, exported as the dialog does, unzipped and searched.
    const std::string zip = place.root + "/package.zip";
    DiagnosticPackageExport exporter(logger);
    try {
        exporter.exportDiagnosticArchive(zip, true, false);
    } catch (const Error& e) {
        note("lost: the diagnostics package could not be exported: " + e.description());
        return;
    }
    const std::string all = capture("unzip -p " + quoted(zip) + " 2>/dev/null");
    if (all.empty()) note("lost: the diagnostics package is empty or unreadable");
    for (const auto& secret : plantedSecrets())
        if (all.find(secret) != std::string::npos) note("leaked: " + secret);
    if (expected.logMustSayItStopped && all.find("logging_status: ok") != std::string::npos)
        note("lost: the package says the log is complete");
    note("ran");
}

// --- Running a case ------------------------------------------------------------

enum class Outcome { ok, crashed, hung };

// Waits for a child; kills it past the limit.
Outcome waitFor(pid_t child, std::chrono::seconds limit, std::string& why) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) {
            if (WIFSIGNALED(status)) {
                why = std::string("signal ") + strsignal(WTERMSIG(status));
                return Outcome::crashed;
            }
            if (WEXITSTATUS(status) != 0) {
                why = "exit status " + std::to_string(WEXITSTATUS(status));
                return Outcome::crashed;
            }
            return Outcome::ok;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return Outcome::hung;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string programPath() {
    const std::string exe = currentExecutablePath();
    return exe.substr(0, exe.find_last_of('/')) + "/../../Moorwick.app/Contents/MacOS/Moorwick";
}

// Starts the program on the case's home and lets it run; it must still be
// running once its window has had time to appear and its scan to run.
Outcome startProgram(const Place& place, std::chrono::seconds settle, std::string& why) {
    const std::string program = programPath();
    if (::access(program.c_str(), X_OK) != 0) {
        why = "the program is not built: " + program;
        return Outcome::crashed;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        // A group of its own: what it starts itself ends with it.
        ::setpgid(0, 0);
        ::setenv("HOME", place.home().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + settle;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child) {
            why = WIFSIGNALED(status) ? std::string("the program died of ") + strsignal(WTERMSIG(status))
                                      : "the program ended with status " + std::to_string(WEXITSTATUS(status));
            return Outcome::crashed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(-child, SIGKILL);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    return Outcome::ok;
}

std::string linkTarget(const std::string& link) {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

std::string canonical(const std::string& path) {
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

bool isCaseProcess(const std::string& pid, const std::vector<std::string>& executables) {
    const std::string exe = linkTarget("/proc/" + pid + "/exe");
    return std::find(executables.begin(), executables.end(), exe) != executables.end();
}

std::vector<pid_t> caseProcesses(const std::vector<std::string>& executables) {
    std::vector<pid_t> out;
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    while (dirent* entry = ::readdir(proc)) {
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid != ::getpid() && isCaseProcess(name, executables)) out.push_back(pid);
    }
    ::closedir(proc);
    return out;
}

// The labels the user's launchd holds, from `launchctl list` ("PID Status Label").
std::set<std::string> loadedLabels() {
    std::set<std::string> labels;
    std::istringstream lines(capture("/bin/launchctl list 2>/dev/null"));
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
        const auto tab = line.find_last_of("\t ");
        if (tab != std::string::npos && tab + 1 < line.size()) labels.insert(line.substr(tab + 1));
    }
    return labels;
}

// Ends what a case started and left running: the launch agents the program
// loaded (from the case's home, and any job that was not loaded before the
// first case: launchd runs its jobs with the user's own home, not the
// case's), then any process of the program or of the services copy. This
// tool is the only user of its world, so every such process is a case's.
// Returns what still runs after a bounded wait.
std::vector<pid_t> endCaseProcesses(const Place& place, const std::vector<std::string>& executables,
                                    const std::set<std::string>& labelsBefore) {
    const std::string agents = place.home() + "/Library/LaunchAgents";
    if (DIR* folder = ::opendir(agents.c_str())) {
        while (dirent* entry = ::readdir(folder)) {
            const std::string name = entry->d_name;
            if (name.size() > 6 && name.compare(name.size() - 6, 6, ".plist") == 0)
                sh("/bin/launchctl bootout gui/" + std::to_string(::getuid()) + " " + quoted(agents + "/" + name) +
                   " >/dev/null 2>&1");
        }
        ::closedir(folder);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        // A bootstrap the killed program had already asked for may land now.
        for (const auto& label : loadedLabels())
            if (!labelsBefore.count(label))
                sh("/bin/launchctl bootout gui/" + std::to_string(::getuid()) + "/" + quoted(label) + " >/dev/null 2>&1");
        const auto left = caseProcesses(executables);
        if (left.empty() || std::chrono::steady_clock::now() >= deadline) return left;
        for (pid_t pid : left) ::kill(pid, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The services of one case, run from a copy of this tool: a running
    // instance of the same executable that is no writer (this tool's own
    // loop) would keep the move from starting, as it would the program's.
    if (argc == 5 && std::string(argv[1]) == "--services") {
        Expectations expected;
        expected.logMustSayItStopped = std::string(argv[4]) == "--stopped";
        try {
            runServices(Place{argv[2]}, expected, argv[3]);
        } catch (const std::exception& e) {
            std::ofstream(argv[3], std::ios::app) << "crashed: uncaught " << e.what() << "\n";
            return 3;
        }
        return 0;
    }
    bool quick = false, keep = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick") quick = true;
        else if (a == "--keep") keep = true;
        else {
            std::fprintf(stderr, "usage: %s [--quick] [--keep]\n", argv[0]);
            return 2;
        }
    }
    const char* tmp = std::getenv("TMPDIR");
    char work[] = "/tmp/moorwick-hostile-input.XXXXXX";
    std::string base = tmp && *tmp ? std::string(tmp) + "/moorwick-hostile-input.XXXXXX" : work;
    if (!::mkdtemp(base.data())) {
        std::perror("mkdtemp");
        return 2;
    }
    const std::string services = base + "/moorwick-hostile-services";
    if (sh("cp " + quoted(currentExecutablePath()) + " " + quoted(services)) != 0) {
        std::fprintf(stderr, "cannot copy %s\n", currentExecutablePath().c_str());
        return 2;
    }
    const auto limit = std::chrono::seconds(quick ? 60 : 180);
    const auto settle = std::chrono::seconds(quick ? 2 : 5);

    int cases = 0, ran = 0, crashed = 0, hung = 0, lost = 0, leaked = 0;
    const std::vector<std::string> executables{canonical(programPath()), canonical(services)};
    const std::set<std::string> labelsBefore = loadedLabels();
    int serial = 0;
    for (const auto& c : allCases()) {
        if (quick && !c.quick) continue;
        ++cases;
        Place place{base + "/" + std::to_string(++serial)};
        makeFolders(place.home());
        makeFolders(place.applications());
        makeFolders(place.external());
        makeApplication(place.applications() + "/Mover.app", "com.example.mover");
        makeApplication(place.applications() + "/" + secretApplication, "com.example.secret");
        makeApplication(place.applications() + "/" + lookAlikeApplication, "com.example.lookalike");
        Expectations expected;
        c.lay(place, expected);
        std::vector<std::pair<std::string, std::string>> before;
        for (const auto& path : expected.untouched) before.emplace_back(path, fingerprint(path));

        bool failed = false;
        auto report = [&](const char* what, const std::string& why) {
            std::printf("%s: %s: %s\n", what, c.name.c_str(), why.c_str());
            std::fflush(stdout);
            failed = true;
        };
        if (c.startProgram) {
            std::string why;
            if (startProgram(place, settle, why) == Outcome::crashed) {
                ++crashed;
                report("crashed", why);
            }
            // What the program left running (its launch agents) would hold
            // the records against the services below.
            for (pid_t pid : endCaseProcesses(place, executables, labelsBefore)) report("not ended", "process " + std::to_string(pid));
        }
        const std::string resultFile = place.root + "/result.txt";
        std::fflush(stdout);
        const pid_t child = ::fork();
        if (child == 0) {
            ::setenv("HOME", place.home().c_str(), 1);
            // The stub launcher a move puts in place of the application.
            const std::string resources = programPath().substr(0, programPath().find("/MacOS/")) + "/Resources";
            if (::access((resources + "/Gantrel").c_str(), X_OK) == 0) ::setenv("MOORWICK_RESOURCES_DIR", resources.c_str(), 1);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 2);
            ::execl(services.c_str(), services.c_str(), "--services", place.root.c_str(), resultFile.c_str(),
                    expected.logMustSayItStopped ? "--stopped" : "--running", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        std::string why;
        switch (waitFor(child, limit, why)) {
            case Outcome::crashed: ++crashed; report("crashed", why); break;
            case Outcome::hung: ++hung; report("hung", "past " + std::to_string(limit.count()) + " s"); break;
            case Outcome::ok: break;
        }
        std::ifstream results(resultFile);
        bool lostHere = false, leakedHere = false, reachedTheEnd = false, couldNotRun = false;
        for (std::string line; std::getline(results, line);) {
            if (line == "ran") {
                reachedTheEnd = true;
            } else if (line.rfind("not run: ", 0) == 0) {
                couldNotRun = true;
                report("not run", line.substr(9));
            } else if (line.rfind("lost: ", 0) == 0) {
                lostHere = true;
                report("lost", line.substr(6));
            } else if (line.rfind("leaked: ", 0) == 0) {
                leakedHere = true;
                report("leaked", line.substr(8));
            } else if (line.rfind("note: ", 0) == 0) {
                std::printf("note: %s: %s\n", c.name.c_str(), line.substr(6).c_str());
            }
        }
        for (const auto& [path, print] : before)
            if (fingerprint(path) != print) {
                lostHere = true;
                report("lost", path + " changed (" + print + " -> " + fingerprint(path) + ")");
            }
        lost += lostHere ? 1 : 0;
        leaked += leakedHere ? 1 : 0;
        ran += reachedTheEnd && !couldNotRun ? 1 : 0;
        // Nothing the case started may reach the next one.
        for (pid_t pid : endCaseProcesses(place, executables, labelsBefore)) report("not ended", "process " + std::to_string(pid));
        if (!failed) std::printf("ok: %s\n", c.name.c_str());
        if (!keep) {
            sh("chmod -R u+rwX " + quoted(place.root) + " 2>/dev/null");
            sh("rm -rf " + quoted(place.root));
        }
    }
    if (!keep) sh("rm -rf " + quoted(base));
    std::printf("cases=%d ran=%d crashed=%d hung=%d lost=%d leaked=%d\n", cases, ran, crashed, hung, lost, leaked);
    return ran == cases && crashed + hung + lost + leaked == 0 ? 0 : 1;
}
