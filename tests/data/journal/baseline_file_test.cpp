// The compact stored form of a folder's baseline: every field of every entry
// and the tree-wide facts come back exactly, through pieces of any size; a
// file that is not exactly the one the journal names is refused; and a
// journal an earlier version wrote, its snapshot beside it as a property
// list, is still read and carried on.
#include "data/journal/BaselineFile.hpp"
#include "platform/portable/Sha256.hpp"
#include "tests/data/journal/JournalFixture.hpp"

#include <filesystem>
#include <fcntl.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;

namespace {

TreeCopySnapshot everyField() {
    TreeCopySnapshot s;
    s.restoredRootOwnership = TreeCopySnapshot::Ownership{501, 20};
    s.ownershipCompatibility = TreeCopySnapshot::OwnershipCompatibility{true, false, TreeCopySnapshot::Ownership{99, 99}};
    s.externalFileHardlinks = std::map<std::string, int64_t>{{"a/linked", 3}};
    s.excludedRootEntries = {".DS_Store", "Cache"};
    s.contentDigestsPending = true;
    using Entry = TreeCopySnapshot::Entry;
    Entry root;
    root.kind = Entry::Kind::directory;
    root.identity = {-3, UINT64_MAX};
    root.mode = 0755;
    s.entries.push_back(root);
    Entry folder = root;
    folder.path = "a";
    folder.identity = {42, 2};
    folder.acl = "!#acl 1\nuser:ABC:allow:read";
    s.entries.push_back(folder);
    Entry file;
    file.path = "a/linked";
    file.identity = {42, 3};
    file.mode = 04644;
    file.uid = 4294967295u;
    file.gid = 20;
    file.flags = 0x8040;
    file.birthTime = {-1, 999999999};
    file.modificationTime = {1700000000, 5};
    file.extendedAttributes = {{"com.example.a", {1, 2, 3}}, {"empty", {}}};
    file.resourceFork = TreeCopyResourceFork{12, TreeCopyBytes(32, 7)};
    file.size = 1 << 20;
    file.digest = TreeCopyBytes(32, 9);
    file.hardlinkGroup = "g1";
    s.entries.push_back(file);
    Entry link;
    link.path = "a/ließ\nlink";
    link.kind = Entry::Kind::symbolicLink;
    link.identity = {42, 4};
    link.linkTarget = "../elsewhere";
    s.entries.push_back(link);
    Entry pipe;
    pipe.path = "b";
    pipe.kind = Entry::Kind::namedPipe;
    pipe.identity = {42, 5};
    s.entries.push_back(pipe);
    return s;
}

struct Stored {
    std::string bytes;
    baseline_file::Written written;
};

Stored store(const TreeCopySnapshot& s) {
    Stored out;
    out.written = baseline_file::write(s, [&](std::string_view piece) { out.bytes.append(piece); });
    return out;
}

TreeCopySnapshot readBack(const TempDir& dir, const std::string& bytes, const baseline_file::Written& expected) {
    const std::string path = dir.path() + "/baseline";
    writeFile(path, bytes, 0600);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    struct Closing {
        int fd;
        ~Closing() { ::close(fd); }
    } closing{fd};
    return baseline_file::read(fd, path, expected);
}

}  // namespace

TEST(BaselineFile, EveryFieldComesBackExactlyAndALargeTreeInPieces) {
    TempDir dir;
    const TreeCopySnapshot small = everyField();
    const Stored s = store(small);
    EXPECT_EQ(s.written.byteCount, static_cast<int64_t>(s.bytes.size()));
    EXPECT_EQ(readBack(dir, s.bytes, s.written), small);
    EXPECT_EQ(readBack(dir, s.bytes, s.written).binaryPropertyList(), small.binaryPropertyList());

    // Many pieces: a tree whose stored form is several buffers long, a
    // fraction of its property list.
    const auto plist = largeSnapshotBytes(7, 40000);
    const TreeCopySnapshot large = TreeCopySnapshot::fromPropertyList(std::string(plist.begin(), plist.end()));
    size_t pieces = 0;
    std::string bytes;
    const auto written = baseline_file::write(large, [&](std::string_view piece) {
        ++pieces;
        bytes.append(piece);
    });
    EXPECT_GT(pieces, 1u);
    EXPECT_LT(bytes.size(), plist.size() / 3);
    EXPECT_EQ(readBack(dir, bytes, written), large);
}

