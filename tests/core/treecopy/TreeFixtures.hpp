#pragma once
// Real trees for the tree copier's tests: everything a data folder may hold
// that the copier must keep (sparse data, hard links, attributes, ACLs, a
// named pipe, absolute and relative links, unusual modes, non-ASCII names,
// a resource fork), built with the system's own tools and calls.
#include "core/treecopy/TreeCopySession.hpp"
#include "platform/metadata/ExtendedAttributes.hpp"
#include "tests/support/FileAttributes.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace moorwick::test {

inline std::string shq(const std::string& path) { return "'" + path + "'"; }

inline void run(const std::string& command) { ASSERT_EQ(shell(command), 0) << command; }

// Changes one byte in place and puts the times back, so only the content differs.
inline void flipFirstByte(const std::string& file) {
    std::string content = readFile(file);
    content[0] = static_cast<char>(content[0] ^ 1);
    run("touch -r " + shq(file) + " " + shq(file + ".stamp"));
    std::ofstream(file, std::ios::binary | std::ios::in) << content;
    run("touch -r " + shq(file + ".stamp") + " " + shq(file) + " && rm " + shq(file + ".stamp"));
}

// Builds the rich tree at `root` (which must not exist).
inline void buildRichTree(const std::string& root) {
    run("mkdir -p " + shq(root + "/a/deep") + " " + shq(root + "/b") + " " + shq(root + "/Résumé 日本"));
    writeFile(root + "/a/x", "hard linked content");
    run("ln " + shq(root + "/a/x") + " " + shq(root + "/b/y"));
    writeFile(root + "/a/deep/notes.txt", "deep\n", 0604);
    writeFile(root + "/Résumé 日本/é.txt", "non-ascii\n");
    // A sparse file: data, a hole of 4 MiB, data again.
    writeFile(root + "/sparse.bin", "head");
    run("truncate -s 4M " + shq(root + "/sparse.bin") + " && printf tail >> " + shq(root + "/sparse.bin"));
    writeFile(root + "/tagged", "tagged");
    setAttribute(root + "/tagged", "com.example.tag", "blue");
    setAttribute(root + "/tagged", "com.apple.quarantine", "0081;ignored");
    setAttribute(root + "/tagged", "com.apple.ResourceFork", std::string(3000, 'r'));
    writeFile(root + "/shared", "acl");
    run("setfacl -m u:0:r " + shq(root + "/shared") + " && setfacl -d -m u:0:rx " + shq(root + "/b"));
    run("mkfifo " + shq(root + "/pipe"));
    run("ln -s /Users/tester/elsewhere " + shq(root + "/absolute") + " && ln -s ../a/x " + shq(root + "/b/relative"));
    writeFile(root + "/setuid", "s", 04755);
    run("chmod 04755 " + shq(root + "/setuid") + " && chmod 1777 " + shq(root + "/a/deep") + " && chmod 0555 " +
        shq(root + "/Résumé 日本"));
    // Enough files in one folder for more than one parallel read batch.
    run("mkdir " + shq(root + "/many"));
    for (int i = 0; i < 40; ++i) writeFile(root + "/many/f" + std::to_string(i), std::string(static_cast<size_t>(i) * 97, 'a' + i % 26));
}

// Read-only folders cannot be removed by TempDir; open them up first.
inline void makeRemovable(const std::string& root) { shell("chmod -R u+rwx " + shq(root) + " 2>/dev/null"); }

// A temporary folder whose read-only subfolders are opened up before removal.
struct TreeTempDir : TempDir {
    ~TreeTempDir() { makeRemovable(path()); }
};

inline bool insideWorld() { return std::getenv("MOORWICK_SANDBOX") && std::getenv("MOORWICK_HOST"); }

inline std::string host() { return std::string("\"$MOORWICK_HOST\" "); }

// The TreeCopyError a body throws, or none.
template <typename Body>
std::optional<TreeCopyError> treeCopyError(Body body) {
    try {
        body();
    } catch (const TreeCopyError& e) {
        return e;
    }
    return std::nullopt;
}

inline std::optional<TreeCopySnapshot::Entry> entryAt(const TreeCopySnapshot& s, const std::string& path) {
    for (auto e : s.entries)
        if (e.path == path) return e;
    return std::nullopt;
}

inline TreeCopySnapshot scanStrict(const std::string& root, bool includeFinderMetadata = false, bool permitsExternal = false) {
    return TreeCopySession::scanContents(root, {}, TreeCopyProfile::strictData, includeFinderMetadata, permitsExternal, 0);
}

}  // namespace moorwick::test
