// moorwick-io-fault-loop [--quick] [--only NAME] [--kind FAULT] [--from CALL]
// Runs every store of the program, the application transfer and the data
// folder's move and restore over a file system that fails their Nth
// file-system call, for N = 1, 2, ... until the operation completes, once for
// each kind of failure: EIO, ENOSPC, EINTR, a short write and a power cut
// that drops every write not yet forced to the device. After each failure it
// checks, with the faults switched off, that nothing was lost (the store
// holds its old or its new value and takes the next write; the application
// or the data folder stands whole at its old or its new place and a retry,
// after the next start's pass over the journal, finishes the move) and that
// the error named what failed (a path of the store, the application or the
// folder). A store the program only reads (the
// ejection pauses) is also read under each fault: a failed read must name
// the file and never answer "nothing paused". --quick runs a reduced set.
// Runs inside a world (moorwick-host run --bench): it writes under $HOME.
// Prints a line per fault found, then exactly:
//   operations=N injected=N lost=N unnamed=N
#include "apps/lists/AppListCacheStore.hpp"
#include "apps/lists/AppSizeCacheStore.hpp"
#include "apps/search/AppSearchRecordStore.hpp"
#include "apps/transfer/AppTransferStore.hpp"
#include "apps/transfer/AppTransferTransaction.hpp"
#include "apps/transfer/AppUpdateProtectionStore.hpp"
#include "core/locks/WriterAdmission.hpp"
#include "core/log/AppLogger.hpp"
#include "core/log/DiagnosticRedactionMapStore.hpp"
#include "core/log/LogRecordCoding.hpp"
#include "core/signing/SignatureStores.hpp"
#include "core/volumes/DiskEjectionPauseStore.hpp"
#include "data/journal/ContainerMountStore.hpp"
#include "data/links/DataDirMover.hpp"
#include "data/model/DataDirItem.hpp"
#include "platform/codesigning/CodeSigning.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/files/DurableFile.hpp"
#include "platform/files/FaultingFileSystem.hpp"
#include "platform/log/UnifiedLog.hpp"
#include "platform/plist/PropertyList.hpp"
#include "platform/portable/PathComponents.hpp"
#include "platform/portable/StoreFile.hpp"
#include "platform/system/UserPaths.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "tasks/DataTransferMaintenance.hpp"
#include "tasks/MigrationTaskHistoryStore.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace moorwick;
namespace fsys = std::filesystem;
using Plan = files::FaultingFileSystem::Plan;
using Fault = files::FaultingFileSystem::Fault;