TEST(BaselineFile, AFileThatIsNotTheNamedOneIsRefused) {
    TempDir dir;
    const Stored s = store(everyField());
    const auto other = store(TreeCopySnapshot{});
    const struct {
        const char* what;
        std::function<void(std::string& bytes, baseline_file::Written& expected)> change;
    } cases[] = {
        {"cut short", [](std::string& b, baseline_file::Written& e) { b.pop_back(); e.byteCount = b.size(); }},
        {"a byte longer", [](std::string& b, baseline_file::Written& e) { b.push_back('x'); e.byteCount = b.size(); }},
        {"another size named", [](std::string&, baseline_file::Written& e) { e.byteCount += 1; }},
        {"another digest named", [&](std::string&, baseline_file::Written& e) { e.digest = other.written.digest; }},
        {"a byte changed, its trailer kept", [](std::string& b, baseline_file::Written&) { b[b.size() / 2] ^= 1; }},
        {"a byte changed and its trailer made to agree, not the journal",
         [](std::string& b, baseline_file::Written&) {
             b[b.size() / 2] ^= 1;
             const auto digest = Sha256::digest(std::string_view(b).substr(0, b.size() - 40));
             b.replace(b.size() - 32, 32, reinterpret_cast<const char*>(digest.data()), 32);
         }},
        {"another format", [](std::string& b, baseline_file::Written&) { b[0] = 'X'; }},
        {"another version", [](std::string& b, baseline_file::Written&) { b[8] = 2; }},
        {"more entries than the file holds", [](std::string& b, baseline_file::Written&) { b[23] = 0x7f; }},
        {"empty", [](std::string& b, baseline_file::Written& e) { b.clear(); e.byteCount = 0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = s.bytes;
        baseline_file::Written expected = s.written;
        c.change(bytes, expected);
        EXPECT_THROW(readBack(dir, bytes, expected), Error);
    }
}

// A journal as the previous version wrote it: its large snapshot beside it as
// a property list, named by its digest and size alone. It reads, and a
// change of the record carries the snapshot on.
TEST(BaselineFile, AJournalWithAPropertyListBesideItIsReadAndCarriedOn) {
    JournalFixture earlier;
    earlier.store.beginTransfer(symlinkMigration("/Users/tester/Library/Containers/com.example.notes",
                                                 "/Volumes/External/Moorwick/com.example.notes"));
    const plist::Data snapshot = largeSnapshotBytes(7);
    earlier.store.prepareCopy(opA, "/Volumes/External/Moorwick/com.example.notes/./", identity(300, volumeX),
                              TreeCopySnapshot::fromPropertyList(std::string(snapshot.begin(), snapshot.end())));
    const R t = *earlier.store.transfer(opA);
    ASSERT_TRUE(t.sourceBaseline);
    ASSERT_EQ(baseline_file::decode(*t.sourceBaseline), TreeCopySnapshot::fromPropertyList(snapshot));

    JournalFixture f;
    plist::Value encoded = plist::Value::parse(earlier.bytes());
    const std::string bytes(snapshot.begin(), snapshot.end());
    const std::string digest = Sha256::hex(bytes);
    plist::Value named{plist::Dictionary{}};
    named.set("keptBeside", digest);
    named.set("byteCount", static_cast<int64_t>(bytes.size()));
    (*encoded.mutableDictionary())["transfers"].mutableArray()->at(0).set("sourceBaseline", named);
    std::filesystem::create_directories(std::filesystem::path(f.journal).parent_path());
    writeFile(f.journal + "." + digest, bytes, 0600);
    writeFile(f.journal, encoded.serialize(plist::Format::binary), 0600);

    ASSERT_TRUE(f.store.transfer(opA));
    EXPECT_EQ(f.store.transfer(opA)->sourceBaseline, snapshot);
    R later = *f.store.transfer(opA);
    later.recoverableReason = "paused";
    f.store.updateTransfer(later);
    EXPECT_EQ(*ContainerMountStore(f.journal).transfer(opA), later);
}

// A journal as the version before this one wrote it: the snapshot beside it
// in the compact form, named by its property list's digest and size. It
// reads as the property list it was written from, and a change of the record
// carries it on.
TEST(BaselineFile, AJournalOfTheVersionBeforeIsReadAndCarriedOn) {
    JournalFixture earlier;
    earlier.store.beginTransfer(symlinkMigration("/Users/tester/Library/Containers/com.example.notes",
                                                 "/Volumes/External/Moorwick/com.example.notes"));
    const plist::Data listed = largeSnapshotBytes(7);
    const TreeCopySnapshot snapshot = TreeCopySnapshot::fromPropertyList(listed);
    earlier.store.prepareCopy(opA, "/Volumes/External/Moorwick/com.example.notes/./", identity(300, volumeX),
                              snapshot);

    JournalFixture f;
    plist::Value encoded = plist::Value::parse(earlier.bytes());
    const Stored file = store(snapshot);
    const std::string earlierName = Sha256::hex(std::string(listed.begin(), listed.end()));
    plist::Value named{plist::Dictionary{}};
    named.set("keptBeside", earlierName);
    named.set("byteCount", static_cast<int64_t>(listed.size()));
    named.set("compactByteCount", file.written.byteCount);
    named.set("compactDigest", file.written.digest);
    (*encoded.mutableDictionary())["transfers"].mutableArray()->at(0).set("sourceBaseline", named);
    std::filesystem::create_directories(std::filesystem::path(f.journal).parent_path());
    writeFile(f.journal + "." + earlierName, file.bytes, 0600);
    writeFile(f.journal, encoded.serialize(plist::Format::binary), 0600);

    ASSERT_TRUE(f.store.transfer(opA));
    EXPECT_EQ(f.store.transfer(opA)->sourceBaseline, listed);
    R later = *f.store.transfer(opA);
    later.recoverableReason = "paused";
    f.store.updateTransfer(later);
    EXPECT_EQ(*ContainerMountStore(f.journal).transfer(opA), later);
    EXPECT_EQ(readFile(f.journal + "." + earlierName), file.bytes);
}

// A record holds a snapshot as the very bytes of its file: it decodes to
// every field, proves itself by its trailer, and a property list (as earlier
// versions held snapshots) decodes the same; damaged bytes never do.
TEST(BaselineFile, ARecordHoldsTheCompactFormAndStillReadsAPropertyList) {
    const TreeCopySnapshot s = everyField();
    const plist::Data held = baseline_file::encode(s);
    const Stored file = store(s);
    EXPECT_EQ(std::string(held.begin(), held.end()), file.bytes);
    EXPECT_TRUE(baseline_file::isCompact(held));
    EXPECT_EQ(baseline_file::describe(held), file.written);
    EXPECT_TRUE(baseline_file::provesItself(file.bytes, file.written.digest));
    EXPECT_EQ(baseline_file::decode(held), s);
    EXPECT_TRUE(baseline_file::encodes(s, held));
    // Read one entry at a time, the same snapshot, no entry kept.
    std::vector<TreeCopySnapshot::Entry> handed;
    TreeCopySnapshot streamed =
        baseline_file::decodeEach(held, [&](const TreeCopySnapshot::Entry& e) { handed.push_back(e); });
    EXPECT_TRUE(streamed.entries.empty());
    streamed.entries = TreeCopyEntryList(handed);
    EXPECT_EQ(streamed, s);

    const std::string listed = s.binaryPropertyList();
    const plist::Data earlier(listed.begin(), listed.end());
    EXPECT_FALSE(baseline_file::isCompact(earlier));
    EXPECT_EQ(baseline_file::describe(earlier), std::nullopt);
    EXPECT_EQ(baseline_file::decode(earlier), s);
    EXPECT_FALSE(baseline_file::encodes(s, earlier));
    EXPECT_THROW(baseline_file::decodeEach(earlier, [](const auto&) {}), TreeCopySnapshotDecodingError)
        << "only the compact form is read an entry at a time";

    const struct {
        const char* what;
        std::function<void(plist::Data&)> change;
    } damages[] = {
        {"a byte changed", [](plist::Data& b) { b[b.size() / 2] ^= 1; }},
        {"cut short", [](plist::Data& b) { b.resize(b.size() - 1); }},
        {"its trailer gone", [](plist::Data& b) { b.resize(b.size() - 40); }},
        {"a byte more", [](plist::Data& b) { b.push_back(0); }},
    };
    for (const auto& d : damages) {
        SCOPED_TRACE(d.what);
        plist::Data bytes = held;
        d.change(bytes);
        EXPECT_THROW(baseline_file::decode(bytes), TreeCopySnapshotDecodingError);
        EXPECT_THROW(baseline_file::decodeEach(bytes, [](const auto&) {}), TreeCopySnapshotDecodingError);
        EXPECT_FALSE(baseline_file::provesItself(std::string(bytes.begin(), bytes.end()), file.written.digest));
        EXPECT_FALSE(baseline_file::encodes(s, bytes));
    }
}

// A completed baseline is proven against the bytes of the pending one the
// journal holds, without decoding them: only the encoding of that very
// snapshot with its digests gone matches.
TEST(BaselineFile, ACompletedBaselineIsProvenAgainstThePendingBytesAsAStream) {
    TreeCopySnapshot complete = everyField();
    complete.contentDigestsPending = false;
    TreeCopySnapshot pending = complete;
    pending.contentDigestsPending = true;
    pending.entries.clear();
    for (auto e : complete.entries) {
        e.digest.reset();
        pending.entries.push_back(e);
    }
    const plist::Data held = baseline_file::encode(pending);
    EXPECT_TRUE(baseline_file::encodesPendingForm(complete, held));
    EXPECT_FALSE(baseline_file::encodes(complete, held));

    TreeCopySnapshot otherSize = pending;
    otherSize.entries.clear();
    for (auto e : pending.entries) {
        if (e.kind == TreeCopySnapshot::Entry::Kind::file) e.size += 1;
        otherSize.entries.push_back(e);
    }
    plist::Data damaged = held;
    damaged[damaged.size() / 2] ^= 1;
    const std::string listed = pending.binaryPropertyList();
    const struct {
        const char* what;
        plist::Data bytes;
    } others[] = {
        {"its digests already in", baseline_file::encode(complete)},
        {"a file of another size", baseline_file::encode(otherSize)},
        {"a byte changed", damaged},
        {"a byte more", [&] { plist::Data b = held; b.push_back(0); return b; }()},
        {"the property list of the same snapshot", plist::Data(listed.begin(), listed.end())},
    };
    for (const auto& o : others) {
        SCOPED_TRACE(o.what);
        EXPECT_FALSE(baseline_file::encodesPendingForm(complete, o.bytes));
    }

    // The same, the bytes in the file a record names instead of in memory:
    // read as the encoding is made, and proven against what names the file.
    TempDir dir;
    const std::string path = dir.path() + "/baseline";
    const baseline_file::Written named = *baseline_file::describe(held);
    const SharedSnapshotBytes inFile = SharedSnapshotBytes::referring(
        named.digest, named.byteCount, [&] { return plist::Data(held); },
        [&](const SharedSnapshotBytes::FileReader& read) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            read(fd, path);
            ::close(fd);
        });
    auto proven = [&](const plist::Data& content, bool asPending) {
        writeFile(path, std::string(content.begin(), content.end()), 0600);
        try {
            return asPending ? baseline_file::encodesPendingForm(complete, inFile)
                             : baseline_file::encodes(pending, inFile);
        } catch (const Error&) {
            return false;  // refused: not what the journal names
        }
    };
    EXPECT_TRUE(proven(held, true));
    EXPECT_TRUE(proven(held, false));
    EXPECT_EQ(baseline_file::decode(inFile), pending);
    for (const auto& o : others) {
        SCOPED_TRACE(std::string("in its file: ") + o.what);
        EXPECT_FALSE(proven(o.bytes, true));
    }
    // The very bytes, but the journal names another digest for them.
    writeFile(path, std::string(held.begin(), held.end()), 0600);
    const SharedSnapshotBytes misnamed = SharedSnapshotBytes::referring(
        std::string(64, '0'), named.byteCount, [&] { return plist::Data(held); },
        [&](const SharedSnapshotBytes::FileReader& read) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            read(fd, path);
            ::close(fd);
        });
    EXPECT_FALSE(baseline_file::encodes(pending, misnamed));
    EXPECT_THROW(baseline_file::decode(misnamed), Error);
}

