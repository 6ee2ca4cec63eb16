// Digests remembered across readings of the same files: a signature check
// repeated over an unchanged bundle reads nothing again, and any change to a
// file, even one that keeps its size and modification time, is read again
// and caught.
#include "platform/codesigning/CodeDirectory.hpp"
#include "platform/codesigning/CodeSigning.hpp"
#include "platform/codesigning/StaticCode.hpp"
#include "platform/files/ContentDigestMemo.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/FileAge.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <future>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;

namespace {

constexpr uint32_t kStrict = codesigning::StaticCode::checkAllArchitectures | codesigning::StaticCode::checkNestedCode |
                             codesigning::StaticCode::strictValidate;

codesigning::Status validity(const std::string& bundle) {
    std::optional<codesigning::StaticCode> code;
    EXPECT_EQ(codesigning::StaticCode::create(bundle, code), codesigning::status::ok);
    return code->checkValidity(kStrict).status;
}

// Rewrites a file with other bytes of the same length and puts its
// modification time back: only its status-change time tells.
void rewriteKeepingSizeAndTime(const std::string& path) {
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    std::string bytes = readFile(path);
    bytes[0] = static_cast<char>(bytes[0] ^ 1);
    writeFile(path, bytes, before.st_mode & 07777);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

struct SignedBundle {
    TempDir dir;
    std::string app = dir / "Memo.app";
    std::string resource = app + "/Contents/Resources/data.bin";

    SignedBundle() {
        shell("mkdir -p '" + app + "/Contents/MacOS' '" + app + "/Contents/Resources'");
        writeFile(app + "/Contents/Info.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                  "<key>CFBundleIdentifier</key><string>com.example.Memo</string>"
                  "<key>CFBundleExecutable</key><string>Memo</string></dict></plist>");
        writeFile(app + "/Contents/MacOS/Memo", "#!/bin/sh\nexit 0\n", 0755);
        writeFile(resource, std::string(1 << 20, 'r'));
        codesigning::signCode(app, {});
    }
};

// A file whose digest (a made-up one: 42 first) is remembered for its status
// now, open read-only as `fd`.
struct RememberedFile {
    TempDir dir;
    std::string path = dir / "large.bin";
    int fd = -1;

    RememberedFile() {
        writeFile(path, std::string(256 << 10, 'l'));
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) throw std::runtime_error("cannot open " + path);
        const auto stamp = content_digest_memo::FileStamp::of(st);
        content_digest_memo::Digest digest{};
        digest[0] = 42;
        const int64_t changed = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
        content_digest_memo::remember(fd, stamp, stamp, changed + 1'000'000'000, digest);
    }
    ~RememberedFile() {
        if (fd >= 0) ::close(fd);
    }
    void closeDescriptor() { ::close(std::exchange(fd, -1)); }
};

// Whether the file can be opened for writing right now without waiting.
bool opensForWritingAtOnce(const std::string& path) {
    int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (w < 0) return false;
    ::close(w);
    return true;
}

}  // namespace

TEST(ContentDigestMemo, AnUnchangedBundleIsNotReadAgainAndAnyRewriteIsCaught) {
    SignedBundle b;
    letFilesAge();
    content_digest_memo::Scope scope;
    ASSERT_EQ(validity(b.app), codesigning::status::ok);
    const int64_t recalled = content_digest_memo::recalledBytes();
    ASSERT_EQ(validity(b.app), codesigning::status::ok);
    EXPECT_GE(content_digest_memo::recalledBytes() - recalled, 1 << 20) << "the second check read the bundle again";

    rewriteKeepingSizeAndTime(b.resource);
    EXPECT_EQ(validity(b.app), codesigning::status::badResource)
        << "a file rewritten with its size and modification time kept passed on a remembered digest";
}

TEST(ContentDigestMemo, ACallersAnswerForTheFileSystemDecidesInsteadOfAskingTheDescriptor) {
    TempDir dir;
    content_digest_memo::Scope scope;
    struct Case {
        const char* name;
        std::optional<bool> answer;
    } cases[] = {{"asked of the descriptor", std::nullopt}, {"keeps change times", true}, {"keeps none", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / c.name;
        writeFile(path, c.name);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        struct stat st {};
        ASSERT_EQ(::fstat(fd, &st), 0);
        const auto stamp = content_digest_memo::FileStamp::of(st);
        const int64_t changed = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
        content_digest_memo::Digest digest{};
        digest[0] = 7;
        content_digest_memo::remember(fd, stamp, stamp, changed + 1'000'000'000, digest, c.answer);
        const bool expected = c.answer.value_or(content_digest_memo::remembersOn(fd));
        EXPECT_EQ(content_digest_memo::recall(stamp).has_value(), expected);
        ::close(fd);
    }
}

TEST(ContentDigestMemo, NothingIsRememberedOutsideAScopeOrForAFileChangedCloseToItsReading) {
    SignedBundle b;
    const std::string unread = b.dir / "unread.bin";
    writeFile(unread, "never hashed");
    letFilesAge();
    ASSERT_EQ(validity(b.app), codesigning::status::ok);  // no scope: nothing is kept
    content_digest_memo::Scope scope;
    const int64_t recalled = content_digest_memo::recalledBytes();
    ASSERT_EQ(validity(b.app), codesigning::status::ok);
    EXPECT_EQ(content_digest_memo::recalledBytes(), recalled) << "a digest was kept outside any scope";

    // A reading that began within the clock's granularity of the file's
    // last change could have missed a write stamped with the same time.
    struct stat st {};
    int fd = ::open(unread.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fstat(fd, &st), 0);
    const auto stamp = content_digest_memo::FileStamp::of(st);
    const int64_t changed = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    content_digest_memo::Digest digest{};
    digest[0] = 42;
    TempDir other;
    const std::string copy = other / "copy.bin";
    writeFile(copy, "x");
    struct stat copySt {};
    ASSERT_EQ(::stat(copy.c_str(), &copySt), 0);
    const auto copyStamp = content_digest_memo::FileStamp::of(copySt);
    int copyFd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(copyFd, 0);
    const int64_t copyChanged = static_cast<int64_t>(copySt.st_ctim.tv_sec) * 1'000'000'000 + copySt.st_ctim.tv_nsec;
    content_digest_memo::remember(copyFd, copyStamp, copyStamp, copyChanged + 5'000'000, digest);
    EXPECT_FALSE(content_digest_memo::recall(copyStamp)) << "remembered though changed 5 ms before its reading";

    // A status that moved during the reading is not remembered either.
    auto moved = stamp;
    moved.changeTime.tv_nsec = (moved.changeTime.tv_nsec + 1) % 1'000'000'000;
    content_digest_memo::remember(fd, stamp, moved, changed + 1'000'000'000, digest);
    EXPECT_FALSE(content_digest_memo::recall(stamp));
    content_digest_memo::remember(fd, stamp, stamp, changed + 1'000'000'000, digest);
    auto known = content_digest_memo::recall(stamp);
    ASSERT_TRUE(known);
    EXPECT_EQ((*known)[0], 42);
    auto grown = stamp;
    grown.size += 1;
    EXPECT_FALSE(content_digest_memo::recall(grown));
    ::close(fd);
    ::close(copyFd);
}

// The lease keeps a remembered digest across a rename and a change of mode
// (which the caller compares itself), and is broken by whatever could change
// the content: opening the file for writing or truncating it. The writer
// waits until the lease is given back, never writing under it.
TEST(ContentDigestMemo, ALeasedDigestHoldsAcrossARenameUntilSomeoneCouldWrite) {
    enum class Writer { opensForWriting, truncates };
    for (Writer writer : {Writer::opensForWriting, Writer::truncates}) {
        SCOPED_TRACE(writer == Writer::opensForWriting ? "open for writing" : "truncate");
        content_digest_memo::Scope scope;
        RememberedFile f;
        auto leased = content_digest_memo::LeasedDigest::take(f.fd);
        ASSERT_TRUE(leased) << "no lease on a remembered file nobody writes";
        EXPECT_EQ(leased->digest()[0], 42);
        const std::string renamed = f.dir / "renamed.bin";
        ASSERT_EQ(::rename(f.path.c_str(), renamed.c_str()), 0);
        ASSERT_EQ(::chmod(renamed.c_str(), 0600), 0);
        EXPECT_TRUE(leased->holds()) << "a rename or a mode change broke the lease";

        auto wrote = std::async(std::launch::async, [&] {
            if (writer == Writer::truncates) return ::truncate(renamed.c_str(), 1) == 0;
            int w = ::open(renamed.c_str(), O_WRONLY | O_CLOEXEC);
            if (w < 0) return false;
            const bool written = ::pwrite(w, "w", 1, 0) == 1;
            ::close(w);
            return written;
        });
        ASSERT_TRUE(eventually([&] { return !leased->holds(); })) << "the writer did not break the lease";
        EXPECT_EQ(wrote.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
            << "the writer went ahead under the lease";
        f.closeDescriptor();  // gives the lease back: the writer goes on
        ASSERT_TRUE(eventuallyReady(wrote));
        EXPECT_TRUE(wrote.get());
    }
}

TEST(ContentDigestMemo, NoLeaseWhileAWriterHasTheFileOpenOrMappedOrNoDigestIsRemembered) {
    content_digest_memo::Scope scope;
    RememberedFile f;
    {
        int w = ::open(f.path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(w, 0);
        EXPECT_FALSE(content_digest_memo::LeasedDigest::take(f.fd)) << "leased while open for writing";
        // A writable mapping writes on after its descriptor is closed.
        void* mapped = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, w, 0);
        ASSERT_NE(mapped, MAP_FAILED);
        ::close(w);
        EXPECT_FALSE(content_digest_memo::LeasedDigest::take(f.fd)) << "leased while mapped for writing";
        ::munmap(mapped, 4096);
    }
    EXPECT_TRUE(content_digest_memo::LeasedDigest::take(f.fd));
    ASSERT_EQ(::fcntl(f.fd, F_SETLEASE, F_UNLCK), 0);

    // Another status than the remembered one: nothing to carry, and no lease kept.
    writeFile(f.path, std::string(256 << 10, 'm'));
    EXPECT_FALSE(content_digest_memo::LeasedDigest::take(f.fd));
    EXPECT_TRUE(opensForWritingAtOnce(f.path)) << "a lease was kept without a digest";
}

// A holder that changes only what needs no writer (a mode here, an owner in a
// move back) keeps the digest for the file's new status, once that status is
// old enough; a change of the modification time, a writer that broke the
// lease, or asking too soon keep nothing, and the file is read again.
TEST(ContentDigestMemo, ALeasedDigestIsRememberedAgainOnlyAcrossAChangeThatNeedsNoWriter) {
    enum class Change { mode, modeAskedAtOnce, modificationTime, writerWaiting };
    const struct {
        Change change;
        const char* name;
        bool remembered;
    } cases[] = {
        {Change::mode, "a mode changed", true},
        {Change::modeAskedAtOnce, "asked within the clock's granularity", false},
        {Change::modificationTime, "the modification time changed", false},
        {Change::writerWaiting, "a mode changed and a writer broke the lease", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        content_digest_memo::Scope scope;
        RememberedFile f;
        auto leased = content_digest_memo::LeasedDigest::take(f.fd);
        ASSERT_TRUE(leased);
        const int64_t changedAt = realtimeNanoseconds();
        std::future<bool> wrote;
        switch (c.change) {
            case Change::mode:
            case Change::modeAskedAtOnce: ASSERT_EQ(::fchmod(f.fd, 0600), 0); break;
            case Change::modificationTime: {
                const timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
                ASSERT_EQ(::futimens(f.fd, times), 0);
                break;
            }
            case Change::writerWaiting:
                ASSERT_EQ(::fchmod(f.fd, 0600), 0);
                wrote = std::async(std::launch::async, [&] {
                    int w = ::open(f.path.c_str(), O_WRONLY | O_CLOEXEC);
                    if (w < 0) return false;
                    ::close(w);
                    return true;
                });
                ASSERT_TRUE(eventually([&] { return !leased->holds(); }));
                break;
        }
        if (c.change != Change::modeAskedAtOnce) letFilesAge();
        const bool answered = leased->rememberForStatusNow();
        const int64_t askedAt = realtimeNanoseconds();
        struct stat st {};
        ASSERT_EQ(::fstat(f.fd, &st), 0);
        const auto known = content_digest_memo::recall(content_digest_memo::FileStamp::of(st));
        f.closeDescriptor();
        if (wrote.valid()) {
            ASSERT_TRUE(eventuallyReady(wrote));
            EXPECT_TRUE(wrote.get());
        }
        // A machine that stalled past the granularity between the change
        // and the question may rightly remember: nothing to tell then.
        if (c.change == Change::modeAskedAtOnce && askedAt - changedAt > 100'000'000) continue;
        EXPECT_EQ(answered, c.remembered);
        ASSERT_EQ(known.has_value(), c.remembered) << "the new status recalls a digest";
        if (known) EXPECT_EQ((*known)[0], 42);
    }
}
