#pragma once
// Search exclusion: relocated applications kept in a non-indexed library
// folder ("Moorwick.noindex") on the external volume, so that the search
// index and the launcher list each application once, at its portal.
//
// Moving an application into the library is journaled: a journal file in
// the library names the application, where it goes and every local portal
// that follows it, and is rewritten after each step. A journal left behind
// by a run that stopped blocks every later exclusion touching its paths
// until the relocation service finishes or undoes that run.
#include "apps/model/AppItem.hpp"
#include "apps/relocation/AppPortalMaintenance.hpp"
#include "apps/transfer/AppUpdateProtectionRelocation.hpp"
#include "core/signing/SignatureStores.hpp"
#include "platform/portable/Error.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace moorwick {

class AppSearchRecordStore;

class AppSearchExclusionService {
public:
    static constexpr const char* libraryFolderName = "Moorwick.noindex";
    // Journal files ("<prefix><UUID>.json") in the library and stage folders
    // ("<prefix><UUID>") beside each portal share this prefix.
    static constexpr const char* exclusionPrefix = ".moorwick-exclusion-";

    // Device and inode of an object itself (a final link is not followed).
    struct FileIdentity {
        uint64_t device = 0;
        uint64_t inode = 0;
        bool operator==(const FileIdentity&) const = default;
        // Throws the POSIX error of the failed lstat.
        static FileIdentity read(const std::string& path);
        static std::optional<FileIdentity> tryRead(const std::string& path);
    };

    // The record of one move into the library.
    struct Journal {
        struct Portal {
            std::string local;   // the local portal (…/Foo.app)
            std::string backup;  // <stage folder>/original: the old portal while it is switched
            std::string stage;   // <stage folder>/Foo.app: the new portal being built
            FileIdentity identity;
            bool operator==(const Portal&) const = default;
            std::string stageFolder() const;
        };
        static constexpr const char* prepared = "prepared";
        static constexpr const char* externalMoved = "external-moved";
        static constexpr const char* portalsInstalled = "portals-installed";
        static constexpr const char* committed = "committed";

        std::string source;
        std::string destination;
        FileIdentity sourceIdentity;
        std::string volumeUUID;
        std::vector<Portal> portals;
        std::string phase = prepared;
        std::optional<AppUpdateProtectionRelocation> updateProtectionRelocation;
        std::optional<SignatureFactRelocation> signatureFactRelocation;
        // False when a recorded URL names another host or a path that is
        // not in its standard form (set by decoding).
        bool wellFormedURLs = true;

        bool operator==(const Journal&) const = default;

        // Compact JSON, keys in their fixed order, URLs as file URLs.
        std::string encoded() const;
        // Throws when a required key is missing, of the wrong type, or a URL does not parse.
        static Journal decode(const std::string& bytes);
        // Whether this journal may be trusted as one of `library` on the
        // volume with `volumeUUID`: paths in their places, known phase.
        bool hasValidScope(const std::string& library, const std::optional<std::string>& volumeUUID) const;
    };

    // What one exclusion did.
    struct Result {
        std::string destination;
        bool dockSynchronized = false;
        bool operator==(const Result&) const = default;
    };

    // Whether a Dock tile still needs to move from the old place to the new one; may throw.
    using DockNeedsRedirect = std::function<bool(const std::string& from, const std::string& to)>;

    // The items of the external folder, in listing order (hidden entries
    // skipped): every child, except that "Applications" contributes all its
    // own children and "Moorwick.noindex" its ".app" children instead; such a
    // child that is a link contributes nothing. Never fails.
    static std::vector<std::string> applicationItems(const std::string& externalFolder);

    // Where a move out puts the application's bundle in the storage folder:
    // the App Store's own folder on the volume for a store application (when
    // the system lets those live outside), the folder itself for what the
    // library does not take, otherwise the library (the folder itself when it
    // already is one).
    static std::string destination(const AppItem& app, const std::string& storageFolder);
    // The library of an external folder: the folder itself when it is named
    // like one, else its "Moorwick.noindex" child.
    static std::string library(const std::string& externalFolder);

    // Why the application may not live in the library (translated), or nothing.
    static std::optional<std::string> unsupportedReason(const AppItem& app);
    // The error of every refusal: domain "Moorwick.SearchExclusion", code 1.
    static Error failure(const std::string& text, std::vector<std::string> arguments = {});
    // Makes sure the library folder is a real folder on its parent's volume,
    // reached without links, creating it when it is missing, and gives it its read-me.
    static void prepareLibrary(const std::string& library);

    // The journal files of a library folder, sorted by path.
    static std::vector<std::string> journalFiles(const std::string& library);
    // The first journal of the library that forbids touching the affected
    // paths (it names them, lies inside or around them, or names the same
    // objects), or nothing. A journal that cannot be read or trusted blocks
    // everything. Throws only when the folder cannot be listed or its volume
    // cannot be read.
    static std::optional<std::string> blockingJournal(const std::string& library,
                                                      const std::vector<std::string>& affected);

    // The state of each application for the search-exclusion sheet; never
    // throws. No `dockNeedsRedirect`: the installed Dock service's answer.
    static AppSearchExclusionReport inspect(const std::vector<AppItem>& apps, const std::string& externalRoot,
                                            const std::vector<AppPortalMaintenance::Entry>& localEntries,
                                            const AppSearchRecordStore& store,
                                            const DockNeedsRedirect& dockNeedsRedirect = {});
};

}  // namespace moorwick
