// Signatures sealed into CodeResources and checked the way the movers and the
// signing tool check them: tampering with any sealed object fails, unsigned
// code is never unreadable, and only chains ending in a trusted anchor meet an
// anchor requirement.
#include "platform/metadata/ExtendedAttributes.hpp"
#include "platform/portable/Error.hpp"
#include "platform/codesigning/CodeDirectory.hpp"
#include "platform/codesigning/CodeSigning.hpp"
#include "platform/codesigning/StaticCode.hpp"
#include "platform/files/ContentDigestMemo.hpp"
#include "platform/files/FileSystemCalls.hpp"
#include "platform/portable/Sha256.hpp"
#include "tests/support/ForwardingFileSystem.hpp"
#include "tests/support/FolderChain.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <thread>
#include <cstdlib>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::codesigning;
using moorwick::test::readFile;
using moorwick::test::shell;
using moorwick::test::TempDir;
using moorwick::test::writeFile;

namespace {

// The default for check(). Tests that want a laxer verdict pass checkAllArchitectures alone, which
// drops both the walk into nested code and the strict rules.
constexpr uint32_t kStrict = StaticCode::checkAllArchitectures | StaticCode::checkNestedCode | StaticCode::strictValidate;

// A non-empty environment variable wins; set but empty counts as unset. Otherwise the folder is
// the sibling of the anchors file, so an anchors path of /x/anchors.pem gives /x/identities.
std::string identitiesFolder() {
    const char* env = std::getenv("MOORWICK_CODESIGN_IDENTITIES");
    if (env && *env) return env;
    std::string anchors = anchorsFilePath();
    return anchors.substr(0, anchors.find_last_of('/')) + "/identities";
}

// The team string serves only as the file stem: MWTEST0001 loads MWTEST0001.key.pem and
// MWTEST0001.chain.pem, so both files must exist under that name.
SigningIdentity identity(const std::string& team) {
    return SigningIdentity::load(identitiesFolder() + "/" + team + ".key.pem",
                                 identitiesFolder() + "/" + team + ".chain.pem");
}

// Writes an unsigned bundle; each test signs it itself. The ASSERTs return from this helper only,
// so a caller carries on after a failure here, with the failure recorded.
void makeBundle(const std::string& app, const std::string& identifier = "com.example.Sample") {
    // The path goes into single quotes for the shell, so it must not contain a single quote
    // itself.
    ASSERT_EQ(shell("mkdir -p '" + app + "/Contents/MacOS' '" + app + "/Contents/Resources/en.lproj'"), 0);
    writeFile(app + "/Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
              "<key>CFBundleIdentifier</key><string>" + identifier + "</string>"
              "<key>CFBundleExecutable</key><string>Sample</string></dict></plist>");
    writeFile(app + "/Contents/MacOS/Sample", "#!/bin/sh\necho sample\n", 0755);
    // These exact 11 bytes matter: the memory tests compare the file's digest with this text, and
    // swap in a variant of the same length with "c" for "b", so size alone cannot tell the two
    // apart.
    writeFile(app + "/Contents/Resources/en.lproj/Localizable.strings", "\"a\" = \"b\";\n");
    // The target is relative to Resources, so the link stays inside the bundle and passes the
    // strict link rule.
    ASSERT_EQ(::symlink("en.lproj", (app + "/Contents/Resources/Base.lproj").c_str()), 0);
}

// Folds creation and checking into one result: if the object cannot be created, that status comes
// back with no details, so a test can compare missing, unsigned and tampered objects alike. A null
// requirement adds no condition of its own.
StaticCode::Validity check(const std::string& path, uint32_t flags = kStrict, const CodeRequirement* r = nullptr) {
    std::optional<StaticCode> code;
    Status s = StaticCode::create(path, code);
    if (s != status::ok) return {s, {}};
    return code->checkValidity(flags, r);
}

struct ToolRun {
    // Taken from shell() as it comes; the tests compare it directly with exit codes 0, 1, 2 and 3.
    int status;
    std::string out, err;
};

// The arguments reach the shell unquoted, so callers quote their own paths. Each run overwrites
// the same out and err files in dir, which is why both are read into the result before returning.
ToolRun codesign(const TempDir& dir, const std::string& arguments) {
    int raw = shell("/usr/bin/codesign " + arguments + " >'" + dir / "out" + "' 2>'" + dir / "err" + "'");
    return {raw, readFile(dir / "out"), readFile(dir / "err")};
}

// An ad-hoc seal rewritten to name another main executable: nothing but
// the directory's own check can refuse it.
void resealMainExecutable(const std::string& app, const std::string& executable) {
    SignatureFile file = SignatureFile::decode(readFile(signatureFilePath(app)));
    CodeDirectory directory = CodeDirectory::decode(file.directoryBytes);
    // Only this field changes. The directory is encoded again and put back into the same signature
    // file, so the seal still decodes and the bundle's other files still match it. The bundle must
    // already be signed, or there is nothing to decode.
    directory.mainExecutable = executable;
    file.directoryBytes = directory.encode();
    writeFile(signatureFilePath(app), file.encode());
}

// Both conditions must hold: an executable at that path does not count unless the sandbox variable
// is set too.
bool haveTool() { return std::getenv("MOORWICK_SANDBOX") && ::access("/usr/bin/codesign", X_OK) == 0; }

}  // namespace

