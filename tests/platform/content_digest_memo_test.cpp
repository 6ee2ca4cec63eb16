// Digests remembered across readings of the same files: a signature check
// repeated over an unchanged bundle reads nothing again, and any change to a
// file, even one that keeps its size and modification time, is read again
// and caught.
#include "platform/codesigning/CodeDirectory.hpp"
#include "platform/codesigning/CodeSigning.hpp"
#include "platform/codesigning/StaticCode.hpp"
#include "platform/files/ContentDigestMemo.hpp"
#include "platform/files/FileSystemCalls.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/FileAge.hpp"
#include "tests/support/TempDir.hpp"
#include "platform/portable/UniqueFd.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <future>
#include <memory>
#include <utility>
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
// move back) keeps the digest for the file's new status at once, with no wait
// for that status to age; a change of the modification time or a writer that
// broke the lease keep nothing, and the file is read again.
TEST(ContentDigestMemo, ALeasedDigestIsRememberedAgainOnlyAcrossAChangeThatNeedsNoWriter) {
    enum class Change { mode, modificationTime, writerWaiting };
    const struct {
        Change change;
        const char* name;
        bool remembered;
    } cases[] = {
        {Change::mode, "a mode changed", true},
        {Change::modificationTime, "the modification time changed", false},
        {Change::writerWaiting, "a mode changed and a writer broke the lease", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        content_digest_memo::Scope scope;
        RememberedFile f;
        auto leased = content_digest_memo::LeasedDigest::take(f.fd);
        ASSERT_TRUE(leased);
        std::future<bool> wrote;
        switch (c.change) {
            case Change::mode: ASSERT_EQ(::fchmod(f.fd, 0600), 0); break;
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
        struct stat st {};
        ASSERT_EQ(::fstat(f.fd, &st), 0);
        const bool answered = std::move(*leased).keepRemembered(UniqueFd(std::exchange(f.fd, -1)));
        const auto known = content_digest_memo::recall(content_digest_memo::FileStamp::of(st));
        if (wrote.valid()) {
            ASSERT_TRUE(eventuallyReady(wrote));
            EXPECT_TRUE(wrote.get());
        }
        EXPECT_EQ(answered, c.remembered);
        ASSERT_EQ(known.has_value(), c.remembered) << "the new status recalls a digest";
        if (known) {
            EXPECT_EQ((*known)[0], 42);
        }
    }
}

namespace {

// Leases the remembered file, changes its mode (which moves its change time)
// and hands the lease to the memory to keep; `changed` is that change time.
void keepAfterModeChange(RememberedFile& f, int64_t& changed) {
    auto leased = content_digest_memo::LeasedDigest::take(f.fd);
    ASSERT_TRUE(leased);
    ASSERT_EQ(::fchmod(f.fd, 0600), 0);
    struct stat kept {};
    ASSERT_EQ(::fstat(f.fd, &kept), 0);
    ASSERT_TRUE(std::move(*leased).keepRemembered(UniqueFd(std::exchange(f.fd, -1))));
    changed = static_cast<int64_t>(kept.st_ctim.tv_sec) * 1'000'000'000 + kept.st_ctim.tv_nsec;
}

}  // namespace

// A digest remembered on a lease's word stays true after the lease is given
// back: the lease is kept until the file's change time has aged, so that a
// writer, who waits for it, writes with a change time of its own, and a
// rewrite that keeps the size and modification time is still not answered
// from memory. The end of the last scope gives every kept lease back.
TEST(ContentDigestMemo, ALeaseIsKeptUntilAWriteAfterItWouldMoveTheChangeTime) {
    {
        content_digest_memo::Scope scope;
        RememberedFile f;
        int64_t changed = 0;
        ASSERT_NO_FATAL_FAILURE(keepAfterModeChange(f, changed));

        // A writer right away waits for the lease, and its write is told apart.
        auto wrote = std::async(std::launch::async, [&] {
            rewriteKeepingSizeAndTime(f.path);
            return realtimeNanoseconds();
        });
        ASSERT_TRUE(eventuallyReady(wrote));
        EXPECT_GT(wrote.get(), changed + 100'000'000) << "the writer went ahead before the change time aged";
        struct stat now {};
        ASSERT_EQ(::stat(f.path.c_str(), &now), 0);
        EXPECT_FALSE(content_digest_memo::recall(content_digest_memo::FileStamp::of(now)))
            << "the rewritten file was answered from memory";
        ASSERT_TRUE(eventually([] { return content_digest_memo::keptLeases() == 0; }));
    }
    {
        auto scope = std::make_unique<content_digest_memo::Scope>();
        RememberedFile f;
        int64_t changed = 0;
        ASSERT_NO_FATAL_FAILURE(keepAfterModeChange(f, changed));
        // Only a machine stalled past the granularity may find it given back already.
        if (opensForWritingAtOnce(f.path)) {
            EXPECT_GT(realtimeNanoseconds(), changed + 100'000'000) << "the lease went before the change time aged";
        }
        scope.reset();
        EXPECT_EQ(content_digest_memo::keptLeases(), 0u);
        EXPECT_TRUE(opensForWritingAtOnce(f.path)) << "a lease outlived the memory";
    }
}

// A file read under a lease has its digest remembered at once, fresh as it
// is; one that somebody has open for writing gets no lease (and is left to
// the ordinary reading), and one whose lease a writer breaks during the
// reading keeps nothing.
TEST(ContentDigestMemo, AFileReadUnderALeaseIsRememberedAtOnceUnlessSomeoneCouldWrite) {
    enum class Writer { none, openBefore, opensDuring };
    for (Writer writer : {Writer::none, Writer::openBefore, Writer::opensDuring}) {
        SCOPED_TRACE(writer == Writer::none ? "no writer" : writer == Writer::openBefore ? "open before" : "opens during");
        content_digest_memo::Scope scope;
        TempDir dir;
        const std::string path = dir / "fresh.bin";
        writeFile(path, std::string(64 << 10, 'f'));
        UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_GE(file.fd, 0);
        UniqueFd openWriter;
        if (writer == Writer::openBefore) openWriter = UniqueFd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
        std::future<bool> wrote;
        content_digest_memo::Digest read{};
        read[0] = 7;
        bool granted = false;
        auto leased = content_digest_memo::LeasedDigest::read(
            file.fd,
            [&](const struct stat&) -> std::optional<content_digest_memo::Digest> {
                if (writer == Writer::opensDuring) {
                    wrote = std::async(std::launch::async, [&] {
                        UniqueFd w(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
                        return w.fd >= 0;
                    });
                    EXPECT_TRUE(eventually([&] { return ::fcntl(file.fd, F_GETLEASE) != F_RDLCK; }));
                }
                return read;
            },
            granted);
        EXPECT_EQ(granted, writer != Writer::openBefore);
        EXPECT_EQ(leased.has_value(), writer == Writer::none);
        struct stat st {};
        ASSERT_EQ(::fstat(file.fd, &st), 0);
        if (leased) EXPECT_TRUE(std::move(*leased).keepRemembered(std::move(file)));
        else file = UniqueFd();
        const auto known = content_digest_memo::recall(content_digest_memo::FileStamp::of(st));
        ASSERT_EQ(known.has_value(), writer == Writer::none);
        if (known) {
            EXPECT_EQ((*known)[0], 7);
        }
        if (wrote.valid()) {
            ASSERT_TRUE(eventuallyReady(wrote));
            EXPECT_TRUE(wrote.get());
        }
    }
}

// A file its writer hands over for reading is leased once the writer has
// closed its own descriptor, if what it hands over is a read-only reopening;
// a duplicate of the writer's descriptor keeps the file written.
TEST(ContentDigestMemo, AFileReopenedForReadingIsLeasedOnceItsWriterCloses) {
    for (bool reopened : {true, false}) {
        SCOPED_TRACE(reopened ? "reopened read-only" : "duplicated");
        content_digest_memo::Scope scope;
        TempDir dir;
        const std::string path = dir / "handed.bin";
        UniqueFd writer(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        ASSERT_GE(writer.fd, 0);
        ASSERT_EQ(::pwrite(writer.fd, "handed", 6, 0), 6);
        UniqueFd handed(reopened ? fs_calls::openForReading(writer.fd) : ::fcntl(writer.fd, F_DUPFD_CLOEXEC, 0));
        ASSERT_GE(handed.fd, 0);
        writer = UniqueFd();
        bool granted = false;
        auto leased = content_digest_memo::LeasedDigest::read(
            handed.fd, [](const struct stat&) { return std::optional<content_digest_memo::Digest>(content_digest_memo::Digest{}); },
            granted);
        EXPECT_EQ(granted, reopened);
        EXPECT_EQ(leased.has_value(), reopened);
        if (reopened) {
            EXPECT_EQ(::fcntl(handed.fd, F_GETFL) & O_ACCMODE, O_RDONLY);
        }
    }
}
