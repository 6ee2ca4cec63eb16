#pragma once
// The bilingual read-me ("README.md") in every folder the program keeps on
// external storage: which text a folder gets, which folder of a relocated
// data folder carries it, writing a missing one or upgrading one that still
// holds a text an earlier release wrote, and recognising the program's own
// read-me files by their digest. A read-me the user edited is never
// replaced; nothing here fails outward (a failed write is logged).
#include "data/model/DataDirType.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace moorwick {

class UserDefaults;

class ExternalDirectoryReadmeService {
public:
    static constexpr const char* fileName = "README.md";
    // Files the program recognises by digest are never larger than this.
    static constexpr size_t managedFileLimit = 65536;

    struct DirectoryKind {
        enum class Case { tools, shortcuts, custom, searchExcludedApps, libraryData };
        Case kind = Case::tools;
        DataDirType type = DataDirType::applicationSupport;  // libraryData only

        static DirectoryKind tools() { return {Case::tools}; }
        static DirectoryKind shortcuts() { return {Case::shortcuts}; }
        static DirectoryKind custom() { return {Case::custom}; }
        static DirectoryKind searchExcludedApps() { return {Case::searchExcludedApps}; }
        static DirectoryKind libraryData(DataDirType t) { return {Case::libraryData, t}; }
        bool operator==(const DirectoryKind& o) const { return kind == o.kind && (kind != Case::libraryData || type == o.type); }
        // The 14 kinds whose current texts are managed, in order.
        static const std::vector<DirectoryKind>& allStandardKinds();
    };
    struct Target {
        std::string directory;
        DirectoryKind kind;
    };

    static std::string content(DirectoryKind kind);
    // SHA-256 digests (32 raw bytes) of every current and first-version text.
    static const std::set<std::string>& managedContentDigests();
    // A regular file of at most 64 KiB whose digest is a managed one (links not followed).
    static bool isManagedReadme(const std::string& path);

    // The managed folder that should carry the read-me for a data folder
    // relocated to `destination`; none when there is none.
    static std::optional<Target> firstLevelTarget(DataDirType type, const std::string& destination,
                                                  const std::optional<std::string>& localPath, bool managesSlotDirectory);
    static void ensureReadmeIfNeeded(const std::string& folder, DirectoryKind kind);
    // Adds or upgrades the read-me of every managed folder already on the
    // external root; creates no folder.
    static void ensureReadmesForExistingDirectories(const std::string& root, const UserDefaults& defaults);
    // Removes a folder that holds nothing but ".DS_Store" files and managed
    // read-me files (under any names); true when it is gone.
    static bool removeDirectoryIfOnlyManagedAuxiliaryFiles(const std::string& folder);
};

}  // namespace moorwick
