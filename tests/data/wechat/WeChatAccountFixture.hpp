#pragma once
// A WeChat container in a test's own home folder, a journal of its own, and a
// volume driver that records what the account service asks of it: the
// service's decisions are seen as the driver calls it makes, in order.
#include "data/journal/ContainerMountStore.hpp"
#include "data/wechat/WeChatAccountMigrationService.hpp"
#include "tests/data/journal/JournalFixture.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace moorwick {

struct WeChatAccountMigrationServiceInternals {
    static std::set<std::string> completedRestoreTransferIDs(const std::string& folder,
                                                             const std::vector<DataTransferRecord>& transfers) {
        return WeChatAccountMigrationService::completedRestoreTransferIDs(folder, transfers);
    }
};

namespace test {

// Every call as "<operation> <path or operation ID>".
struct RecordingDriver : WeChatAccountMountDriving {
    std::vector<std::string> calls;
    // Runs first in every call with the call's text; may throw to fail it.
    std::function<void(const std::string&)> onCall;
    std::map<std::string, std::string> warnings;  // path or operation ID -> text returned
    std::vector<int64_t> estimates;               // of every restore, in order

    std::optional<std::string> warningFor(const std::string& key) const {
        const auto found = warnings.find(key);
        if (found == warnings.end()) return std::nullopt;
        return found->second;
    }
    void record(const std::string& call) {
        calls.push_back(call);
        if (onCall) onCall(call);
    }
    MigrationResult migrateAndComplete(const DataDirItem& item, const std::string& externalRootPath,
                                       const std::string&, const std::optional<std::string>&,
                                       const ProgressHandler&) override {
        record("migrate " + item.path);
        MigrationResult result;
        result.record = mountRecord(item.path);
        result.record.externalRootPath = externalRootPath;
        result.cleanupWarning = warningFor(item.path);
        return result;
    }
    void mountRecordedVolumeUnlessPaused(const ContainerMountRecord& record) override {
        this->record("mount " + record.mountPointPath);
    }
    std::optional<std::string> restoreAndComplete(const ContainerMountRecord& record, int64_t estimatedTotalBytes,
                                                  const ProgressHandler&) override {
        this->record("restore " + record.mountPointPath);
        estimates.push_back(estimatedTotalBytes);
        return warningFor(record.mountPointPath);
    }
    std::optional<std::string> resumeVerifiedTransfer(const std::string& operationID,
                                                      const ProgressHandler&) override {
        record("resume " + operationID);
        return warningFor(operationID);
    }
    void cancelPreparation(const std::string& operationID, bool preserveUnclaimedMaterials) override {
        record(std::string(preserveUnclaimedMaterials ? "cancel-preserving " : "cancel ") + operationID);
    }
};

// A home folder with WeChat's container, one account folder in it, a journal
// and the service over both.
struct WeChatAccountFixture {
    TempDir dir;
    std::string home = dir / "home";
    std::string files = home + "/Library/Containers/com.tencent.xinWeChat/Data/Documents/xwechat_files";
    std::string account = files + "/wxid_a";
    std::string journal = dir / "support/container-mounts.plist";
    ContainerMountStore store{journal};
    std::shared_ptr<RecordingDriver> driver = std::make_shared<RecordingDriver>();

    WeChatAccountFixture() { EXPECT_EQ(shell("mkdir -p '" + files + "' '" + dir.path() + "/support'"), 0); }

    std::string member(const std::string& relative) const { return account + "/" + relative; }

    WeChatAccountMigrationService service(bool enabled = true) {
        WeChatAccountMigrationService s;
        s.policy = PartialWeChatMigrationPolicy(home);
        s.store = &store;
        s.migrator = driver;
        s.enabled = enabled;
        return s;
    }

    // The account with a file of `bytes` in each of the given member folders
    // (relative paths) and a database beside them that no split moves.
    void makeAccount(const std::vector<std::string>& members, size_t bytes = 1000) const {
        EXPECT_EQ(shell("mkdir -p '" + account + "/db_storage'"), 0);
        writeFile(account + "/db_storage/message_0.db", std::string(5000, 'd'));
        for (const auto& relative : members) {
            EXPECT_EQ(shell("mkdir -p '" + member(relative) + "'"), 0);
            writeFile(member(relative) + "/data.bin", std::string(bytes, 'm'));
        }
    }

    // Writes the journal as another process would have left it.
    void writeJournal(const std::function<void(ContainerMountStore::Document&)>& fill) const {
        ContainerMountStore::Document document;
        document.schemaVersion = 13;
        fill(document);
        writeFile(journal, document.encoded().serialize(plist::Format::binary), 0600);
    }
};

// A volume record of a member under the external root.
inline ContainerMountRecord memberMount(const std::string& path, const std::string& volume,
                                        const std::string& root = "/Volumes/External") {
    ContainerMountRecord m = mountRecord(path, volume);
    m.externalRootPath = root;
    return m;
}

// A volume migration of the folder whose rollback has completed.
inline DataTransferRecord rolledBackMigration(const std::string& path, const std::string& op) {
    DataTransferRecord t = mountMigration(path, op);
    t.phase = DataTransferRecord::Phase::needsRecovery;
    t.recoverableReason = "interrupted";
    t.rollbackCompletedAt = at(30);
    return t;
}

}  // namespace test
}  // namespace moorwick