// Every case gets a fresh bundle with an ad-hoc seal and exactly one change, so the status can
// come from that change alone. After the check, the signing information is read as well, because
// it must not pass on a forged main executable path even when the seal is bad.
TEST(CodeSignature, AdHocSealCatchesEveryKindOfTamper) {
    struct Case {
        const char* what;
        // Receives the bundle's path after signing; it may rewrite the seal file too.
        std::function<void(const std::string&)> tamper;
        Status expected;
    };
    // Three outcomes are kept apart: a sealed object that differs gives badResource, a seal that
    // cannot be accepted gives signatureFailed, and no seal at all gives unsignedCode. The path
    // Contents/MacOS/../../../../bin/sh starts in the right folder but its four steps up end one
    // level above the folder holding the bundle, so a test of the prefix alone would let it
    // through.
    const Case cases[] = {
        {"untouched", [](const std::string&) {}, status::ok},
        {"file content", [](const std::string& a) { writeFile(a + "/Contents/MacOS/Sample", "#!/bin/sh\nevil\n", 0755); },
         status::badResource},
        {"file mode", [](const std::string& a) { ::chmod((a + "/Contents/MacOS/Sample").c_str(), 0777); },
         status::badResource},
        {"added file", [](const std::string& a) { writeFile(a + "/Contents/Resources/extra", "x"); }, status::badResource},
        {"removed file", [](const std::string& a) { ::unlink((a + "/Contents/Resources/en.lproj/Localizable.strings").c_str()); },
         status::badResource},
        {"link target", [](const std::string& a) {
             ::unlink((a + "/Contents/Resources/Base.lproj").c_str());
             ::symlink("MacOS", (a + "/Contents/Resources/Base.lproj").c_str());
         }, status::badResource},
        {"damaged seal", [](const std::string& a) { writeFile(signatureFilePath(a), "not a property list"); },
         status::signatureFailed},
        {"seal replaced by a link", [](const std::string& a) {
             ::unlink(signatureFilePath(a).c_str());
             ::symlink("/etc/hosts", signatureFilePath(a).c_str());
         }, status::signatureFailed},
        {"seal removed", [](const std::string& a) { ::unlink(signatureFilePath(a).c_str()); }, status::unsignedCode},
        {"main executable outside the bundle", [](const std::string& a) { resealMainExecutable(a, "../../../../bin/sh"); },
         status::signatureFailed},
        {"main executable leaving through its folder",
         [](const std::string& a) { resealMainExecutable(a, "Contents/MacOS/../../../../bin/sh"); }, status::signatureFailed},
        {"absolute main executable", [](const std::string& a) { resealMainExecutable(a, "/bin/sh"); },
         status::signatureFailed},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::string app = dir / "Sample.app";
        makeBundle(app);
        // A request without an identity makes an ad-hoc seal, which needs no key files.
        signCode(app, {});
        c.tamper(app);
        EXPECT_EQ(check(app).status, c.expected) << c.what;
        std::optional<StaticCode> code;
        ASSERT_EQ(StaticCode::create(app, code), status::ok);
        StaticCode::SigningInformation information;
        // The status is ignored on purpose, since some cases have a damaged or missing seal. What
        // counts is the path left behind: either empty or the bundle's real executable, never the
        // one a rewritten seal names.
        code->signingInformation(information);
        EXPECT_TRUE(information.mainExecutable.empty() ||
                    information.mainExecutable == code->path() + "/Contents/MacOS/Sample")
            << c.what << ": " << information.mainExecutable;
    }
}

