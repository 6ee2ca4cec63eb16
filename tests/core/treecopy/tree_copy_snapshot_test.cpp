/*
 * Exercises how the snapshot of a file tree is stored, decoded, indexed and measured, and how copy
 * errors carry their text. The helpers at the top feed the tests: fullSnapshot supplies a
 * populated record, entryRecord gives the encoded form of one entry, and decodeWithEntry sends
 * such a form, often after a test has altered it, back through the decoder. decodingFailure turns
 * a refusal into its reason, so that tables of cases can compare plain strings. The later tests
 * work on the entry list itself: its order, the facts its entries share, digests held before they
 * are set, and its heap use.
 */
#include "core/treecopy/TreeCopySession.hpp"
#include "core/treecopy/TreeCopySnapshot.hpp"
#include "platform/plist/BinaryPropertyList.hpp"
#include "platform/portable/Sha256.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <malloc.h>

using namespace moorwick;
using Entry = TreeCopySnapshot::Entry;

namespace {

TreeCopySnapshot::Bytes bytes(const std::string& s) { return {s.begin(), s.end()}; }

TreeCopySnapshot::Bytes sha(const std::string& s) {
    auto d = Sha256::digest(s);
    return {d.begin(), d.end()};
}

// The values sit where a narrower or differently signed field would lose them: a negative device,
// an inode above INT64_MAX, a mode with a bit beyond 0777, and a birth time before the epoch with
// the largest valid nanosecond count. The digest is that of the text "content" whatever size is
// passed, so size and digest are not meant to agree.
Entry fileEntry(std::string path, int64_t size) {
    Entry e;
    e.path = std::move(path);
    e.kind = Entry::Kind::file;
    e.identity = {-5, 0xFFFFFFFF00000001ull};
    e.mode = 04755;
    e.uid = 501;
    e.gid = 20;
    e.flags = 0x8000;
    e.birthTime = {-2, 999999999};
    e.modificationTime = {1700000000, 5};
    e.size = size;
    e.digest = sha("content");
    return e;
}

// A full snapshot using every optional field.
TreeCopySnapshot fullSnapshot() {
    TreeCopySnapshot s;
    s.restoredRootOwnership = TreeCopySnapshot::Ownership{501, 20};
    s.ownershipCompatibility = TreeCopySnapshot::OwnershipCompatibility{true, false, TreeCopySnapshot::Ownership{0, 0}};
    // This count is keyed by a path that no entry below has, so the map has to be stored for its
    // own sake and cannot be rebuilt from the entries.
    s.externalFileHardlinks = std::map<std::string, int64_t>{{"a/x", 2}};
    Entry root;
    root.kind = Entry::Kind::directory;
    root.mode = 0755;
    root.acl = "access:\nuser::rwx\nuser:1000:r-x\n";
    root.resourceFork = TreeCopySnapshot::ResourceFork{4096, sha("fork")};
    s.entries.push_back(root);
    Entry link;
    link.path = "l";
    link.kind = Entry::Kind::symbolicLink;
    link.linkTarget = "../é/x";
    s.entries.push_back(link);
    Entry file = fileEntry("x", 7);
    // The attribute with no bytes must come back as present and empty, which is different from
    // being absent; the Python test checks the same key against b''.
    file.extendedAttributes = {{"user.tag", bytes("v")}, {"empty", {}}};
    file.hardlinkGroup = "x";
    s.entries.push_back(file);
    s.excludedRootEntries = {"Cache", "日志"};
    return s;
}

// Wraps the entry in a snapshot that has nothing else, encodes it and takes the first element of
// "entries". The encoded value is a temporary that lives until the end of the return statement, so
// the element has to be returned by value; a reference or pointer to it would dangle.
plist::Value entryRecord(const Entry& e) { return (*TreeCopySnapshot{{}, {}, {}, {e}, {}}.encoded().find("entries")->arrayValue())[0]; }

// Supplies the two top-level keys the decoder insists on, "entries" and "excludedRootEntries", so
// that any refusal comes from the entry under test and not from the record around it.
TreeCopySnapshot decodeWithEntry(const plist::Value& entry) {
    plist::Value record;
    record.set("entries", plist::Array{entry});
    record.set("excludedRootEntries", plist::Array{});
    return TreeCopySnapshot::decoded(record);
}

// Gives the reason of a decoding error, or "(decoded)" when the body returns normally, so success
// and refusal can share one column of expected strings. Exceptions of other types are not caught
// here and fail the test that called it.
std::string decodingFailure(const std::function<void()>& body) {
    try {
        body();
    } catch (const TreeCopySnapshotDecodingError& e) {
        return e.reason();
    }
    return "(decoded)";
}

}  // namespace

