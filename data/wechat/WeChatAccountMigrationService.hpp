#pragma once
// Moving one WeChat account onto dedicated volumes of the external disk and
// back. WeChat keeps each signed-in account in a folder of its own inside its
// sandbox container; the account moves either whole (the account folder on
// one volume) or split, each member folder of a group on a volume of its own:
// the media group (`msg`, `business`) or the files-and-videos group
// (`msg/file`, `msg/video`).
//
// The service is a plain value made by its callers for each operation and
// keeps nothing between calls. What an account's migration achieved lives in
// the data migration journal alone, written by the volume migrator behind
// `migrator` one member at a time, so an interrupted run leaves the members
// moved so far on their volumes and a later run decides every step afresh
// from what the journal then shows. The service itself never changes a
// volume, a mount or a record.
//
// Sources: the model and the read-only queries (WeChatAccountMigrationService.cpp),
// the migration (WeChatAccountMigration.cpp), the split restore
// (WeChatAccountRestore.cpp) and the account rows of the data-folder list
// (WeChatAccountRows.cpp).
#include "data/model/DataDirItem.hpp"
#include "data/model/DirectorySizeResult.hpp"
#include "data/policy/PartialWeChatMigrationPolicy.hpp"
#include "data/wechat/WeChatAccountMountDriving.hpp"
#include "platform/portable/Error.hpp"
#include "records/DataTransferRecord.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace moorwick {

class ContainerMountStore;

class WeChatAccountMigrationService {
public:
    using ProgressHandler = WeChatAccountMountDriving::ProgressHandler;

    // How one account moves, and the state each mode leads to.
    enum class Mode { whole, split, filesAndVideos };
    static constexpr std::array<Mode, 3> allModes{Mode::whole, Mode::split, Mode::filesAndVideos};
    // "whole", "split", "filesAndVideos".
    static const std::string& rawValue(Mode mode);
    static std::optional<Mode> modeFromRawValue(const std::string& text);

    // What of an account the journal already manages.
    enum class State : uint8_t { local = 0, whole = 1, split = 2, filesAndVideos = 3, mixed = 4 };

    class Failure : public Error {
    public:
        enum class Case {
            invalidAccount = 0,
            disabled,
            restoreFirst,
            missingMembers,
            missingFilesAndVideos,
            incompleteSize,
        };
        static constexpr const char* domain = "Moorwick.WeChatAccountMigrationService.Failure";

        static Failure invalidAccount();
        static Failure disabled();
        static Failure restoreFirst();
        static Failure missingMembers();
        static Failure missingFilesAndVideos();
        static Failure incompleteSize();

        Case failureCase() const { return case_; }
        static bool matches(const Error& error, Case c);

    private:
        Failure(Case c, const char* text);
        Case case_;
    };

    // How large an account and its two member groups are.
    struct Sizing {
        DirectorySizeResult total;           // the account folder's tree
        DirectorySizeResult media;           // msg and business
        DirectorySizeResult filesAndVideos;  // those of msg/file and msg/video that exist
        int filesAndVideosCount = 0;         // how many of those exist as real folders
    };

    // Home folder and container identifier: what an account folder is.
    PartialWeChatMigrationPolicy policy{""};
    // The data migration journal the queries and the migration read; none:
    // the shared journal.
    ContainerMountStore* store = nullptr;
    // Carries out every change of volumes, mounts and journal records.
    std::shared_ptr<WeChatAccountMountDriving> migrator;
    // The user's switch for split migration; only the migration reads it.
    bool enabled = false;

    // --- Queries: blocking reads on the caller's thread, nothing changed ---

    // Derived afresh from the journal on every call. Throws
    // Failure::invalidAccount, or the journal's error (a validation refusal
    // included).
    State state(const std::string& account) const;
    // The account's tree in one walk, the groups' shares taken from it; a
    // member that lives on another volume (or is no real folder) is measured
    // on its own. Throws what requireAccount throws, or the system error of
    // reading the account folder.
    Sizing measure(const std::string& account) const;
    // The folders a migration in the mode would move, in migration order. No
    // account test; a journal that cannot be read counts as empty.
    std::vector<std::string> plannedMembers(const std::string& account, Mode mode) const;

    // --- Operations: the body of a task-center job ---

    // Checks the account, its state and every planned member, then moves the
    // members one after the other (a member already on its recorded volume is
    // only mounted again). Returns the cleanup warnings of the members moved
    // in this run, in member order; throws the first error, unchanged.
    // `preverifiedSources`: standardized member paths whose complete
    // readability the caller established, left unmeasured here.
    std::vector<std::string> migrate(const std::string& account, Mode mode, const std::string& externalRoot,
                                     const std::string& appName, const std::set<std::string>& preverifiedSources,
                                     const ProgressHandler& progress) const;

    // Brings a split account back member by member, finishing first what the
    // journal shows unfinished of its members. Returns the driver's messages
    // in the order they came; throws the first error, unchanged (members
    // restored before it stay restored).
    std::vector<std::string> restoreSplit(const std::string& account, const ProgressHandler& progress) const;

    // Folds the member folders of each account among the scanned items into
    // one row per account (see WeChatAccountRows.cpp). Pure: reads only its
    // arguments and which member folders exist. Never fails.
    static std::vector<DataDirItem> groupedItems(
        const std::vector<DataDirItem>& items, const std::string& homeDirectory, bool splitMode,
        const std::optional<PartialWeChatMigrationPolicy::SplitGroup>& preferredSplitGroup,
        const std::string& containerIdentifier);

private:
    friend struct WeChatAccountMigrationServiceInternals;  // tests reach the private steps through it

    ContainerMountStore& journal() const;
    // An account folder under the policy, also with the home folder's links
    // resolved, and a real folder (never a link). Throws
    // Failure::invalidAccount or the system error of examining the path.
    void requireAccount(const std::string& account) const;
    // The transfers of a finished restore of the folder (one chain, headed by
    // a restore, all switched), which the overlap check of a new migration
    // is to ignore; empty otherwise.
    static std::set<std::string> completedRestoreTransferIDs(const std::string& folder,
                                                             const std::vector<DataTransferRecord>& transfers);

    // The steps of the migration and the split restore (their own sources).
    std::vector<std::string> migrateInSession(const std::string& account, Mode mode, const std::string& externalRoot,
                                              const std::string& appName,
                                              const std::set<std::string>& preverifiedSources,
                                              const ProgressHandler& progress) const;
    void checkMember(const std::string& member, Mode mode, const std::vector<ContainerMountRecord>& mounts,
                     const std::vector<DataTransferRecord>& transfers,
                     const std::set<std::string>& preverifiedSources) const;
    // One member onto its volume, or its recorded volume mounted again; its
    // cleanup warning, if any, is added to `messages`.
    void moveMember(const std::string& member, Mode mode, const std::string& externalRoot, const std::string& appName,
                    const ProgressHandler& progress, std::vector<std::string>& messages) const;
    std::vector<std::string> restoreSplitInSession(const std::string& account, const ProgressHandler& progress) const;
    void restoreMember(const std::string& member, const ProgressHandler& progress,
                       std::vector<std::string>& messages) const;
};

}  // namespace moorwick