// A chain of folders added to a signed bundle as deep as the seal's walk
// follows is walked to its file, which the check names as added; one level
// more, or a chain deep enough to run the checking thread's stack out, fails
// the check with ENAMETOOLONG instead.
TEST(CodeSignature, AFolderChainDeeperThanTheSealsWalkFollowsFailsTheCheck) {
    constexpr size_t deepest = deepestSealedFolderLevel;
    // The walk holds every folder of the chain open.
    if (fs_calls::openFileLimit() < 2 * deepest) GTEST_SKIP() << "too few open files allowed for the chain";
    struct Row {
        size_t folders;  // the bundle and the folders inside it, one in the other
        Status expected;
    };
    // The rows deepest + 1 and deepest stand on either side of the limit, so an error of one level
    // in the walk's count fails one of them. The row of 15 * deepest covers the depth that could
    // exhaust the stack.
    for (const Row& row : {Row{15 * deepest, ENAMETOOLONG}, Row{deepest + 1, ENAMETOOLONG},
                           Row{deepest, status::badResource}}) {
        SCOPED_TRACE(row.folders);
        TempDir dir;
        const std::string app = dir / "Sample.app";
        makeBundle(app);
        signCode(app, {});
        // The bundle, Contents and Resources are the first three.
        ASSERT_NO_FATAL_FAILURE(test::addFolderChain(app + "/Contents/Resources", row.folders - 3));
        // Levels 1 to 3 are the bundle, Contents and Resources, so the loop adds one "/d" for each
        // level from 4 on. With 5 folders that is "/d/d", the same 5 - 3 = 2 folders asked of
        // addFolderChain.
        std::string bottom = "Contents/Resources";
        if (row.expected == status::badResource)
            for (size_t level = 4; level <= row.folders; ++level) bottom += "/d";
        const StaticCode::Validity validity = check(app);
        EXPECT_EQ(validity.status, row.expected);
        if (row.expected == status::badResource)
            EXPECT_EQ(validity.details, std::vector<std::string>{"file added: " + app + "/" + bottom + "/f"});
        // The deep chain is removed here, before dir goes out of scope, so the temporary folder's
        // own cleanup does not have to follow it.
        shell("rm -rf '" + app + "'");
    }
}

// Large files of one folder are hashed side by side, a run of many small
// ones in turn: a change to any of them is named, and one that cannot be
// read fails the check as it would alone.
TEST(CodeSignature, FilesReadTogetherAreEachChecked) {
    enum class Tamper { none, changeLast, unreadableMiddle };
    struct Shape {
        int files;
        size_t bytes;
    };
    // Four files of 4 << 20 = 4194304 bytes stand for the large ones, forty of 1024 bytes for the
    // run of small ones. Each shape goes through every kind of tampering.
    for (Shape shape : {Shape{4, 4 << 20}, Shape{40, 1024}}) {
        for (Tamper tamper : {Tamper::none, Tamper::changeLast, Tamper::unreadableMiddle}) {
            SCOPED_TRACE(shape.files);
            TempDir dir;
            std::string app = dir / "Sample.app";
            makeBundle(app);
            // Counting from 100 keeps the numbers at three digits, pack100 to pack139, so the
            // order by name is also the order by index.
            auto pack = [&](int i) { return app + "/Contents/Resources/pack" + std::to_string(100 + i) + ".bin"; };
            // The letter wraps after 26 files, so in the larger set pack126 has the same content
            // as pack100. The files tampered with below hold 'd' (index 3) or 'n' (39 % 26 = 13).
            for (int i = 0; i < shape.files; ++i) writeFile(pack(i), std::string(shape.bytes, char('a' + i % 26)));
            signCode(app, {});
            // The size stays the same and 'z' is in neither last file, so only the digest can show
            // the change.
            if (tamper == Tamper::changeLast) writeFile(pack(shape.files - 1), std::string(shape.bytes, 'z'));
            // Mode 0 stops reading only for an ordinary user; root reads the file regardless, and
            // the expected EACCES would not come. The middle file is index 2 or 20, with readable
            // files on both sides.
            if (tamper == Tamper::unreadableMiddle) ::chmod(pack(shape.files / 2).c_str(), 0);
            const auto validity = check(app);
            switch (tamper) {
                case Tamper::none: EXPECT_EQ(validity.status, status::ok); break;
                case Tamper::changeLast:
                    EXPECT_EQ(validity.status, status::badResource);
                    ASSERT_EQ(validity.details.size(), 1u);
                    EXPECT_EQ(validity.details[0], "file modified: " + pack(shape.files - 1));
                    break;
                // The system's error comes back as the status itself and is not turned into
                // badResource: a file that could not be read has not been shown to be modified.
                case Tamper::unreadableMiddle: EXPECT_EQ(validity.status, static_cast<Status>(EACCES)); break;
            }
        }
    }
}