TEST(TreeCopySnapshotStoredForm, RoundTripsThroughTheBinaryPropertyListExactly) {
    TreeCopySnapshot s = fullSnapshot();
    std::string stored = s.binaryPropertyList();
    ASSERT_TRUE(plist::binary::looksBinary(stored.data(), stored.size()));
    EXPECT_EQ(TreeCopySnapshot::fromPropertyList(stored), s);
    // The stored form is the keyed record, written entry by entry.
    EXPECT_EQ(plist::Value::parse(stored), s.encoded());
    // Forms written whole by earlier versions, binary and XML, still load.
    EXPECT_EQ(TreeCopySnapshot::fromPropertyList(plist::binary::encode(s.encoded())), s);
    EXPECT_EQ(TreeCopySnapshot::fromPropertyList(s.encoded().serialize(plist::Format::xml)), s);
}

TEST(TreeCopySnapshotStoredForm, AMalformedStoredFormIsRefusedNotRead) {
    const std::string stored = fullSnapshot().binaryPropertyList();
    // A binary property list ends in a 32-byte trailer that tells a reader where the objects are.
    // Cutting 40 bytes removes that trailer and 8 bytes before it, so the reader has nothing to
    // start from. The type of exception is left open.
    std::string truncated = stored.substr(0, stored.size() - 40);
    EXPECT_ANY_THROW(TreeCopySnapshot::fromPropertyList(truncated));
    // The entries are not a list.
    plist::Value record = fullSnapshot().encoded();
    record.set("entries", plist::Value("none"));
    EXPECT_EQ(decodingFailure([&] { TreeCopySnapshot::fromPropertyList(plist::binary::encode(record)); }),
              "Expected an array");
    // The same record is used again, now without the key, to show that a missing list and a value
    // of the wrong type are told apart by their reasons.
    record.erase("entries");
    EXPECT_EQ(decodingFailure([&] { TreeCopySnapshot::fromPropertyList(plist::binary::encode(record)); }),
              "Missing required key");
}

TEST(TreeCopySnapshotStoredForm, PythonPlistlibReadsTheStoredForm) {
    test::TempDir dir;
    std::string file = dir / "snapshot.plist";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the Python process opens the file. Giving it a name would leave it open, and perhaps partly
    // unwritten, until the end of the test.
    std::ofstream(file, std::ios::binary) << fullSnapshot().binaryPropertyList();
    std::string out = dir / "out.txt";
    std::string script =
        "import plistlib,sys\n"
        "d=plistlib.load(open(sys.argv[1],'rb'))\n"
        "e=d['entries']\n"
        "r=[str(len(e)), e[0]['path']=='' and 'root', e[1]['linkTarget'], e[2]['kind'], str(e[2]['mode']),\n"
        "   str(e[2]['identity']['device']), str(e[2]['birthTime']['seconds']), e[2]['digest'].hex()[:8],\n"
        "   str(sorted(d['excludedRootEntries'])==['Cache','日志']), str(d['externalFileHardlinks']['a/x']),\n"
        "   str(d['ownershipCompatibility']['sourceIgnoresOwnership']), str(len(e[0]['resourceFork']['digest'])),\n"
        "   str(e[2]['extendedAttributes']['empty']==b'')]\n"
        "open(sys.argv[2],'w').write('|'.join(r))\n";
    std::string scriptFile = dir / "read.py";
    std::ofstream(scriptFile) << script;
    ASSERT_EQ(test::shell("python3 '" + scriptFile + "' '" + file + "' '" + out + "'"), 0);
    // The fields follow the order of the list r in the script. Mode 04755 is octal, 2048 + 448 +
    // 40 + 5 = 2541; the device -5 and the birth second -2 must keep their signs; ed7002b4 is the
    // start of the SHA-256 of "content"; and 32 is the length in bytes of the fork's digest.
    EXPECT_EQ(test::readFile(out), "3|root|../é/x|file|2541|-5|-2|ed7002b4|True|2|True|32|True");
}