namespace {

std::string home() {
    const char* h = std::getenv("HOME");
    return h ? h : "/tmp";
}

// The root of everything this run writes.
std::string workRoot() { return home() + "/io-fault-loop"; }

struct Counts {
    uint64_t operations = 0, injected = 0, lost = 0, unnamed = 0, other = 0;
};

// Whether any text the error carries (its message, user info, log fields, the
// errors beneath it) names a path inside `scope`.
bool names(const Error& e, const std::string& scope) {
    auto has = [&](const std::string& text) { return text.find(scope) != std::string::npos; };
    if (has(e.what()) || has(e.description()) || has(e.errorDescription())) return true;
    for (const auto& [key, value] : e.userInfo())
        if (has(value)) return true;
    for (const auto& [key, value] : e.diagnosticFields())
        if (has(value)) return true;
    return e.underlying() && names(*e.underlying(), scope);
}

// The error thrown by `body`, as text, and whether it named `scope`; nothing when it returned.
struct Failure {
    std::string text;
    bool named = false;
};

std::optional<Failure> failureOf(const std::function<void()>& body, const std::string& scope) {
    try {
        body();
        return std::nullopt;
    } catch (const Error& e) {
        return Failure{e.description(), names(e, scope)};
    } catch (const std::exception& e) {
        return Failure{e.what(), std::string(e.what()).find(scope) != std::string::npos};
    }
}

struct FaultKind {
    const char* name;
    Plan plan;
};

std::vector<FaultKind> faultKinds(bool quick) {
    std::vector<FaultKind> kinds = {
        {"EIO", {Fault::error, EIO, 0}},
        {"power cut", {Fault::powerCut, EIO, 0}},
    };
    if (quick) return kinds;
    kinds.push_back({"ENOSPC", {Fault::error, ENOSPC, 0}});
    kinds.push_back({"EINTR", {Fault::error, EINTR, 0}});
    kinds.push_back({"short write", {Fault::shortWrite, 0, 0}});
    return kinds;
}

// One store: its folder, a write of a value and a read of the value it holds.
struct Store {
    std::string name;
    std::string folder;
    std::function<void(const std::string& value)> write;
    std::function<std::optional<std::string>()> read;
    bool quick = false;
    // A write that reports its failure only to the log (the task history,
    // the caches, the log's summaries): once it returns, the store may hold
    // the old value or the new.
    bool bestEffort = false;
    // Read under faults too: a read that fails must say so, naming the file;
    // it never answers with another value (the ejection pauses: a failed read
    // taken for "nothing paused" would let a paused drive be mounted).
    bool readUnderFaults = false;
};

constexpr const char* journalVolume = "11111111-2222-4333-8444-555555555555";

void seedJournal(const std::string& path) {
    if (store_file::read(path)) return;
    ContainerMountRecord mount;
    mount.appName = "Notes";
    mount.bundleIdentifier = "com.example.notes";
    mount.dataDirType = "container";
    mount.mountPointPath = home() + "/Library/Containers/com.example.notes";
    mount.volumeUUID = journalVolume;
    mount.volumeName = "Moorwick-notes";
    mount.externalRootPath = "/Volumes/External";
    mount.createdAt = plist::dateFromSeconds(1700000000);
    ContainerMountStore::Document document;
    document.mounts.push_back(mount);
    user_paths::createDirectories(path_components::parent(path));
    DurableFile::write(document.encoded().serialize(plist::Format::binary), path);
}

AppTransferRecord transferRecord(const std::string& appName) {
    AppTransferRecord r;
    r.operationID = "5E1F0A2B-3C4D-4E5F-8A9B-0C1D2E3F4A5B";
    r.appName = appName;
    r.sourcePath = "/Applications/Notes.app";
    r.destinationPath = "/Volumes/External/Applications/Notes.app";
    r.createdAt = plist::now();
    r.stagePath = "/Volumes/External/Applications/.moorwick-transfer-1";
    r.sourceIdentity = r.sourceParentIdentity = r.destinationParentIdentity = DataPathIdentity{1, 2, std::nullopt};
    return r;
}

SignatureFact signatureFact(const std::string& value) {
    SignatureFact fact;
    fact.installationID = "7A8B9C0D-1E2F-4A3B-8C4D-5E6F7A8B9C0D";
    fact.applicationPath = "/Applications/Notes.app";
    fact.applicationIdentity = DataPathIdentity{1, 2, std::nullopt};
    fact.version = {"com.example.notes", std::nullopt, std::nullopt};
    fact.legacyBackupRecordPath = value;
    return fact;
}

constexpr int32_t presenceProcess = 4242;

// A logger whose log (and its summaries) lives in `folder`; its settings live
// beside the folder, so that no settings write meets a fault meant for the log.
std::unique_ptr<AppLogger> summaryLogger(const std::string& folder, UnifiedLogSink& unified, UserDefaults& defaults) {
    const std::string logPath = folder + "/Moorwick_Log.txt";
    if (defaults.string(AppLogger::logPathKey) != logPath) defaults.set(AppLogger::logPathKey, logPath);
    AppLogger::Options o;
    o.userDefaults = &defaults;
    o.unifiedLog = &unified;
    return std::make_unique<AppLogger>(std::move(o));
}

// The pause a drive's ejection leaves, named `value`, as the ejection writes it.
std::string ejectionPauses(const std::string& value) {
    plist::Dictionary pause{{"id", "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"},
                            {"displayName", value},
                            {"connectionID", "usb-1"},
                            {"volumeUUIDs", plist::Array{plist::Value("11111111-2222-4333-8444-555555555555")}},
                            {"containerUUIDs", plist::Array{}},
                            {"mountPaths", plist::Array{plist::Value("/Volumes/External")}}};
    plist::Dictionary document{{"schemaVersion", int64_t{2}}, {"pauses", plist::Array{plist::Value(pause)}}, {"images", plist::Array{}}};
    return plist::Value(document).serialize(plist::Format::xml);
}

// The newest of the protected folders' names: values grow in order.
std::optional<std::string> newestProtected(AppUpdateProtectionStore& store) {
    auto inventory = store.inventory();
    if (!inventory.issues.empty()) throw std::runtime_error(inventory.issues.front().detail);
    std::optional<std::string> newest;
    for (const auto& record : inventory.records) {
        std::string name = path_components::lastComponent(record.path);
        name = name.substr(0, name.size() - 4);  // ".app"
        if (!newest || name > *newest) newest = name;
    }
    return newest;
}

std::vector<Store> stores() {
    const std::string root = workRoot() + "/stores";
    std::vector<Store> all;
    {
        std::string folder = root + "/defaults";
        std::string file = folder + "/com.quorlen.Moorwick.plist";
        all.push_back({"user defaults", folder, [=](const std::string& v) { UserDefaults(file).set("Probe", v); },
                       [=] { return UserDefaults(file).string("Probe"); }, true});
    }
    {
        std::string folder = root + "/journal";
        std::string file = folder + "/container-mounts.plist";
        all.push_back({"migration journal", folder,
                       [=](const std::string& v) {
                           seedJournal(file);
                           ContainerMountStore(file).setRemountIntervention(journalVolume, v);
                       },
                       [=] { return ContainerMountStore(file).remountIntervention(journalVolume); }, true});
    }
    {
        std::string folder = root + "/app-transfers";
        all.push_back({"application transfer records", folder,
                       [=](const std::string& v) { AppTransferStore(folder).save(transferRecord(v)); },
                       [=]() -> std::optional<std::string> {
                           auto inventory = AppTransferStore(folder).inventory();
                           if (!inventory.issues.empty()) throw std::runtime_error(inventory.issues.front().message);
                           if (inventory.records.empty()) return std::nullopt;
                           return inventory.records.front().appName;
                       },
                       true});
    }
    {
        std::string folder = root + "/portal-records";
        std::string file = folder + "/" + AppSearchRecordStore::fileName;
        all.push_back({"portal records", folder,
                       [=](const std::string& v) {
                           user_paths::createDirectories(folder);
                           AppSearchRecordStore(file).record(v, "/Applications/Notes.app",
                                                             "/Volumes/External/Applications/Notes.app", true, true);
                       },
                       [=]() -> std::optional<std::string> {
                           auto records = AppSearchRecordStore(file).loadRecords();
                           if (records.empty()) return std::nullopt;
                           return records.front().name;
                       }});
    }
    {
        std::string folder = root + "/history";
        std::string file = folder + "/migration-task-history.json";
        all.push_back({"task history", folder,
                       [=](const std::string& v) {
                           user_paths::createDirectories(folder);
                           MigrationTaskHistoryStore::Entry entry;
                           entry.id = "AAAAAAAA-0000-4000-8000-00000000000A";
                           entry.title = v;
                           MigrationTaskHistoryStore(file).save({entry});
                       },
                       [=]() -> std::optional<std::string> {
                           auto entries = MigrationTaskHistoryStore(file).load();
                           if (entries.empty()) return std::nullopt;
                           return entries.back().title.rendered();
                       },
                       false, true});
    }
    {
        std::string folder = root + "/maps";
        all.push_back({"redaction maps", folder,
                       [=](const std::string& v) {
                           DiagnosticRedactionMapStore(folder, 10)
                               .save({"20240501-093012-abcd", "2024-05-01 09:30:12", {{"<item_abcd>", v}}, {}});
                       },
                       [=]() -> std::optional<std::string> {
                           auto text = store_file::read(folder + "/20240501-093012-abcd.json");
                           if (!text) return std::nullopt;
                           auto record = DiagnosticRedactionMapRecord::fromJSON(*text);
                           if (!record) throw std::runtime_error("the map does not parse");
                           return record->tokens.at("<item_abcd>");
                       }});
    }
    {
        // The facts live in a folder beside the one the store is named by.
        std::string folder = root + "/signature";
        std::string backups = folder + "/backups";
        all.push_back({"signature facts", folder,
                       [=](const std::string& v) { SignatureFactStore(backups).write(signatureFact(v)); },
                       [=]() -> std::optional<std::string> {
                           auto inventory = SignatureFactStore(backups).inventory();
                           if (!inventory.unreadable.empty())
                               throw std::runtime_error(inventory.unreadable.front().detail);
                           if (inventory.facts.empty()) return std::nullopt;
                           return inventory.facts.front().legacyBackupRecordPath;
                       }});
    }
    {
        std::string folder = root + "/size-cache";
        std::string file = folder + "/app-sizes.json";
        all.push_back({"size cache", folder,
                       [=](const std::string& v) {
                           AppSizeCacheStore store(file);
                           store.save({{"/Applications/Notes.app", {v, 1, std::nullopt, false}}},
                                      std::chrono::system_clock::now());
                           store.load();  // waits for the save
                       },
                       [=]() -> std::optional<std::string> {
                           // A damaged table reads as a fresh one, which holds nothing.
                           auto snapshot = AppSizeCacheStore(file).load();
                           auto it = snapshot.entries.find("/Applications/Notes.app");
                           if (it == snapshot.entries.end()) return std::nullopt;
                           return it->second.size;
                       },
                       true, true});
    }
    {
        std::string folder = root + "/list-cache";
        all.push_back({"list cache", folder,
                       [=](const std::string& v) {
                           AppItem row;
                           row.name = v;
                           row.path = "/Applications/Notes.app";
                           row.bundlePath = row.path;
                           row.status = "local";
                           AppListCacheStore store(folder);
                           AppListCacheStore::Source source;
                           source.directories.push_back({"/Applications", "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"});
                           store.save({row}, AppListCacheStore::Pane::local, source, {});
                           store.drain();
                       },
                       [=]() -> std::optional<std::string> {
                           AppListCacheStore store(folder);
                           auto bytes = store_file::read(store.filePath(AppListCacheStore::Pane::local));
                           if (!bytes) return std::nullopt;
                           auto rows = AppListCacheStore::Snapshot::decode(nlohmann::json::parse(*bytes)).rows;
                           if (rows.empty()) return std::nullopt;
                           return rows.front().name;
                       },
                       true, true});
    }
    {
        std::string folder = root + "/log";
        std::string settings = root + "/log-settings/com.quorlen.Moorwick.plist";
        all.push_back({"log summaries", folder,
                       [=](const std::string& v) {
                           CapturingUnifiedLog unified;
                           UserDefaults defaults(settings);
                           auto logger = summaryLogger(folder, unified, defaults);
                           logger->logOperationSummary("probe", v, "success", std::nullopt, std::nullopt, {});
                           logger->drain();
                       },
                       [=]() -> std::optional<std::string> {
                           auto bytes = store_file::read(folder + "/.Moorwick_Log.operations.json");
                           if (!bytes) return std::nullopt;
                           auto records = log_coding::decodeSummaryList(*bytes);  // a torn file throws here
                           if (records.empty()) return std::nullopt;
                           return records.back().operationID;
                       },
                       true, true});
    }
    {
        // The records live in the transfer store's folder; the protected
        // applications stand outside the faults' reach.
        std::string folder = root + "/update-protection";
        std::string applications = root + "-update-protection-apps";
        all.push_back({"update protection records", folder,
                       [=](const std::string& v) {
                           // The new folder is protected before the older ones
                           // are forgotten, so the newest always has its record;
                           // forgetting keeps the store (and each write) small.
                           std::string app = applications + "/" + v + ".app";
                           user_paths::createDirectories(app + "/Contents");
                           AppTransferStore transfers(folder);
                           AppUpdateProtectionStore store(transfers);
                           store.protect(app);
                           for (const auto& record : store.inventory().records)
                               if (record.path != volume_facts::standardizedPath(app)) store.forget(record.path, record.identity);
                       },
                       [=]() -> std::optional<std::string> {
                           AppTransferStore transfers(folder);
                           AppUpdateProtectionStore store(transfers);
                           return newestProtected(store);
                       },
                       true});
    }
    {
        std::string folder = root + "/ejection";
        std::string file = folder + "/" + DiskEjectionPauseStore::fileName;
        all.push_back({"ejection pauses", folder,
                       [=](const std::string& v) { DurableFile::write(ejectionPauses(v), file); },
                       [=]() -> std::optional<std::string> {
                           auto snapshot = DiskEjectionPauseStore(file).snapshot();
                           if (snapshot.pauses.empty()) return std::nullopt;
                           return snapshot.pauses.front().displayName;
                       },
                       true, false, true});
    }
    {
        std::string folder = root + "/presence";
        auto admission = [folder](const std::string& v) {
            return WriterAdmission(folder, [v] {
                return WriterProcessIdentity{presenceProcess, static_cast<uint32_t>(::getuid()), 1, 2,
                                             "/Applications/" + v};
            });
        };
        all.push_back({"writer presence", folder,
                       [=](const std::string& v) {
                           user_paths::createDirectories(folder);
                           admission(v).registerCurrentProcess();
                       },
                       [=]() -> std::optional<std::string> {
                           WriterPresence presence;
                           try {
                               presence = admission("").readPresence(presenceProcess);
                           } catch (const Error& e) {
                               if (e.isCocoa(cocoa_code::fileReadNoSuchFile)) return std::nullopt;
                               throw;
                           }
                           return presence.process.executablePath.substr(std::string("/Applications/").size());
                       }});
    }
    return all;
}

// One operation run under one planned fault; the verdict is added to `counts`.
class Loop {
public:
    Loop(Counts& counts, bool quick) : counts_(counts), quick_(quick) {}
    // For looking into one finding: one kind of fault, from one call on.
    void restrict(std::string kind, uint64_t firstCall) {
        onlyKind_ = std::move(kind);
        firstCall_ = firstCall;
    }