// A bundle of several folders of many small files, read by the scan's
// readers in runs while the walk goes on: a change anywhere is named, an
// object swapped for another kind is caught, and of two failures the one
// met first in the walk's order is the one reported.
TEST(CodeSignature, FoldersReadSideBySideAreEachChecked) {
    const auto pack = [](const std::string& app, char folder, int i) {
        return app + "/Contents/Resources/" + folder + "/f" + std::to_string(100 + i);
    };
    // Makes 3 * 150 = 450 files of 1 to 7 bytes, named f100 to f249 in each folder, then seals
    // them. No file is empty, as the length is 1 + i % 7.
    const auto build = [&](const std::string& app) {
        makeBundle(app);
        for (char folder : {'a', 'b', 'c'}) {
            ASSERT_EQ(::mkdir((app + "/Contents/Resources/" + folder).c_str(), 0755), 0);
            for (int i = 0; i < 150; ++i) writeFile(pack(app, folder, i), std::string(1 + i % 7, folder));
        }
        signCode(app, {});
    };
    struct Changed {
        const char* what;
        std::function<void(const std::string&)> change;
        // Compared whole and in order, so a missing or extra line, or two lines exchanged, fails
        // the case.
        std::vector<std::string> details;  // relative to the bundle
    };
    // Index i appears as f(100 + i), so 77 is reported as f177 and 149 as f249. A link in a file's
    // place gives two lines, since the sealed file is missing and an unsealed link was added. An
    // empty folder in its place gives only the missing line.
    const Changed changes[] = {
        {"content in the middle folder", [&](const std::string& a) { writeFile(pack(a, 'b', 77), "changed"); },
         {"file modified: Contents/Resources/b/f177"}},
        {"mode of the last file", [&](const std::string& a) { ::chmod(pack(a, 'c', 149).c_str(), 0600); },
         {"file modified: Contents/Resources/c/f249"}},
        {"file swapped for a link", [&](const std::string& a) {
             ::unlink(pack(a, 'a', 3).c_str());
             ::symlink("f104", pack(a, 'a', 3).c_str());
         }, {"file missing: Contents/Resources/a/f103", "file added: Contents/Resources/a/f103"}},
        {"file swapped for a folder", [&](const std::string& a) {
             ::unlink(pack(a, 'b', 149).c_str());
             ::mkdir(pack(a, 'b', 149).c_str(), 0755);
         }, {"file missing: Contents/Resources/b/f249"}},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string app = dir / "Sample.app";
        build(app);
        // Shows that the bundle is valid before the change, so the failure after it is due to the
        // change.
        EXPECT_EQ(check(app).status, status::ok);
        c.change(app);
        const auto validity = check(app);
        EXPECT_EQ(validity.status, status::badResource);
        std::vector<std::string> expected;
        // Puts the bundle's path in after the label. In "file modified: Contents/..." the ": " is
        // at 13, so the first 15 characters are kept and the absolute path follows.
        for (const auto& d : c.details) expected.push_back(d.substr(0, d.find(": ") + 2) + app + "/" + d.substr(d.find(": ") + 2));
        EXPECT_EQ(validity.details, expected);
    }

    struct Unreadable {
        const char* what;
        std::vector<std::string> objects;  // made unreadable, relative to Contents/Resources
        // The object the scan must name, relative to Contents/Resources as in the list above.
        std::string reported;
    };
    // The walk goes by name, a before b before c. In each row the object to be reported is listed
    // last, so neither the order of the list nor the order in which readers finish may decide. In
    // the second row, the walk may run into folder c before b/f101 has been read, and b/f101 must
    // still win.
    const Unreadable failures[] = {
        {"files in two folders", {"c/f120", "a/f140"}, "a/f140"},
        {"a file before a later folder", {"c", "b/f101"}, "b/f101"},
        {"a folder before later files", {"c/f100", "b"}, "b"},
        {"two files of one folder", {"b/f148", "b/f130"}, "b/f130"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.what);
        TempDir dir;
        std::string app = dir / "Sample.app";
        build(app);
        for (const auto& object : f.objects) ::chmod((app + "/Contents/Resources/" + object).c_str(), 0);
        try {
            // Called directly because the thrown error carries the path of the failing object,
            // which the status from check() does not show.
            scanBundle(app, false);
            ADD_FAILURE() << "an unreadable object must fail the scan";
        } catch (const Error& e) {
            EXPECT_TRUE(e.isPosix(EACCES));
            auto path = e.userInfo().find(user_info_key::filePath);
            ASSERT_NE(path, e.userInfo().end());
            // The scan names objects relative to the bundle, unlike the details of a validity
            // check, which give full paths.
            EXPECT_EQ(path->second, "Contents/Resources/" + f.reported);
        }
        EXPECT_EQ(check(app).status, static_cast<Status>(EACCES));
        // Done only after the check above has seen the failure. A folder of mode 0 with files in
        // it cannot be emptied by an ordinary user, so the modes must be given back before the
        // tree is removed.
        for (const auto& object : f.objects) ::chmod((app + "/Contents/Resources/" + object).c_str(), 0755);
    }
}