TEST(TreeCopySnapshotStoredForm, HistoricalRawResourceForkBecomesTheSummary) {
    Entry e = fileEntry("f", 1);
    e.digest.reset();
    // The whole fork is stored as an ordinary attribute and the entry has no summary. Decoding has
    // to derive one from these ten bytes, size 10 and their SHA-256, and drop the raw attribute,
    // so that encoding the result again writes the summary alone.
    e.extendedAttributes[kResourceForkAttribute] = bytes("0123456789");
    plist::Value record = entryRecord(e);

    Entry decoded = decodeWithEntry(record).entries[0];
    ASSERT_TRUE(decoded.resourceFork);
    EXPECT_EQ(decoded.resourceFork->size, 10);
    EXPECT_EQ(decoded.resourceFork->digest, sha("0123456789"));
    EXPECT_FALSE(decoded.extendedAttributes.count(kResourceForkAttribute));
    plist::Value again = entryRecord(decoded);
    EXPECT_TRUE(again.find("resourceFork"));
    EXPECT_FALSE(again.find("extendedAttributes")->find(kResourceForkAttribute));

    struct Case {
        const char* name;
        int64_t size;
        TreeCopySnapshot::Bytes digest;
        std::string expected;
    } cases[] = {
        {"longer summary", 11, sha("0123456789"), "Resource fork summary disagrees with the historical raw value"},
        {"other digest", 10, sha("x"), "Resource fork summary disagrees with the historical raw value"},
        {"matching summary", 10, sha("0123456789"), "(decoded)"},
    };
    for (const auto& c : cases) {
        // Each case starts from a copy of the record that still has the raw ten bytes, so the
        // decoder sees both forms at once. They may stand together if size and digest both match:
        // 11 against 10 is refused even with the right digest, and so is the right size with
        // another digest.
        plist::Value withSummary = record;
        plist::Value fork;
        fork.set("size", c.size);
        fork.set("digest", plist::Value(plist::Data(c.digest)));
        withSummary.set("resourceFork", fork);
        EXPECT_EQ(decodingFailure([&] { decodeWithEntry(withSummary); }), c.expected) << c.name;
    }
}

TEST(TreeCopySnapshotStoredForm, RejectsInvalidSummariesAndMissingRequiredKeys) {
    struct Case {
        const char* name;
        std::function<void(plist::Value&)> damage;
        std::string expected;
    } cases[] = {
        {"31-byte digest", [](plist::Value& e) { e.set("resourceFork", plist::Value(plist::Dictionary{{"size", 1}, {"digest", plist::Data(31)}})); }, "Invalid resource fork summary"},
        {"empty digest", [](plist::Value& e) { e.set("resourceFork", plist::Value(plist::Dictionary{{"size", 1}, {"digest", plist::Data()}})); }, "Invalid resource fork summary"},
        {"negative size", [](plist::Value& e) { e.set("resourceFork", plist::Value(plist::Dictionary{{"size", -1}, {"digest", plist::Data(32)}})); }, "Invalid resource fork summary"},
        {"no size", [](plist::Value& e) { e.erase("size"); }, "Missing required key"},
        {"unknown kind", [](plist::Value& e) { e.set("kind", "socket"); }, "Unrecognized entry kind"},
        {"mode too wide", [](plist::Value& e) { e.set("mode", 70000); }, "Integer out of range"},
        {"text uid", [](plist::Value& e) { e.set("uid", "501"); }, "Expected an integer"},
    };
    for (const auto& c : cases) {
        // A new record for each case keeps one case's damage out of the next. The entry is valid
        // before the damage, so the reason reported belongs to the one field that was changed:
        // 70000, for example, is an integer but lies above 65535, the most a 16-bit mode can hold.
        plist::Value record = entryRecord(fileEntry("f", 1));
        c.damage(record);
        EXPECT_EQ(decodingFailure([&] { decodeWithEntry(record); }), c.expected) << c.name;
    }

    plist::Value minimal = entryRecord(fileEntry("f", 1));
    // These keys may be missing from an entry, and decoding must then leave the matching fields
    // unset instead of refusing the record or filling in a default.
    for (const char* key : {"acl", "digest", "linkTarget", "hardlinkGroup", "resourceFork"}) minimal.erase(key);
    Entry e = decodeWithEntry(minimal).entries[0];
    EXPECT_FALSE(e.acl || e.digest || e.linkTarget || e.hardlinkGroup || e.resourceFork);

    plist::Value top;
    top.set("entries", plist::Array{});
    top.set("excludedRootEntries", plist::Array{});
    TreeCopySnapshot bare = TreeCopySnapshot::decoded(top);
    EXPECT_FALSE(bare.restoredRootOwnership || bare.ownershipCompatibility || bare.externalFileHardlinks);
    // Of the top-level keys, the three tested above may be left out, but the excluded names may
    // not: an empty list has to be written as an empty list.
    top.erase("excludedRootEntries");
    EXPECT_EQ(decodingFailure([&] { TreeCopySnapshot::decoded(top); }), "Missing required key");
}