    void report(const std::string& line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }

    // What a failure must be: named after what failed, and never the
    // failure of a call that was only interrupted or wrote short.
    void judgeFailure(const std::string& where, const std::optional<Failure>& failure, const Plan& plan) {
        if (!failure) return;
        if (!failure->named) {
            report(where + ": the error does not name what failed: " + failure->text);
            ++counts_.unnamed;
        }
        if (plan.fault == Fault::error && plan.error == EINTR) {
            report(where + ": an interrupted call was not tried again: " + failure->text);
            ++counts_.other;
        }
        if (plan.fault == Fault::shortWrite) {
            report(where + ": a short write was taken for a failure: " + failure->text);
            ++counts_.other;
        }
    }

    // Values grow in order, so "the newest" is also "the largest" for stores that keep several.
    std::string nextValue() {
        char text[32];
        std::snprintf(text, sizeof text, "v%08llu", static_cast<unsigned long long>(++serial_));
        return text;
    }

    void runStore(const Store& store) {
        files::FaultingFileSystem faulting(store.folder);
        files::ScopedFileSystem installed(faulting);
        user_paths::createDirectories(store.folder);
        std::string held = nextValue();
        if (auto failure = failureOf([&] { store.write(held); }, store.folder)) {
            report(store.name + ": the first write failed without any fault: " + failure->text);
            ++counts_.other;
            return;
        }
        for (const auto& kind : faultKinds(quick_)) {
            if (!onlyKind_.empty() && onlyKind_ != kind.name) continue;
            for (uint64_t n = firstCall_;; ++n) {
                if (n > 5000) {
                    report(store.name + ", " + kind.name + ": still failing after 5000 calls");
                    ++counts_.other;
                    break;
                }
                Plan plan = kind.plan;
                plan.failAt = n;
                std::string next = nextValue();
                faulting.arm(plan);
                auto failure = failureOf([&] { store.write(next); }, store.folder);
                bool injected = faulting.injected();
                std::string call = faulting.injectedCall();
                if (plan.fault == Fault::powerCut) faulting.restorePower();
                faulting.arm({});
                ++counts_.operations;
                if (injected) ++counts_.injected;
                std::string where = store.name + ", " + kind.name + " at " + call;

                std::optional<std::string> now;
                auto unreadable = failureOf([&] { now = store.read(); }, store.folder);
                if (unreadable) {
                    report(where + ": the store cannot be read afterwards: " + unreadable->text);
                    ++counts_.lost;
                } else if (!failure && (!now || *now != next) && !(store.bestEffort && injected && now && *now == held)) {
                    report(where + ": the write returned but the store holds " + now.value_or("nothing"));
                    ++counts_.lost;
                } else if (failure && (!now || (*now != held && *now != next))) {
                    report(where + ": after the failure the store holds " + now.value_or("nothing") +
                           " instead of " + held + " or " + next);
                    ++counts_.lost;
                }
                judgeFailure(where, failure, plan);
                if (now) held = *now;
                if (failure) {
                    // The store takes the next write once the disk is well again.
                    std::string after = nextValue();
                    auto again = failureOf([&] { store.write(after); }, store.folder);
                    std::optional<std::string> read;
                    if (!again) (void)failureOf([&] { read = store.read(); }, store.folder);
                    if (again || read != after) {
                        report(where + ": the store no longer takes a write: " +
                               (again ? again->text : "it holds " + read.value_or("nothing")));
                        ++counts_.lost;
                    } else {
                        held = after;
                    }
                }
                if (!injected) break;  // the operation completed before call n
            }
        }
        if (store.readUnderFaults) readUnderFaults(store, faulting, held);
    }