// While digests are remembered, a file the memory answers (under its lease,
// or by status once the lease was given back) is looked at by name twice and
// left unopened: another file put in its place between the two looks is
// refused as a file swapped before its open is.
TEST(CodeSignature, AFileLeftUnopenedIsHeldToItsSecondLook) {
    // Lets the scan's first look at the strings file go through, then runs the swap, so the file
    // changes between the first look and the second. Other names are forwarded untouched.
    struct LookThenSwap : moorwick::test::ForwardingFileSystem {
        std::function<void()> swap;
        // Atomic because the scan may look at files from several threads. It also tells the test
        // afterwards whether the scan looked by name at all.
        std::atomic<int> looks{0};
        ssize_t getxattrat(int d, const char* n, const char* a, void* v, size_t size) override {
            const ssize_t r = s.getxattrat(d, n, a, v, size);
            // The result was taken before the swap, so the scan still gets the attributes of the
            // old file. fetch_add returns the count before adding, so only the first look, at 0,
            // runs the swap.
            if (std::string_view(n) == "Localizable.strings" && looks.fetch_add(1) == 0 && swap) swap();
            return r;
        }
    };
    // Lives through all four combinations; digests are remembered while it stands.
    content_digest_memo::Scope memory;
    for (const bool byStatus : {false, true}) {
        for (const bool swapped : {false, true}) {
            SCOPED_TRACE(std::string(byStatus ? "kept by status" : "under its lease") + (swapped ? ", swapped" : ""));
            TempDir dir;
            const std::string app = dir / "Sample.app", other = dir / "other";
            makeBundle(app);
            const std::string rel = "Contents/Resources/en.lproj/Localizable.strings", file = app + "/" + rel;
            {
                const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
                ASSERT_GE(fd, 0);
                const bool remembers = content_digest_memo::remembersOn(fd);
                ::close(fd);
                // GTEST_SKIP returns from the whole test, so the remaining combinations are
                // skipped as well.
                if (!remembers) GTEST_SKIP() << "nothing is remembered on this volume";
            }
            writeFile(other, "\"a\" = \"c\";\n");
            // Fills the memory with the original file's digest, so that the scan under the layer
            // can be answered without opening the file.
            scanBundle(app);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            struct stat st {};
            ASSERT_EQ(::lstat(file.c_str(), &st), 0);
            // Moves the file from the lease to the status case by dropping what is held for its
            // volume, so both ways of answering are tested.
            if (byStatus) content_digest_memo::forgetFileSystem(st.st_dev);

            LookThenSwap layer;
            // rename replaces the name in one step, so there is no moment without a file: the
            // second look finds another inode, not a missing one.
            if (swapped) layer.swap = [&] { ASSERT_EQ(::rename(other.c_str(), file.c_str()), 0); };
            std::optional<BundleContents> contents;
            std::optional<Error> refused;
            {
                // The layer is installed only for this scan. It is declared outside the block so
                // that it outlives the installation, and the outcome is stored so that it can be
                // judged once the usual file system is back.
                files::ScopedFileSystem installed(layer);
                try {
                    contents = scanBundle(app);
                } catch (const Error& e) {
                    refused = e;
                }
            }
            if (layer.looks.load() == 0) GTEST_SKIP() << "this kernel reads no attributes by name in a folder";
            // A file found swapped for another once listed is refused, as
            // when the open finds it so, never read in its place.
            if (swapped) {
                ASSERT_TRUE(refused);
                EXPECT_TRUE(refused->isPosix(EAGAIN));
            } else {
                ASSERT_TRUE(contents);
                // The file was not read this time, yet the digest must be that of its content,
                // which shows that the remembered value belongs to this file.
                EXPECT_EQ(contents->files.at(rel).sha256, Sha256::toHex(Sha256::digest("\"a\" = \"b\";\n")));
            }
        }
    }
}