TEST(TreeCopySnapshotModel, DestinationEntryAndLogicalBytes) {
    TreeCopySnapshot s;
    s.restoredRootOwnership = TreeCopySnapshot::Ownership{501, 20};
    s.ownershipCompatibility = TreeCopySnapshot::OwnershipCompatibility{true, true, TreeCopySnapshot::Ownership{0, 0}};
    Entry root;
    root.uid = 7;
    Entry child = fileEntry("a", 100);
    // The entry with the empty path takes the restored root ownership, 501 and 20, in place of its
    // own uid 7, while the child takes the owner 0 and 0 from the compatibility record. A snapshot
    // with neither of them returns the entry unchanged.
    EXPECT_EQ(s.destinationEntry(root).uid, 501u);
    EXPECT_EQ(s.destinationEntry(root).gid, 20u);
    EXPECT_EQ(s.destinationEntry(child).uid, 0u);
    EXPECT_EQ(s.destinationEntry(child).gid, 0u);
    EXPECT_EQ(TreeCopySnapshot{}.destinationEntry(child), child);

    Entry directory;
    directory.kind = Entry::Kind::directory;
    directory.size = 12;  // not counted: only files move content
    directory.resourceFork = TreeCopySnapshot::ResourceFork{4096, sha("f")};
    EXPECT_EQ(directory.logicalBytes(), 4096);
    Entry withRaw = fileEntry("b", 100);
    withRaw.extendedAttributes[kResourceForkAttribute] = bytes("1234567");
    // A fork counts toward the total whether it is kept as a summary or as raw bytes: 100 bytes of
    // content plus 7 raw bytes make 107. The snapshot adds up its entries, so 4096 for the
    // directory and 107 for the file give 4203 below.
    EXPECT_EQ(withRaw.logicalBytes(), 107);
    s.entries = {directory, withRaw};
    EXPECT_EQ(s.logicalBytes(), 4203);
}

TEST(TreeCopySnapshotModel, RecordedResourceForkChecksConsistency) {
    Entry e = fileEntry("f", 1);
    EXPECT_FALSE(TreeCopyBasics::recordedResourceFork(e));
    e.extendedAttributes[kResourceForkAttribute] = bytes("abc");
    EXPECT_EQ(TreeCopyBasics::recordedResourceFork(e)->size, 3);
    // The size agrees with the three raw bytes and the digest does not, which shows that the
    // digest is compared as well. Once the attributes are cleared there is nothing left to compare
    // with, and the summary is refused because its digest is down to 31 bytes.
    e.resourceFork = TreeCopySnapshot::ResourceFork{3, sha("abd")};
    EXPECT_THROW(TreeCopyBasics::recordedResourceFork(e), TreeCopyError);
    e.extendedAttributes.clear();
    e.resourceFork->digest.pop_back();
    EXPECT_THROW(TreeCopyBasics::recordedResourceFork(e), TreeCopyError);
}