// Bytes a record names by their file live only while some reader holds
// them: readers meanwhile share them, a reader that comes later reads the
// file again, and one that goes through them once streams the file instead.
TEST(BaselineFile, BytesNamedByTheirFileLiveOnlyWhileAReaderHoldsThem) {
    const TreeCopySnapshot s = everyField();
    const plist::Data bytes = baseline_file::encode(s);
    const baseline_file::Written named = *baseline_file::describe(bytes);
    TempDir dir;
    const std::string path = dir.path() + "/baseline";
    writeFile(path, std::string(bytes.begin(), bytes.end()), 0600);
    int loads = 0;
    int opens = 0;
    const SharedSnapshotBytes record = SharedSnapshotBytes::referring(
        named.digest, named.byteCount,
        [&] {
            ++loads;
            return bytes;
        },
        [&](const SharedSnapshotBytes::FileReader& read) {
            ++opens;
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            read(fd, path);
            ::close(fd);
        });
    const SharedSnapshotBytes copy = record;
    {
        const auto held = record.load();
        EXPECT_EQ(copy.load(), held) << "a copy of the record shares what a reader holds";
        EXPECT_EQ(baseline_file::decode(copy), s);
        EXPECT_EQ(loads, 1);
        EXPECT_EQ(opens, 0) << "held bytes are not read again";
    }
    EXPECT_EQ(baseline_file::decode(copy), s);
    EXPECT_EQ(opens, 1) << "let go: read from the file";
    EXPECT_EQ(loads, 1) << "a decoding streams the file, holding no bytes";
    EXPECT_EQ(*record.load(), bytes);
    EXPECT_EQ(loads, 2);
    EXPECT_TRUE(record == copy);
    EXPECT_EQ(loads, 2) << "copies of a record compare by what names their file";
}