// A check of a seal reads of a file the memory answers only its one look by
// name, held to the listed inode and the memory's status to the nanosecond:
// another file put in its place after the listing (one whose digest the
// memory knows too) is refused, and a mode changed is the mode checked.
TEST(CodeSignature, ACheckHoldsAFileTheMemoryAnswersToItsOneLook) {
    // Makes the change before forwarding, the reverse of the layer in the previous test: here
    // there is only one look, so that look itself must already see the new state.
    struct ChangeAtLook : moorwick::test::ForwardingFileSystem {
        std::function<void()> change;
        std::atomic<int> looks{0};
        int fstatat(int d, const char* n, struct stat* st, int flags) override {
            // Only the first look at this name triggers the change; later ones are counted and
            // forwarded.
            if (std::string_view(n) == "Localizable.strings" && looks.fetch_add(1) == 0 && change) change();
            return s.fstatat(d, n, st, flags);
        }
    };
    enum class Change { none, swapped, modeChanged };
    content_digest_memo::Scope memory;
    for (const bool byStatus : {false, true}) {
        for (const Change change : {Change::none, Change::swapped, Change::modeChanged}) {
            SCOPED_TRACE(std::string(byStatus ? "kept by status" : "under its lease") + ", change " +
                         std::to_string(static_cast<int>(change)));
            TempDir dir;
            // Both bundles lie in one temporary folder, so the rename from one to the other stays
            // on one volume, as rename requires.
            const std::string app = dir / "Sample.app", other = dir / "Other.app";
            const std::string rel = "Contents/Resources/en.lproj/Localizable.strings", file = app + "/" + rel;
            makeBundle(app);
            makeBundle(other);
            // Same length as the original text, so the swapped file differs by inode and digest
            // but not by size.
            writeFile(other + "/" + rel, "\"a\" = \"c\";\n");
            signCode(app, {});
            {
                const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
                ASSERT_GE(fd, 0);
                const bool remembers = content_digest_memo::remembersOn(fd);
                ::close(fd);
                if (!remembers) GTEST_SKIP() << "nothing is remembered on this volume";
            }
            // Both files read, so that the memory answers for either.
            ASSERT_EQ(check(app).status, status::ok);
            scanBundle(other, false);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            struct stat st {};
            ASSERT_EQ(::lstat(file.c_str(), &st), 0);
            if (byStatus) content_digest_memo::forgetFileSystem(st.st_dev);

            ChangeAtLook layer;
            if (change == Change::swapped)
                layer.change = [&] { ASSERT_EQ(::rename((other + "/" + rel).c_str(), file.c_str()), 0); };
            // The inode stays the same, so the file still passes as the one listed, and the mode
            // must be compared with the seal.
            if (change == Change::modeChanged) layer.change = [&] { ASSERT_EQ(::chmod(file.c_str(), 0600), 0); };
            StaticCode::Validity validity;
            {
                files::ScopedFileSystem installed(layer);
                validity = check(app);
            }
            // Without a look by name the change was never made, so the statuses expected below
            // would mean nothing.
            if (layer.looks.load() == 0) GTEST_SKIP() << "the memory answered for no file of this check";
            switch (change) {
                case Change::none: EXPECT_EQ(validity.status, status::ok); break;
                // A swap during the check is reported as EAGAIN, not as a broken seal: the listed
                // file is no longer the one found.
                case Change::swapped: EXPECT_EQ(validity.status, static_cast<Status>(EAGAIN)); break;
                case Change::modeChanged:
                    EXPECT_EQ(validity.status, status::badResource);
                    ASSERT_EQ(validity.details.size(), 1u);
                    // A change of mode alone is also reported as "file modified", though the
                    // content is as sealed.
                    EXPECT_EQ(validity.details[0], "file modified: " + file);
                    break;
            }
        }
    }
}

// Each kind of object that does not validate gets its own status, so a caller can tell an unsigned
// bundle from a missing path or an object that cannot be code.
TEST(CodeSignature, CreationSeparatesMissingUnsignedAndUnsupportedObjects) {
    TempDir dir;
    makeBundle(dir / "Plain.app");
    EXPECT_EQ(check(dir / "Plain.app").status, status::unsignedCode) << "an unsigned bundle is not unreadable";
    EXPECT_EQ(check(dir / "Missing.app").status, status::staticCodeNotFound);
    // Opening a FIFO for reading normally blocks until a writer comes, so the check has to refuse
    // it by its type or this test would hang.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    EXPECT_EQ(check(dir / "fifo").status, status::badObjectFormat);

    std::optional<StaticCode> code;
    // Creation succeeds for an unsigned bundle; being unsigned shows only in checkValidity and in
    // isSigned.
    ASSERT_EQ(StaticCode::create(dir / "Plain.app", code), status::ok);
    StaticCode::SigningInformation info;
    EXPECT_EQ(code->signingInformation(info), status::ok);
    EXPECT_FALSE(info.isSigned);

    // The main executable stands for its bundle; a link to the bundle is followed.
    signCode(dir / "Plain.app", {});
    ASSERT_EQ(StaticCode::create(dir / "Plain.app/Contents/MacOS/Sample", code), status::ok);
    // Given the path of the executable inside, the object moves up to the bundle, so both paths
    // are checked against the same seal.
    EXPECT_EQ(code->path(), dir / "Plain.app");
    ASSERT_EQ(::symlink((dir / "Plain.app").c_str(), (dir / "Link.app").c_str()), 0);
    EXPECT_EQ(check(dir / "Link.app").status, status::ok);
}