TEST(TreeCopyErrorText, DetailsAndContextLines) {
    auto bare = TreeCopyError::unsupportedMetadata("/x/y", "");
    std::string description = bare.errorDescription();
    // With empty details the description has to end in the path itself, with no line break or
    // empty section after it.
    EXPECT_EQ(description.substr(description.size() - 4), "/x/y");
    auto once = bare.addingCopyContext("读取目录：/x");
    EXPECT_EQ(once.details(), "读取目录：/x");
    // Context added later goes in front, so the outermost step is read first and the innermost
    // last. In the description the details follow a blank line.
    auto twice = once.addingCopyContext("校验源端目录：/x");
    EXPECT_EQ(twice.details(), "校验源端目录：/x\n读取目录：/x");
    EXPECT_NE(twice.errorDescription().find("\n\n校验源端目录：/x\n读取目录：/x"), std::string::npos);
    // This kind of error takes no context: adding some is allowed but leaves both the details and
    // the description as they were.
    auto changed = TreeCopyError::sourceChanged("p").addingCopyContext("ctx");
    EXPECT_EQ(changed.details(), "");
    EXPECT_EQ(changed.errorDescription().find("ctx"), std::string::npos);

    // The wrapped error must still be the same POSIX error with the same file path, so that
    // callers can go on testing for ENOENT. Only its text changes, and rfind with position 0
    // checks that the text begins with the context line.
    auto wrapped = TreeCopySession::copyDiagnosticError(std::make_exception_ptr(posixError(ENOENT, "/gone")), "读取目录：/gone");
    try {
        std::rethrow_exception(wrapped);
    } catch (const Error& e) {
        EXPECT_TRUE(e.isPosix(ENOENT));
        EXPECT_EQ(e.userInfo().at(user_info_key::filePath), "/gone");
        EXPECT_EQ(e.userInfo().at("NSLocalizedDescription").rfind("读取目录：/gone\n", 0), 0u);
    }
}

// A list put together by hand or read from a damaged record may be in any
// order, hold a path whose folder is missing or a path twice: its entries
// come back as given, paths are still found, and a duplicate is refused by
// the index, which every comparison and removal builds.
TEST(TreeCopySnapshotModel, EntryListsKeepEveryPathWhateverTheirOrder) {
    std::vector<std::string> paths = {"", "a", "a-b", "a-b/x", "a/x", "a/x/deep", "z/orphan", "b"};
    TreeCopyEntryList list;
    for (const auto& p : paths) list.push_back(fileEntry(p, static_cast<int64_t>(p.size())));
    ASSERT_EQ(list.size(), paths.size());
    EXPECT_FALSE(list.isOrdered()) << "b after z/orphan";
    for (size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(list[i].path, paths[i]);
        EXPECT_EQ(list[i].size, static_cast<int64_t>(paths[i].size()));
    }
    TreeCopyEntryList copy = list;
    EXPECT_EQ(copy, list);
    TreeCopySnapshotIndex index(copy);
    // The index answers with positions in the list as given, not in sorted order, so "b" is found
    // at 7 although it sorts before "z/orphan".
    for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(index.find(paths[i]), std::optional<uint32_t>(i)) << paths[i];
    // "a" has one child, "a/x": "a-b" merely begins with the same letter, and "a/x/deep" lies one
    // level further down. The missing folder "z" is not made up for the sake of "z/orphan".
    ASSERT_EQ(index.children(*index.find("a")).size(), 1u);
    EXPECT_EQ(index.nameOf(index.children(*index.find("a"))[0]), "x");
    EXPECT_FALSE(index.find("z"));

    TreeCopySnapshot s;
    s.entries = list;
    s.excludedRootEntries = {};
    EXPECT_EQ(TreeCopySnapshot::fromPropertyList(s.binaryPropertyList()), s);

    list.push_back(fileEntry("a/x", 1));
    try {
        TreeCopySnapshotIndex twice(list);
        ADD_FAILURE() << "a path listed twice was indexed";
    } catch (const TreeCopyError& e) {
        EXPECT_EQ(e.errorCase(), TreeCopyError::Case::verificationFailed);
        EXPECT_EQ(e.path(), "a/x");
    }

    // Order goes by the bytes of the whole path: '.' is 0x2E and '/' is 0x2F, so "a.b" comes
    // before "a/b" and thus between a folder and its contents. Code that relies on this order
    // cannot assume that a folder's contents follow it directly.
    TreeCopyEntryList ordered{fileEntry("", 0), fileEntry("a", 0), fileEntry("a.b", 0), fileEntry("a/b", 0)};
    EXPECT_TRUE(ordered.isOrdered());
}