    // Reads a store that holds `held` under each fault at call N = 1, 2, ...
    // until a read completes: the read answers `held` or fails naming the file.
    void readUnderFaults(const Store& store, files::FaultingFileSystem& faulting, const std::string& held) {
        for (const auto& kind : faultKinds(quick_)) {
            if (!onlyKind_.empty() && onlyKind_ != kind.name) continue;
            if (kind.plan.fault == Fault::shortWrite) continue;  // a read writes nothing
            for (uint64_t n = firstCall_; n <= 5000; ++n) {
                Plan plan = kind.plan;
                plan.failAt = n;
                faulting.arm(plan);
                std::optional<std::string> now;
                auto failure = failureOf([&] { now = store.read(); }, store.folder);
                bool injected = faulting.injected();
                std::string call = faulting.injectedCall();
                if (plan.fault == Fault::powerCut) faulting.restorePower();
                faulting.arm({});
                ++counts_.operations;
                if (injected) ++counts_.injected;
                std::string where = store.name + ", read, " + kind.name + " at " + call;
                if (!failure && now != held) {
                    report(where + ": the read answered " + now.value_or("nothing") + " instead of " + held);
                    ++counts_.lost;
                }
                if (failure && !failure->named) {
                    report(where + ": the error does not name what failed: " + failure->text);
                    ++counts_.unnamed;
                }
                if (!injected) break;
            }
        }
    }