// Signs with a full chain and reads it back, tries requirements that hold and that fail, then
// covers two limits: an untrusted chain still gives a valid seal, and a signature by a key other
// than the chain's does not.
TEST(CodeSignature, AuthoritySignatureCarriesChainAndMeetsRequirements) {
    TempDir dir;
    std::string app = dir / "Signed.app";
    makeBundle(app, "com.example.Signed");
    auto developer = identity("MWTEST0001");
    SigningRequest request;
    // The request keeps a pointer to the identity, so the identity must live as long as the
    // request is used.
    request.identity = &developer;
    request.entitlements = plist::Value(plist::Dictionary{{"com.apple.security.app-sandbox", true}});
    signCode(app, request);

    std::optional<StaticCode> code;
    ASSERT_EQ(StaticCode::create(app, code), status::ok);
    StaticCode::SigningInformation info;
    ASSERT_EQ(code->signingInformation(info), status::ok);
    EXPECT_FALSE(info.adhoc);
    EXPECT_EQ(info.identifier, "com.example.Signed");
    EXPECT_EQ(info.teamIdentifier, "MWTEST0001");
    // The chain is listed leaf first, so index 0 is the developer's own certificate.
    ASSERT_EQ(info.authorities.size(), 3u);
    EXPECT_EQ(info.authorities[0], "Developer ID Application: Moorwick Test Developer (MWTEST0001)");
    ASSERT_TRUE(info.entitlements);
    EXPECT_EQ(info.entitlements->boolean("com.apple.security.app-sandbox"), true);

    struct Req {
        std::string text;
        Status expected;
    };
    // An intact signature with an unmet requirement gives requirementFailed, not signatureFailed.
    // In the last row both sides are false: the anchor does hold, so its negation fails, and the
    // identifier is not x. The cdhash row is built from the code's own hash, so it must match.
    const Req requirements[] = {
        {info.designatedRequirement, status::ok},
        {"anchor apple generic and certificate leaf[field.1.2.840.113635.100.6.1.13] exists and identifier "
         "\"com.example.Signed\"", status::ok},
        {"identifier \"com.example.Other\"", status::requirementFailed},
        {"certificate leaf[subject.OU] = \"MWTEST0002\"", status::requirementFailed},
        {"cdhash H\"" + info.cdhash + "\"", status::ok},
        {"!(anchor apple generic) or identifier x", status::requirementFailed},
    };
    for (const auto& r : requirements) {
        auto parsed = CodeRequirement::parse(r.text);
        ASSERT_TRUE(parsed) << r.text;
        EXPECT_EQ(check(app, kStrict, &*parsed).status, r.expected) << r.text;
    }
    // Malformed text gives an empty result and does not throw, whether a string is not closed or
    // the anchor is unknown.
    EXPECT_FALSE(CodeRequirement::parse("identifier \"unterminated"));
    EXPECT_FALSE(CodeRequirement::parse("anchor banana"));

    // A valid signature from an authority nobody trusts is intact but anchors nothing.
    std::string other = dir / "Untrusted.app";
    makeBundle(other, "com.example.Signed");
    auto untrusted = identity("MWUNTRUST1");
    // Only the signer changes; the identifier and entitlements stay as in the first bundle, so the
    // failed requirement below comes from the anchor alone.
    request.identity = &untrusted;
    signCode(other, request);
    auto anchor = CodeRequirement::parse("anchor apple generic");
    EXPECT_EQ(check(other).status, status::ok);
    EXPECT_EQ(check(other, kStrict, &*anchor).status, status::requirementFailed);

    // Re-signing the directory with another key while keeping the trusted chain is caught.
    StoredSignature stored;
    ASSERT_EQ(readStoredSignature(app, stored), status::ok);
    // The signature is sound for these bytes, but under a key that the stored chain's leaf does
    // not hold. The check below passes no requirement, so it fails on the mismatch and not on
    // trust.
    stored.file.signature = untrusted.sign(stored.file.directoryBytes);
    writeFile(signatureFilePath(app), stored.file.encode());
    EXPECT_EQ(check(app).status, status::signatureFailed);
}

TEST(CodeSignature, NestedCodeIsSealedByItsOwnSignature) {
    TempDir dir;
    std::string app = dir / "Outer.app";
    makeBundle(app, "com.example.Outer");
    std::string framework = app + "/Contents/Frameworks/Helper.framework";
    ASSERT_EQ(shell("mkdir -p '" + framework + "/Resources'"), 0);
    writeFile(framework + "/Helper", "helper code", 0755);

    // A shallow signing does not sign the framework on the caller's behalf; it throws, and the
    // error names the nested bundle by its full path.
    try {
        signCode(app, {});
        ADD_FAILURE() << "unsigned nested code must stop a shallow signing";
    } catch (const SigningFailure& e) {
        EXPECT_EQ(e.subcomponent, framework);
    }
    SigningRequest deep;
    // With deep set, the unsigned framework is signed along with the app, which the refused
    // request above would not do.
    deep.deep = true;
    signCode(app, deep);
    EXPECT_EQ(check(app).status, status::ok);

    // Changes the framework's code but not its seal file. The outer seal still matches, so only a
    // check that goes into the framework can notice.
    writeFile(framework + "/Helper", "changed helper", 0755);
    EXPECT_EQ(check(app, StaticCode::checkAllArchitectures).status, status::ok)
        << "without the nested check only the nested seal is compared";
    auto strict = check(app);
    EXPECT_EQ(strict.status, status::badNestedCode);
    ASSERT_FALSE(strict.details.empty());
    // The first detail names the nested bundle that failed; further lines may follow, so only the
    // front one is compared.
    EXPECT_EQ(strict.details.front(), "In subcomponent: " + framework);
}