// Entries share what they have in common and keep times in fewer bytes than
// a value holds; each entry must still come back exactly as given, whatever
// its neighbours hold and whatever a stored record put in its fields.
TEST(TreeCopySnapshotModel, EntryListsKeepEveryFieldExactlyWhileSharingWhatEntriesHaveInCommon) {
    struct Case {
        const char* name;
        TreeCopySnapshot::Timestamp birth;
        TreeCopySnapshot::Timestamp modification;
        int32_t device;
        uint32_t uid, gid, flags;
        uint16_t mode;
    };
    // The nanosecond cases stand on both sides of what 32 unsigned bits can hold: -1 and
    // UINT32_MAX + 1 do not fit, UINT32_MAX just does. The "other" cases each change one fact of
    // the first row, so entries wrongly treated as sharing would show up in exactly that field.
    const Case cases[] = {
        {"plain", {1700000000, 0}, {1700000001, 999999999}, 16777220, 501, 20, 0, 0644},
        {"same facts as plain", {1, 2}, {3, 4}, 16777220, 501, 20, 0, 0644},
        {"nanoseconds below zero", {5, -1}, {6, 7}, 16777220, 501, 20, 0, 0644},
        {"nanoseconds past 32 bits", {8, 9}, {10, int64_t{UINT32_MAX} + 1}, 16777220, 501, 20, 0, 0644},
        {"nanoseconds at 32 bits", {11, int64_t{UINT32_MAX}}, {12, 0}, 16777220, 501, 20, 0, 0644},
        {"extreme times", {INT64_MIN, INT64_MAX}, {INT64_MAX, INT64_MIN}, 16777220, 501, 20, 0, 0644},
        {"other device", {0, 0}, {0, 0}, -5, 501, 20, 0, 0644},
        {"other owner", {0, 0}, {0, 0}, 16777220, UINT32_MAX, 20, 0, 0644},
        {"other group", {0, 0}, {0, 0}, 16777220, 501, 0, 0, 0644},
        {"other flags", {0, 0}, {0, 0}, 16777220, 501, 20, UINT32_MAX, 0644},
        {"other mode", {0, 0}, {0, 0}, 16777220, 501, 20, 0, 07777},
    };
    std::vector<Entry> expected;
    Entry root = fileEntry("", 0);
    root.kind = Entry::Kind::directory;
    root.digest.reset();
    expected.push_back(root);
    for (const Case& c : cases) {
        Entry e = fileEntry(c.name, 3);
        e.birthTime = c.birth;
        e.modificationTime = c.modification;
        e.identity.device = c.device;
        e.uid = c.uid;
        e.gid = c.gid;
        e.flags = c.flags;
        e.mode = c.mode;
        expected.push_back(e);
    }
    TreeCopyEntryList list(expected);
    ASSERT_EQ(list.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(list[i], expected[i]) << expected[i].path;
        EXPECT_EQ(list.identity(i), expected[i].identity) << expected[i].path;
        EXPECT_EQ(list.uid(i), expected[i].uid) << expected[i].path;
        EXPECT_EQ(list.gid(i), expected[i].gid) << expected[i].path;
        EXPECT_EQ(list.flags(i), expected[i].flags) << expected[i].path;
        EXPECT_EQ(list.mode(i), expected[i].mode) << expected[i].path;
    }

    // A new mode for one entry leaves the entries that had the same facts alone.
    list.setMode(1, 0600);
    expected[1].mode = 0600;
    EXPECT_EQ(list[1], expected[1]);
    EXPECT_EQ(list[2], expected[2]) << "shared its facts with the changed entry";
    EXPECT_EQ(list.mode(2), 0644);

    // Copies, moves and the stored form keep every field too.
    TreeCopyEntryList copy = list;
    TreeCopyEntryList moved = std::move(copy);
    TreeCopySnapshot s;
    s.entries = moved;
    const TreeCopySnapshot stored = TreeCopySnapshot::fromPropertyList(s.binaryPropertyList());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(moved[i], expected[i]) << expected[i].path;
        EXPECT_EQ(stored.entries[i], expected[i]) << expected[i].path;
    }
}