    void runTransfer();
    // The data folder's move onto the external folder, or (`restoring`) its way back.
    void runDataMove(bool restoring);

private:
    Counts& counts_;
    bool quick_;
    uint64_t serial_ = 0;
    std::string onlyKind_;
    uint64_t firstCall_ = 1;
};

// ---- the application transfer ----------------------------------------------------------------

void writeFile(const std::string& path, const std::string& bytes, unsigned mode = 0644) {
    fsys::create_directories(fsys::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(path.c_str(), mode);
}

// Every file, link and folder of a tree with its content, in one text;
// `skipped` names entries of the root that are no part of it.
std::string treeText(const std::string& root, const std::set<std::string>& skipped = {}) {
    std::map<std::string, std::string> items;
    std::error_code ec;
    for (fsys::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::string rel = it->path().string().substr(root.size());
        if (it.depth() == 0 && skipped.count(it->path().filename().string())) continue;
        auto status = it->symlink_status();
        if (fsys::is_symlink(status)) {
            items[rel] = "link " + fsys::read_symlink(it->path()).string();
        } else if (fsys::is_regular_file(status)) {
            std::ifstream in(it->path(), std::ios::binary);
            std::stringstream content;
            content << in.rdbuf();
            items[rel] = "file " + content.str();
        } else {
            items[rel] = "folder";
        }
    }
    if (ec) return "unreadable: " + ec.message();
    std::string out;
    for (const auto& [k, v] : items) out += k + "\n" + v + "\n";
    return out;
}

bool isDirectory(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string linkTarget(const std::string& path) {
    std::error_code ec;
    auto target = fsys::read_symlink(path, ec);
    return ec ? std::string() : target.string();
}

struct TransferWorld {
    std::string root, local, external, app, moved;
    AppTransferStore store;
    explicit TransferWorld(const std::string& r)
        : root(r), local(r + "/Applications"), external(r + "/External"), app(local + "/Sample.app"),
          moved(external + "/Sample.app"), store(r + "/journal") {}

    AppTransferTransaction transaction() {
        AppTransferTransaction::Configuration c;
        c.store = &store;
        c.buildPortal = [](const AppTransferRecord& record, const std::string& portal) {
            if (::symlink(record.destinationPath.c_str(), portal.c_str()) != 0) throw lastPosixError(portal);
        };
        c.portalMatches = [](const std::string& portal, const std::string& application) {
            return linkTarget(portal) == application;
        };
        c.runningApplications = [] { return std::vector<AppRunningState::RunningApplication>{}; };
        return AppTransferTransaction(std::move(c));
    }

    AppTransferRequest out() const {
        AppTransferRequest r;
        r.app.name = "Sample";
        r.app.path = app;
        r.destination = moved;
        r.portalKind = "wholeAppSymlink";
        return r;
    }
};

void makeSample(const std::string& app) {
    writeFile(app + "/Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
              "<key>CFBundleIdentifier</key><string>com.example.Sample</string>"
              "<key>CFBundleExecutable</key><string>Sample</string></dict></plist>");
    writeFile(app + "/Contents/MacOS/Sample", "#!/bin/sh\nexit 0\n", 0755);
    writeFile(app + "/Contents/Resources/en.lproj/Localizable.strings", "\"a\" = \"b\";\n");
    writeFile(app + "/Contents/Resources/data.bin", std::string(200000, 'x'));
    ::symlink("en.lproj", (app + "/Contents/Resources/Base.lproj").c_str());
    codesigning::signCode(app, {});
}

void Loop::runTransfer() {
    const std::string base = workRoot() + "/transfer";
    fsys::remove_all(base);
    fsys::create_directories(base);
    // The sample, made and signed once; every run starts from a copy of it.
    const std::string pristine = base + "/pristine/Sample.app";
    makeSample(pristine);
    const std::string expected = treeText(pristine);
    const std::string name = "application transfer";

    auto fresh = [&](int run) {
        std::string root = base + "/run-" + std::to_string(run);
        fsys::remove_all(root);
        fsys::create_directories(root + "/Applications");
        fsys::create_directories(root + "/External");
        fsys::copy(base + "/pristine", root + "/Applications",
                   fsys::copy_options::recursive | fsys::copy_options::copy_symlinks);
        return root;
    };
    // The move is whole: the portal at the old place, the application intact at the new.
    auto moved = [&](TransferWorld& w) { return linkTarget(w.app) == w.moved && treeText(w.moved) == expected; };
    // Nothing lost: the application intact at its old place or moved whole.
    auto intact = [&](TransferWorld& w) { return (isDirectory(w.app) && treeText(w.app) == expected) || moved(w); };

    // The quick run takes every 37th call: the move makes several hundred.
    const uint64_t stride = quick_ ? 37 : 1;
    int run = 0;
    for (const auto& kind : faultKinds(quick_)) {
        if (!onlyKind_.empty() && onlyKind_ != kind.name) continue;
        for (uint64_t n = firstCall_;; n += stride) {
            if (n > 20000) {
                report(name + ", " + kind.name + ": still failing after 20000 calls");
                ++counts_.other;
                break;
            }
            std::string root = fresh(++run);
            TransferWorld w(root);
            files::FaultingFileSystem faulting(root);
            files::ScopedFileSystem installed(faulting);
            Plan plan = kind.plan;
            plan.failAt = n;
            faulting.arm(plan);
            std::optional<AppTransferResult> result;
            auto failure = failureOf([&] { result = w.transaction().start(w.out()); }, root);
            bool injected = faulting.injected();
            std::string call = faulting.injectedCall();
            if (plan.fault == Fault::powerCut) faulting.restorePower();
            faulting.arm({});
            ++counts_.operations;
            if (injected) ++counts_.injected;
            std::string where = name + ", " + kind.name + " at " + call;

            if (!failure && result && result->isSwitchComplete && !moved(w)) {
                report(where + ": the move returned but the application is not whole at its new place");
                ++counts_.lost;
            } else if (!intact(w)) {
                report(where + ": the application is whole at neither place");
                ++counts_.lost;
            }
            judgeFailure(where, failure, plan);
            // Retried as the relocation service does (the same request while
            // the original stands, the pending record afterwards) with the
            // disk well again, the move finishes or refuses, naming why (a
            // refusal that leaves the choice to the person is one), and the
            // application stays whole.
            if (failure || !moved(w)) {
                std::optional<Failure> again;
                for (int attempt = 0; attempt < 3 && !moved(w); ++attempt) {
                    auto pending = w.store.inventory().records;
                    again = failureOf(
                        [&] {
                            if (!pending.empty()) w.transaction().resume(pending.front().operationID);
                            else if (isDirectory(w.app)) w.transaction().start(w.out());
                        },
                        root);
                }
                if (!intact(w)) {
                    report(where + ": retried with the disk well again, the application is whole at neither place" +
                           (again ? ": " + again->text : ""));
                    ++counts_.lost;
                } else if (!moved(w) && !again) {
                    report(where + ": retried with the disk well again, the move neither finishes nor fails");
                    ++counts_.lost;
                }
            }
            fsys::remove_all(root);
            if (!injected) break;
        }
    }
}

// ---- the data folder's move and restore -------------------------------------------------------

struct DataWorld {
    std::string root, home, local, external, destination, journal;
    std::unique_ptr<ContainerMountStore> store;
    explicit DataWorld(const std::string& r)
        : root(r), home(r + "/Home"), local(home + "/Library/Application Support/Sample"), external(r + "/External"),
          destination(external + "/Sample"), journal(r + "/Moorwick/container-mounts.plist"),
          store(std::make_unique<ContainerMountStore>(journal)) {}

    // The program started again: nothing of the journal kept in memory.
    void restart() { store = std::make_unique<ContainerMountStore>(journal); }

    std::unique_ptr<DataDirMover> mover() {
        DataDirMover::Configuration c;
        c.homeDir = home;
        c.store = store.get();
        // The failing disk stays in place: no error here is a pulled drive's.
        c.pulledDriveWait = std::chrono::milliseconds(0);
        return std::make_unique<DataDirMover>(std::move(c));
    }

    DataDirItem item() const {
        DataDirItem row;
        row.name = "Sample";
        row.path = local;
        row.type = DataDirType::applicationSupport;
        row.associatedAppName = "Sample";
        row.isMigratable = true;
        return row;
    }

    void migrate() { mover()->migrateRetainingOriginal(item(), external, std::nullopt, {}, std::nullopt); }
    void restore() { mover()->restoreRetainingOriginal(item(), {}, std::nullopt); }
    // The next start's pass over the journal: every interrupted transfer of
    // the folder finished or undone.
    void pass() {
        DataTransferMaintenance::resumeLinkTransfers(*store, [this] { return mover(); }, true,
                                                     DiskEjectionPauseStore::Snapshot{});
    }

    // The data the folder's path shows: through the link, or the folder itself.
    std::string data() const {
        const std::set<std::string> marker{DataDirMover::managedLinkMarkerFileName};
        if (std::string target = linkTarget(local); !target.empty()) return treeText(target, marker);
        return isDirectory(local) ? treeText(local, marker) : std::string();
    }
    bool linked() const { return linkTarget(local) == destination; }
    bool restored() const { return isDirectory(local); }

    // The transfers the journal holds unfinished.
    std::vector<std::string> unsettled() {
        std::vector<std::string> out;
        for (const auto& record : store->transfers())
            if (!record.isDataSwitchComplete())
                out.push_back(record.operationID + " in " + DataTransferRecord::rawValue(record.phase));
        return out;
    }
};

void makeDataFolder(const std::string& folder) {
    writeFile(folder + "/Preferences/settings.plist", "<plist><dict/></plist>\n", 0600);
    writeFile(folder + "/Cache/data.bin", std::string(200000, 'd'));
    writeFile(folder + "/name with spaces.txt", "odd\n");
    writeFile(folder + "/deep/a/b/leaf.txt", "leaf\n", 0400);
    ::symlink("Preferences/settings.plist", (folder + "/settings-link").c_str());
}

void Loop::runDataMove(bool restoring) {
    const std::string name = restoring ? "data folder restore" : "data folder move";
    const std::string base = workRoot() + (restoring ? "/data-restore" : "/data-move");
    fsys::remove_all(base);
    const std::string pristine = base + "/pristine/Sample";
    makeDataFolder(pristine);
    const std::string expected = treeText(pristine);

    // A world whose folder stands at its local place, or (restoring) on the
    // external folder behind its link, the move's retained original gone.
    auto fresh = [&](int run) {
        std::string root = base + "/run-" + std::to_string(run);
        fsys::remove_all(root);
        auto w = std::make_unique<DataWorld>(root);
        fsys::create_directories(fsys::path(w->local).parent_path());
        fsys::create_directories(w->external);
        fsys::create_directories(root + "/Moorwick");
        fsys::copy(pristine, w->local, fsys::copy_options::recursive | fsys::copy_options::copy_symlinks);
        if (restoring) {
            w->migrate();
            w->pass();
            for (const auto& record : w->store->transfers())
                if (!record.isDataSwitchComplete()) throw std::runtime_error("the first move did not finish");
        }
        return w;
    };
    auto done = [&](DataWorld& w) { return (restoring ? w.restored() : w.linked()) && w.data() == expected; };
    auto run = [&](DataWorld& w) { restoring ? w.restore() : w.migrate(); };

    // The quick run takes about twenty calls of each kind, spread over the whole operation.
    uint64_t stride = 1;
    int serial = 0;
    if (quick_) {
        auto w = fresh(++serial);
        files::FaultingFileSystem counting(w->root);
        files::ScopedFileSystem installed(counting);
        Plan never;  // counts every call, fails none
        never.failAt = UINT64_MAX;
        counting.arm(never);
        if (auto failure = failureOf([&] { run(*w); }, w->root)) {
            report(name + ": fails without any fault: " + failure->text);
            ++counts_.other;
            return;
        }
        stride = std::max<uint64_t>(1, counting.calls() / 20);
        fsys::remove_all(w->root);
    }
    for (const auto& kind : faultKinds(quick_)) {
        if (!onlyKind_.empty() && onlyKind_ != kind.name) continue;
        for (uint64_t n = firstCall_;; n += stride) {
            if (n > 50000) {
                report(name + ", " + kind.name + ": still failing after 50000 calls");
                ++counts_.other;
                break;
            }
            std::unique_ptr<DataWorld> made;
            if (auto failure = failureOf([&] { made = fresh(++serial); }, base)) {
                report(name + ": the world could not be laid out: " + failure->text);
                ++counts_.other;
                return;
            }
            DataWorld& w = *made;
            Plan plan = kind.plan;
            plan.failAt = n;
            std::optional<Failure> failure;
            bool injected = false;
            std::string call;
            {
                files::FaultingFileSystem faulting(w.root);
                files::ScopedFileSystem installed(faulting);
                faulting.arm(plan);
                failure = failureOf([&] { run(w); }, w.root);
                injected = faulting.injected();
                call = faulting.injectedCall();
                if (plan.fault == Fault::powerCut) faulting.restorePower();
                faulting.arm({});
            }
            ++counts_.operations;
            if (injected) ++counts_.injected;
            const std::string where = name + ", " + kind.name + " at " + call;

            // A failed call leaves the folder's path showing its data; the
            // power's end may leave it between its two places, which the
            // journal lets the next start finish or undo (judged below).
            if (!failure && !done(w)) {
                report(where + ": the operation returned but the folder is not whole at its new place");
                ++counts_.lost;
            } else if (plan.fault != Fault::powerCut && w.data() != expected) {
                report(where + ": the folder's path no longer shows its data whole");
                ++counts_.lost;
            }
            judgeFailure(where, failure, plan);
            // Retried as the program does, with the disk well again: the next
            // start's pass over the journal, then the person's second try.
            // The operation finishes or refuses naming why, the data stays
            // whole and the journal holds nothing unfinished.
            if (failure || !done(w)) {
                w.restart();
                std::optional<Failure> again = failureOf([&] { w.pass(); }, w.root);
                for (int attempt = 0; attempt < 3 && !done(w); ++attempt)
                    again = failureOf(
                        [&] {
                            run(w);
                            w.pass();
                        },
                        w.root);
                if (w.data() != expected) {
                    report(where + ": retried with the disk well again, the folder's path no longer shows its data" +
                           (again ? ": " + again->text : ""));
                    ++counts_.lost;
                } else if (!done(w) && !again) {
                    report(where + ": retried with the disk well again, the operation neither finishes nor fails");
                    ++counts_.lost;
                }
                std::vector<std::string> left;
                if (auto unreadable = failureOf([&] { left = w.unsettled(); }, w.root))
                    left.push_back("the journal cannot be read: " + unreadable->text);
                if (done(w) && !left.empty()) {
                    report(where + ": finished, but the journal keeps " + left.front());
                    ++counts_.other;
                }
            }
            fsys::remove_all(w.root);
            if (!injected) break;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    std::string only, kind;
    uint64_t from = 1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--quick") {
            quick = true;
        } else if (a == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else if (a == "--kind" && i + 1 < argc) {
            kind = argv[++i];
        } else if (a == "--from" && i + 1 < argc) {
            from = std::strtoull(argv[++i], nullptr, 10);
        } else {
            std::fprintf(stderr, "usage: %s [--quick] [--only NAME] [--kind FAULT] [--from CALL]\n", argv[0]);
            return 2;
        }
    }
    std::error_code ec;
    fsys::remove_all(workRoot(), ec);
    fsys::create_directories(workRoot());
    Counts counts;
    Loop loop(counts, quick);
    loop.restrict(kind, from);
    for (const auto& store : stores()) {
        if (quick && !store.quick) continue;
        if (!only.empty() && store.name != only) continue;
        loop.runStore(store);
    }
    if (only.empty() || only == "application transfer") loop.runTransfer();
    if (only.empty() || only == "data folder move") loop.runDataMove(false);
    if (only.empty() || only == "data folder restore") loop.runDataMove(true);
    fsys::remove_all(workRoot(), ec);
    std::printf("operations=%llu injected=%llu lost=%llu unnamed=%llu\n",
                static_cast<unsigned long long>(counts.operations), static_cast<unsigned long long>(counts.injected),
                static_cast<unsigned long long>(counts.lost), static_cast<unsigned long long>(counts.unnamed));
    return counts.lost == 0 && counts.unnamed == 0 && counts.other == 0 ? 0 : 1;
}