TEST(CodeSignature, SigningRefusesDetritusAndStrictRefusesLinksLeavingTheBundle) {
    TempDir dir;
    std::string app = dir / "Sample.app";
    makeBundle(app);
    // The attribute's presence is enough to refuse signing, even with 32 zero bytes as its value.
    ASSERT_EQ(xattr::set(app + "/Contents/Resources/en.lproj/Localizable.strings", "com.apple.FinderInfo",
                         std::string(32, '\0').data(), 32), 0);
    EXPECT_THROW(signCode(app, {}), SigningFailure);
    // The same bundle is signed below, so the attribute has to go first.
    ASSERT_EQ(xattr::remove(app + "/Contents/Resources/en.lproj/Localizable.strings", "com.apple.FinderInfo"), 0);

    // From Contents/Resources, three steps up reach the folder that holds the bundle, so the link
    // points beside Sample.app. Its target does not exist and need not.
    ASSERT_EQ(::symlink("../../../outside", (app + "/Contents/Resources/escape").c_str()), 0);
    signCode(app, {});
    // Signing accepts the link and seals it as it is; only the strict check turns it down.
    EXPECT_EQ(check(app, StaticCode::checkAllArchitectures).status, status::ok);
    EXPECT_EQ(check(app).status, status::invalidSymlink);
}

// Runs the tool step by step on one bundle: unsigned, ad-hoc, signed with an identity, then
// tampered with. Each step relies on the state the one before left, so the order matters.
TEST(CodesignTool, CommandLinesPrintWhatCallersParse) {
    if (!haveTool()) GTEST_SKIP() << "the signing tool stand-in runs inside a sandbox world";
    TempDir dir;
    std::string app = dir / "Tool.app";
    makeBundle(app, "com.example.Tool");
    std::string q = "'" + app + "'";

    // The display goes to standard error, so err is searched and not out.
    ToolRun unsigned_ = codesign(dir, "-dvv " + q);
    EXPECT_EQ(unsigned_.status, 1);
    EXPECT_NE(unsigned_.err.find("code object is not signed at all"), std::string::npos);

    EXPECT_EQ(codesign(dir, "--force --sign - " + q).status, 0);
    ToolRun adhoc = codesign(dir, "-dvv " + q);
    EXPECT_EQ(adhoc.status, 0);
    EXPECT_NE(adhoc.err.find("Signature=adhoc\n"), std::string::npos) << adhoc.err;
    EXPECT_NE(adhoc.err.find("Identifier=com.example.Tool\n"), std::string::npos) << adhoc.err;
    EXPECT_NE(adhoc.err.find("TeamIdentifier=not set\n"), std::string::npos) << adhoc.err;
    EXPECT_EQ(codesign(dir, "--verify --strict " + q).status, 0);

    // The name is given without the team suffix, yet selects the identity whose full name ends in
    // (MWTEST0001), as the display below shows.
    ToolRun signed_ = codesign(dir, "--force --sign 'Developer ID Application: Moorwick Test Developer' " + q);
    EXPECT_EQ(signed_.status, 0);
    EXPECT_NE(signed_.err.find("replacing existing signature"), std::string::npos);
    ToolRun shown = codesign(dir, "-dvv " + q);
    EXPECT_EQ(shown.err.find("Signature=adhoc"), std::string::npos);
    // The newlines at both ends make this match one whole line, not a part of a longer one.
    EXPECT_NE(shown.err.find("\nAuthority=Developer ID Application: Moorwick Test Developer (MWTEST0001)\n"),
              std::string::npos) << shown.err;
    EXPECT_NE(shown.err.find("\nAuthority=Moorwick Test Root CA\n"), std::string::npos);
    EXPECT_NE(shown.err.find("TeamIdentifier=MWTEST0001\n"), std::string::npos);
    EXPECT_EQ(codesign(dir, "-v --deep --strict -R='anchor apple generic and identifier \"com.example.Tool\"' " + q).status, 0);
    // An unmet requirement exits with 3, set apart from 1 for a bad or missing signature and 2 for
    // a command line not understood.
    EXPECT_EQ(codesign(dir, "-v -R='identifier \"com.example.Else\"' " + q).status, 3);
    EXPECT_EQ(codesign(dir, "--sign - " + q).status, 1) << "no replacement without --force";

    // Comes after the checks that need an intact bundle, since from here on the seal no longer
    // matches.
    writeFile(app + "/Contents/Resources/en.lproj/Localizable.strings", "changed");
    ToolRun tampered = codesign(dir, "--verify --deep --strict " + q);
    EXPECT_EQ(tampered.status, 1);
    EXPECT_NE(tampered.err.find(app + ": a sealed resource is missing or invalid"), std::string::npos) << tampered.err;
    EXPECT_NE(tampered.err.find("file modified: " + app + "/Contents/Resources/en.lproj/Localizable.strings"),
              std::string::npos) << tampered.err;
    EXPECT_EQ(codesign(dir, "-dvv '" + dir / "Missing.app" + "'").status, 1);
    EXPECT_EQ(codesign(dir, "--bogus " + q).status, 2);
}