// A copy hashing what it reads keeps each file's digest in the baseline's
// own record while other threads read the baseline: nobody may see it as
// the file's digest before the copy proves it, and an entry that has a
// digest already has no room for one held.
TEST(TreeCopySnapshotModel, AHeldDigestIsNoEntryDigestUntilItIsSet) {
    Entry file = fileEntry("a", 3);
    file.digest.reset();
    Entry hashed = fileEntry("b", 3);
    TreeCopyEntryList list{fileEntry("", 0), file, hashed};
    auto digest = Sha256::digest(std::string("copied"));
    list.holdDigest(1, digest);
    EXPECT_FALSE(list.hasDigest(1));
    EXPECT_FALSE(list[1].digest);
    EXPECT_EQ(list.heldDigest(1), digest);
    // Setting is a separate step that takes the held bytes back out of the list. Until it runs,
    // hasDigest and the entry itself report no digest, although heldDigest already returns the
    // bytes.
    list.setDigest(1, list.heldDigest(1));
    EXPECT_EQ(list[1].digest, (TreeCopySnapshot::Bytes(digest.begin(), digest.end())));
    EXPECT_THROW(list.holdDigest(2, digest), TreeCopyError);
    EXPECT_EQ(list[2], hashed) << "a refused digest changed the entry";
}

// What a snapshot of a large tree costs is mostly its list of entries: a
// tree of a million objects must be copied and checked in well under 150 MiB.
// The list of a scanned tree (folders of 99 files with digests, named as a
// scan names them) stays near 100 bytes an entry.
TEST(TreeCopySnapshotModel, AnEntryOfALargeTreeCostsAboutAHundredBytes) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's allocator is not the one the C library's figures count";
#endif
    constexpr size_t kFolders = 2000, kFilesPerFolder = 99;
    // Large blocks are mapped on their own, outside the heap's arenas.
    auto inUse = [] {
        const auto info = ::mallinfo2();
        return info.uordblks + info.hblkhd;
    };
    const size_t before = inUse();
    TreeCopyEntryList list;
    Entry root = fileEntry("", 0);
    root.kind = Entry::Kind::directory;
    root.digest.reset();
    // appendChild returns the position of the new entry, which is then passed as the parent of its
    // children, so a folder has to be appended before its files. The name is given separately,
    // which is why the entries passed in have an empty path.
    list.appendChild(TreeCopyEntryList::none, "", root);
    char name[16];
    for (size_t d = 0; d < kFolders; ++d) {
        Entry folder = root;
        folder.identity.inode = 1000000 + d;
        std::snprintf(name, sizeof name, "d%05zu", d);
        const uint32_t at = list.appendChild(0, name, folder);
        for (size_t f = 0; f < kFilesPerFolder; ++f) {
            Entry file = fileEntry("", static_cast<int64_t>(f));
            // Inodes and modification times differ from file to file, so the list cannot reach the
            // figure by sharing them. File inodes end at 1999 * 99 + 98 = 197999, well below the
            // folders' range, which starts at 1000000.
            file.identity.inode = d * kFilesPerFolder + f;
            file.modificationTime = {1700000000 + static_cast<int64_t>(f), static_cast<int64_t>(d * 1000 + f)};
            std::snprintf(name, sizeof name, "m%02zu", f);
            list.appendChild(at, name, file);
        }
    }
    const size_t after = inUse();
    const size_t entries = list.size();
    ASSERT_EQ(entries, 1 + kFolders * (1 + kFilesPerFolder));
    // The list holds 1 + 2000 * 100 = 200001 entries, so the few other blocks still in use hardly
    // affect the average. The subtraction is unsigned: if the heap had shrunk, the difference
    // would wrap to a huge number and fail the upper limit.
    const double perEntry = static_cast<double>(after - before) / static_cast<double>(entries);
    EXPECT_LE(perEntry, 110.0) << "bytes an entry of the list";
    EXPECT_GT(perEntry, 32.0) << "the heap's figures do not count this list";
}