// A verified copy's record shares the bytes of the baseline its copy
// journaled only when they are the verified snapshot's own encoding.
TEST(BaselineFile, AVerifiedBaselineSharesTheCopysBytesOnlyWhenTheyAreIt) {
    const TreeCopySnapshot s = everyField();
    const SharedSnapshotBytes copied(baseline_file::encode(s));
    const SharedSnapshotBytes same = baseline_file::verifiedForm(s, copied);
    EXPECT_EQ(same.load(), copied.load()) << "held twice";

    TreeCopySnapshot changed = s;
    changed.contentDigestsPending = false;
    const SharedSnapshotBytes own = baseline_file::verifiedForm(changed, copied);
    EXPECT_NE(own.load(), copied.load());
    EXPECT_EQ(baseline_file::decode(own), changed);
    EXPECT_EQ(baseline_file::decode(baseline_file::verifiedForm(s, std::nullopt)), s);
}

// What a record of a large folder holds per entry: the fixed part, the end
// of the path that differs from the previous one and the content digest,
// nothing of a property list's keys and offsets.
TEST(BaselineFile, ARecordsSnapshotCostsLittleMoreThanAnEntrysFixedPart) {
    TreeCopySnapshot s;
    TreeCopySnapshot::Entry root;
    root.kind = TreeCopySnapshot::Entry::Kind::directory;
    s.entries.push_back(root);
    constexpr int folders = 100, perFolder = 200;
    for (int f = 0; f < folders; ++f) {
        TreeCopySnapshot::Entry folder = root;
        char name[32];
        std::snprintf(name, sizeof name, "d%03d", f);
        folder.path = name;
        s.entries.push_back(folder);
        for (int n = 0; n < perFolder; ++n) {
            TreeCopySnapshot::Entry file;
            std::snprintf(name, sizeof name, "d%03d/f%05d.dat", f, n);
            file.path = name;
            file.identity = {42, static_cast<uint64_t>(f * perFolder + n + 2)};
            file.size = 256 + n;
            file.digest = TreeCopyBytes(32, static_cast<uint8_t>(n));
            s.entries.push_back(file);
        }
    }
    const plist::Data held = baseline_file::encode(s);
    const double perEntry = static_cast<double>(held.size()) / static_cast<double>(s.entries.size());
    EXPECT_LT(perEntry, 128.0) << "bytes an entry";
    EXPECT_EQ(held.capacity(), held.size()) << "room held beyond the encoding";
    EXPECT_EQ(baseline_file::decode(held), s);
}
