// Digests remembered across readings of the same files: a signature check
// repeated over an unchanged bundle reads nothing again, and any change to a
// file, even one that keeps its size and both times (a store through a
// shared writable mapping), is read again and caught.
#include "platform/codesigning/CodeDirectory.hpp"
#include "platform/codesigning/CodeSigning.hpp"
#include "platform/codesigning/StaticCode.hpp"
#include "platform/files/ContentDigestMemo.hpp"
#include "platform/files/FileSystemCalls.hpp"
#include "platform/metadata/Timestamps.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/FileAge.hpp"
#include "tests/support/TempDir.hpp"
#include "platform/portable/UniqueFd.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <future>
#include <memory>
#include <utility>
#include <sys/mman.h>
#include <sys/resource.h>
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

// The digest (a made-up one) of the file open read-only as `fd`, remembered
// for its status now as a reading under a lease would remember it; whether it was.
bool rememberMadeUp(int fd, uint8_t first, std::optional<bool> fileSystemRemembered = std::nullopt) {
    auto reading = content_digest_memo::Reading::begin(fd, fileSystemRemembered);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    const auto stamp = content_digest_memo::FileStamp::of(st);
    content_digest_memo::Digest digest{};
    digest[0] = first;
    content_digest_memo::remember(std::move(reading), stamp, stamp, digest);
    return content_digest_memo::recall(stamp).has_value();
}

// A file whose digest (a made-up one: 42 first) is remembered for its status
// now, open read-only as `fd`.
struct RememberedFile {
    TempDir dir;
    std::string path = dir / "large.bin";
    int fd = -1;

    RememberedFile() {
        writeFile(path, std::string(256 << 10, 'l'));
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || !rememberMadeUp(fd, 42)) throw std::runtime_error("cannot remember " + path);
    }
    ~RememberedFile() {
        if (fd >= 0) ::close(fd);
    }
    void closeDescriptor() { ::close(std::exchange(fd, -1)); }
    content_digest_memo::FileStamp stampNow() const {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot read " + path);
        return content_digest_memo::FileStamp::of(st);
    }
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
        UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_GE(file.fd, 0);
        const bool expected = c.answer.value_or(content_digest_memo::remembersOn(file.fd));
        EXPECT_EQ(rememberMadeUp(file.fd, 7, c.answer), expected);
    }
}

// A file just written is remembered at once, its lease being the proof; no
// digest is kept outside a scope, for a status that moved during its reading,
// or for a reading that got no lease.
TEST(ContentDigestMemo, NothingIsRememberedOutsideAScopeOrWithoutALeaseHeldAcrossTheReading) {
    SignedBundle b;
    ASSERT_EQ(validity(b.app), codesigning::status::ok);  // no scope: nothing is kept
    content_digest_memo::Scope scope;
    const int64_t recalled = content_digest_memo::recalledBytes();
    ASSERT_EQ(validity(b.app), codesigning::status::ok);
    EXPECT_EQ(content_digest_memo::recalledBytes(), recalled) << "a digest was kept outside any scope";
    ASSERT_EQ(validity(b.app), codesigning::status::ok);
    EXPECT_GE(content_digest_memo::recalledBytes() - recalled, 1 << 20)
        << "a bundle signed just now was read again though nobody wrote since";

    const std::string fresh = b.dir / "fresh.bin";
    writeFile(fresh, "written just now");
    UniqueFd file(::open(fresh.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(file.fd, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(file.fd, &st), 0);
    const auto stamp = content_digest_memo::FileStamp::of(st);
    content_digest_memo::Digest digest{};
    digest[0] = 42;

    // A status that moved during the reading.
    auto moved = stamp;
    moved.changeTime.tv_nsec = (moved.changeTime.tv_nsec + 1) % 1'000'000'000;
    content_digest_memo::remember(content_digest_memo::Reading::begin(file.fd), stamp, moved, digest);
    EXPECT_FALSE(content_digest_memo::recall(stamp));
    // A reading begun without a lease.
    content_digest_memo::remember(content_digest_memo::Reading(), stamp, stamp, digest);
    EXPECT_FALSE(content_digest_memo::recall(stamp)) << "remembered on no lease";

    content_digest_memo::remember(content_digest_memo::Reading::begin(file.fd), stamp, stamp, digest);
    auto known = content_digest_memo::recall(stamp);
    ASSERT_TRUE(known) << "a file read under a lease was not remembered";
    EXPECT_EQ((*known)[0], 42);
    auto grown = stamp;
    grown.size += 1;
    EXPECT_FALSE(content_digest_memo::recall(grown));
}

// The case no time can tell: a store through a shared writable mapping into
// a page already written moves neither time. While the mapping exists no
// lease is granted, so nothing read then is remembered, and after the writer
// has unmapped the file is still read again.
TEST(ContentDigestMemo, AFileMappedForWritingIsNeverRememberedEvenOnceItsWriterUnmaps) {
    content_digest_memo::Scope scope;
    TempDir dir;
    const std::string path = dir / "mapped.bin";
    writeFile(path, std::string(8192, 'a'));
    int w = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(w, 0);
    auto* mapped = static_cast<char*>(::mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, w, 0));
    ASSERT_NE(mapped, MAP_FAILED);
    ::close(w);
    mapped[0] = 'b';  // the page is dirty from here on

    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(file.fd, 0);
    struct stat read {};
    ASSERT_EQ(::fstat(file.fd, &read), 0);
    auto reading = content_digest_memo::Reading::begin(file.fd);
    EXPECT_FALSE(reading.leased()) << "leased while mapped for writing";
    content_digest_memo::Digest digest{};
    digest[0] = 1;
    content_digest_memo::remember(std::move(reading), content_digest_memo::FileStamp::of(read),
                                  content_digest_memo::FileStamp::of(read), digest);

    mapped[1] = 'c';
    ASSERT_EQ(::munmap(mapped, 8192), 0);
    struct stat now {};
    ASSERT_EQ(::stat(path.c_str(), &now), 0);
    ASSERT_TRUE(timestamps::sameTime(now.st_mtim, read.st_mtim) && timestamps::sameTime(now.st_ctim, read.st_ctim))
        << "the second store moved a time: the change would have shown anyway";
    EXPECT_FALSE(content_digest_memo::recall(content_digest_memo::FileStamp::of(now)))
        << "the digest read while the file was mapped for writing was answered after the store";
    EXPECT_FALSE(content_digest_memo::LeasedDigest::take(file.fd)) << "leased on a digest nobody proved";
}

// The lease keeps a remembered digest across a rename and a change of mode
// (which the caller compares itself), and is broken by whatever could change
// the content: opening the file for writing or truncating it. The writer
// waits while the holder's lease lasts, never writing under it; the memory's
// own lease it never waits for, and the digest is forgotten.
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
        leased.reset();  // gives the lease back: the writer goes on
        ASSERT_EQ(wrote.wait_for(std::chrono::seconds(20)), std::future_status::ready)
            << "the writer waited for the memory's lease";
        EXPECT_TRUE(wrote.get());
        EXPECT_EQ(content_digest_memo::keptLeases(), 0u) << "the broken lease's digest is still kept";
    }
}

// Any writer breaks the memory's lease: the digest is forgotten at once, and
// the writer is let go without waiting for the system's break time. Once the
// writer is done, nothing is answered and no lease can be carried.
TEST(ContentDigestMemo, AWriterIsLetGoAtOnceAndTheDigestForgotten) {
    enum class Writer { opensForWriting, mapsForWriting, truncates };
    const struct {
        Writer writer;
        const char* name;
    } cases[] = {{Writer::opensForWriting, "opened for writing"},
                 {Writer::mapsForWriting, "mapped for writing"},
                 {Writer::truncates, "truncated to its size"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        content_digest_memo::Scope scope;
        RememberedFile f;
        const auto stamp = f.stampNow();
        ASSERT_TRUE(content_digest_memo::recall(stamp));
        auto wrote = std::async(std::launch::async, [&] {
            if (c.writer == Writer::truncates) return ::truncate(f.path.c_str(), 256 << 10) == 0;
            int w = ::open(f.path.c_str(), O_RDWR | O_CLOEXEC);
            if (w < 0) return false;
            bool done = true;
            if (c.writer == Writer::mapsForWriting) {
                void* mapped = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, w, 0);
                done = mapped != MAP_FAILED;
                if (done) ::munmap(mapped, 4096);
            }
            ::close(w);
            return done;
        });
        ASSERT_EQ(wrote.wait_for(std::chrono::seconds(20)), std::future_status::ready)
            << "the writer waited for the memory's lease";
        EXPECT_TRUE(wrote.get());
        EXPECT_FALSE(content_digest_memo::recall(stamp)) << "answered after a writer had the file";
        EXPECT_FALSE(content_digest_memo::recall(f.stampNow())) << "answered after a writer had the file";
        EXPECT_FALSE(content_digest_memo::LeasedDigest::take(f.fd));
        EXPECT_EQ(content_digest_memo::keptLeases(), 0u);
    }
}

TEST(ContentDigestMemo, NoLeaseWhileAWriterHasTheFileOpenOrMapped) {
    content_digest_memo::Scope scope;
    TempDir dir;
    const std::string path = dir / "written.bin";
    writeFile(path, std::string(256 << 10, 'w'));
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(file.fd, 0);
    {
        int w = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(w, 0);
        EXPECT_FALSE(content_digest_memo::Reading::begin(file.fd).leased()) << "leased while open for writing";
        // A writable mapping writes on after its descriptor is closed.
        void* mapped = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, w, 0);
        ASSERT_NE(mapped, MAP_FAILED);
        ::close(w);
        EXPECT_FALSE(content_digest_memo::Reading::begin(file.fd).leased()) << "leased while mapped for writing";
        ::munmap(mapped, 4096);
    }
    {
        auto reading = content_digest_memo::Reading::begin(file.fd);
        EXPECT_TRUE(reading.leased());
    }
    EXPECT_TRUE(opensForWritingAtOnce(path)) << "a reading's lease outlived it";
    ASSERT_TRUE(rememberMadeUp(file.fd, 42));

    // Another status than the remembered one: nothing to carry, and no lease kept.
    {
        auto leased = content_digest_memo::LeasedDigest::take(file.fd);
        ASSERT_TRUE(leased);
    }
    ASSERT_EQ(::fchmod(file.fd, 0600), 0);
    EXPECT_FALSE(content_digest_memo::LeasedDigest::take(file.fd));
}

// A holder that changes only what needs no writer (a mode here, an owner in a
// move back) keeps the digest for the file's new status at once; a change of
// the modification time or a writer that broke the lease keep nothing, and
// the file is read again.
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
        const bool answered = std::move(*leased).keepRemembered();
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

// The end of the last scope forgets every digest and gives every lease back;
// an inner scope ending changes nothing.
TEST(ContentDigestMemo, EveryLeaseIsGivenBackWhenTheLastScopeEnds) {
    auto outer = std::make_unique<content_digest_memo::Scope>();
    std::optional<RememberedFile> f;
    {
        content_digest_memo::Scope inner;
        f.emplace();
    }
    const auto stamp = f->stampNow();
    EXPECT_TRUE(content_digest_memo::recall(stamp)) << "an inner scope's end forgot the digest";
    EXPECT_FALSE(opensForWritingAtOnce(f->path)) << "the memory keeps no lease for its digest";
    outer.reset();
    EXPECT_EQ(content_digest_memo::keptLeases(), 0u);
    EXPECT_TRUE(opensForWritingAtOnce(f->path)) << "a lease outlived the memory";
    content_digest_memo::Scope again;
    EXPECT_FALSE(content_digest_memo::recall(stamp)) << "a digest outlived the memory";
}

namespace {

// The open-file limit lowered to at most 256 for one test, so that the
// memory's room (an eighth of it) fills with a few dozen files; put back after.
class LoweredOpenFileLimit {
public:
    LoweredOpenFileLimit() {
        if (::getrlimit(RLIMIT_NOFILE, &original_) != 0) return;
        struct rlimit lowered = original_;
        lowered.rlim_cur = std::min<rlim_t>(original_.rlim_cur, 256);
        if (::setrlimit(RLIMIT_NOFILE, &lowered) == 0) limit_ = lowered.rlim_cur;
    }
    ~LoweredOpenFileLimit() {
        if (limit_) ::setrlimit(RLIMIT_NOFILE, &original_);
    }
    LoweredOpenFileLimit(const LoweredOpenFileLimit&) = delete;
    LoweredOpenFileLimit& operator=(const LoweredOpenFileLimit&) = delete;
    bool applied() const { return limit_ != 0; }
    rlim_t limit() const { return limit_; }

private:
    struct rlimit original_ {};
    rlim_t limit_ = 0;
};

}  // namespace

// Past the most it keeps (an eighth of what the process may open), the memory
// keeps the larger files' digests: a larger file takes the smallest one's
// place, a file no larger than any is simply read again.
TEST(ContentDigestMemo, PastTheMostItKeepsALargerFileTakesTheSmallestOnesPlace) {
    LoweredOpenFileLimit lowered;
    ASSERT_TRUE(lowered.applied());
    const size_t most = content_digest_memo::mostKeptLeases();
    ASSERT_EQ(most, lowered.limit() / 8);

    content_digest_memo::Scope scope;
    TempDir dir;
    const auto rememberedAt = [&](const std::string& name, const std::string& content) {
        writeFile(dir / name, content);
        UniqueFd file(::open((dir / name).c_str(), O_RDONLY | O_CLOEXEC));
        return file.fd >= 0 && rememberMadeUp(file.fd, 1);
    };
    const auto recalledAt = [&](const std::string& name) {
        struct stat st {};
        return ::stat((dir / name).c_str(), &st) == 0 &&
               content_digest_memo::recall(content_digest_memo::FileStamp::of(st)).has_value();
    };
    for (size_t i = 0; i < most; ++i) ASSERT_TRUE(rememberedAt("small-" + std::to_string(i), "s")) << "file " << i;
    EXPECT_FALSE(rememberedAt("another-small", "s")) << "a file no larger than any kept one displaced one";
    EXPECT_TRUE(rememberedAt("large", std::string(4096, 'l'))) << "a larger file found no room";
    size_t answered = 0;
    for (size_t i = 0; i < most; ++i) answered += recalledAt("small-" + std::to_string(i));
    EXPECT_EQ(answered, most - 1) << "not exactly one small file gave way";
    EXPECT_TRUE(recalledAt("large"));
}

// The bound on the leases is read as the outermost scope opens. A limit
// lowered while it lives leaves the process no room but what the kept
// leases hold: every descriptor it opens then is still granted, a lease
// given back for each one refused.
TEST(ContentDigestMemo, ALimitLoweredWhileAScopeLivesStillGrantsEveryDescriptor) {
    LoweredOpenFileLimit lowered;
    ASSERT_TRUE(lowered.applied());
    content_digest_memo::Scope scope;
    const size_t most = content_digest_memo::mostKeptLeases();
    TempDir dir;
    for (size_t i = 0; i < most; ++i) {
        writeFile(dir / ("kept-" + std::to_string(i)), "k");
        UniqueFd file(::open((dir / ("kept-" + std::to_string(i))).c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(file.fd >= 0 && rememberMadeUp(file.fd, 1)) << "file " << i;
    }
    ASSERT_EQ(content_digest_memo::keptLeases(), most);

    rlim_t open = 0;
    for (int fd = 0; fd < static_cast<int>(lowered.limit()); ++fd) open += ::fcntl(fd, F_GETFD) >= 0 ? 1 : 0;
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    struct rlimit tight = before;
    tight.rlim_cur = open;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    struct PutBack {
        struct rlimit limit;
        ~PutBack() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } putBack{before};

    writeFile(dir / "needed", "n");
    std::vector<UniqueFd> needed;
    for (int i = 0; i < 8; ++i) {
        const std::string path = dir / "needed";
        needed.emplace_back(fs_calls::withDescriptorRoom([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
        ASSERT_GE(needed.back().fd, 0) << "descriptor " << i << " refused, errno " << errno;
    }
    EXPECT_LT(content_digest_memo::keptLeases(), most) << "no lease was given back";
}

// A file read under a lease has its digest remembered at once; one that
// somebody has open for writing gets no lease, and one whose lease a writer
// breaks during the reading keeps nothing, the writer going ahead without
// waiting for the reading to end.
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
        struct stat before {};
        ASSERT_EQ(::fstat(file.fd, &before), 0);
        auto reading = content_digest_memo::Reading::begin(file.fd);
        EXPECT_EQ(reading.leased(), writer != Writer::openBefore);
        if (writer == Writer::opensDuring) {
            auto wrote = std::async(std::launch::async, [&] {
                UniqueFd w(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
                return w.fd >= 0;
            });
            ASSERT_EQ(wrote.wait_for(std::chrono::seconds(20)), std::future_status::ready)
                << "the writer waited for the reading";
            EXPECT_TRUE(wrote.get());
        }
        struct stat after {};
        ASSERT_EQ(::fstat(file.fd, &after), 0);
        content_digest_memo::Digest read{};
        read[0] = 7;
        content_digest_memo::remember(std::move(reading), content_digest_memo::FileStamp::of(before),
                                      content_digest_memo::FileStamp::of(after), read);
        const auto known = content_digest_memo::recall(content_digest_memo::FileStamp::of(after));
        ASSERT_EQ(known.has_value(), writer == Writer::none);
        if (known) {
            EXPECT_EQ((*known)[0], 7);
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
        EXPECT_EQ(content_digest_memo::Reading::begin(handed.fd).leased(), reopened);
        if (reopened) {
            EXPECT_EQ(::fcntl(handed.fd, F_GETFL) & O_ACCMODE, O_RDONLY);
        }
    }
}

// A volume unmounted and mounted again: the digests whose leases were given
// back with it are answered again for the same files only while nothing can
// have changed them since the lease was last seen to hold. Every change to
// the content after that moves the change time (a write with both times put
// back, the first store through a mapping made since), a writer that opened
// the file before breaks the lease, a file changed no earlier than the clock
// read as the leases were given back is too close to it to tell, and a file
// somebody has open for writing when it is read again gets no lease.
enum class SettledChange { none, rewrittenKeepingTimes, storedThroughNewMapping, openedForWritingBefore,
                           changedAtTheClock, openForWritingWhenRead, scopeEnded };

// The coarse clock the system stamps changes with, in nanoseconds.
int64_t coarseNow() {
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

int64_t nanoseconds(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// One file remembered, its file system's leases given back, `change` made
// and the file read again. `atTheClock` tells whether the clock still read
// no later than the file's change time once the leases were given back,
// which only the case that needs it waits for.
void settledRound(SettledChange change, bool& atTheClock) {
    using Change = SettledChange;
    auto scope = std::make_unique<content_digest_memo::Scope>();
    TempDir dir;
    const std::string path = dir / "kept.bin";
    writeFile(path, std::string(64 << 10, 'k'));
    struct stat written {};
    ASSERT_EQ(::stat(path.c_str(), &written), 0);
    if (written.st_ctim.tv_nsec == 0) GTEST_SKIP() << "this file system keeps whole seconds";
    if (change != Change::changedAtTheClock)
        ASSERT_TRUE(eventually([&] { return coarseNow() > nanoseconds(written.st_ctim); }))
            << "the clock did not pass the file's change time";
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(file.fd, 0);
    ASSERT_TRUE(rememberMadeUp(file.fd, 42)) << "not remembered under a lease";
    file = UniqueFd();

    if (change == Change::openedForWritingBefore) {
        // Waits for the memory to let the lease go, as any writer does.
        UniqueFd writer(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_GE(writer.fd, 0);
    }
    content_digest_memo::forgetFileSystem(written.st_dev);
    atTheClock = coarseNow() <= nanoseconds(written.st_ctim);
    if (change == Change::changedAtTheClock && !atTheClock) return;
    EXPECT_EQ(content_digest_memo::keptLeases(), 0u) << "a lease stayed with its file system gone";
    EXPECT_TRUE(opensForWritingAtOnce(path)) << "the given-back lease still holds";

    UniqueFd writer;
    if (change == Change::rewrittenKeepingTimes) rewriteKeepingSizeAndTime(path);
    if (change == Change::storedThroughNewMapping) {
        UniqueFd w(::open(path.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_GE(w.fd, 0);
        auto* mapped = static_cast<char*>(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, w.fd, 0));
        ASSERT_NE(mapped, MAP_FAILED);
        mapped[0] = 'm';
        ASSERT_EQ(::munmap(mapped, 4096), 0);
    }
    if (change == Change::openForWritingWhenRead) {
        writer = UniqueFd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_GE(writer.fd, 0);
    }
    if (change == Change::scopeEnded) {
        scope.reset();
        scope = std::make_unique<content_digest_memo::Scope>();
    }

    UniqueFd again(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(again.fd, 0);
    struct stat before {};
    ASSERT_EQ(::fstat(again.fd, &before), 0);
    auto reading = content_digest_memo::Reading::begin(again.fd);
    EXPECT_EQ(reading.leased(), change != Change::openForWritingWhenRead);
    // An identity that is not the file's finds nothing kept, and costs the
    // file's own digest nothing.
    EXPECT_FALSE(content_digest_memo::recallSettled(
        reading, std::pair{static_cast<uint64_t>(before.st_dev), static_cast<uint64_t>(before.st_ino) + 1}));
    const auto settled = content_digest_memo::recallSettled(reading);
    ASSERT_EQ(settled.has_value(), change == Change::none)
        << "answered for a file that may have changed, or not for one that cannot have";
    if (!settled) return;
    EXPECT_EQ((*settled)[0], 42);
    // Kept again under the new reading's lease, as a digest just read is.
    const auto stamp = content_digest_memo::FileStamp::of(before);
    content_digest_memo::remember(std::move(reading), stamp, stamp, *settled);
    EXPECT_TRUE(content_digest_memo::recall(stamp)) << "the digest answered again was not kept";
    EXPECT_FALSE(opensForWritingAtOnce(path)) << "kept again without a lease";
}

TEST(ContentDigestMemo, ADigestGivenBackWithItsFileSystemIsAnsweredOnlyForTheUnchangedFile) {
    using Change = SettledChange;
    for (Change change : {Change::none, Change::rewrittenKeepingTimes, Change::storedThroughNewMapping,
                          Change::openedForWritingBefore, Change::changedAtTheClock,
                          Change::openForWritingWhenRead, Change::scopeEnded}) {
        SCOPED_TRACE(static_cast<int>(change));
        bool atTheClock = false;
        // A round that a tick of the clock split is made again.
        for (int round = 0; round < 200; ++round) {
            settledRound(change, atTheClock);
            if (HasFatalFailure() || IsSkipped() || change != Change::changedAtTheClock || atTheClock) break;
        }
        if (HasFatalFailure() || IsSkipped()) return;
        if (change == Change::changedAtTheClock)
            EXPECT_TRUE(atTheClock) << "no round gave the leases back before the clock passed the change";
    }
}

// Past the most it keeps, a digest whose lease gives way (the smallest file's,
// for a larger one) or finds no room (a file no larger than any kept) is kept
// by status from that moment: a later reading or removal of the unchanged
// file takes it under a lease of its own, and a file rewritten since with its
// size and times put back is read again. Kept so, too, the larger files'
// digests take the smaller ones' places once as many are kept as the memory
// keeps by status (bounded here to a few times as many as leases).
TEST(ContentDigestMemo, ADigestThatFindsNoRoomIsKeptByStatusForTheUnchangedFile) {
    LoweredOpenFileLimit lowered;
    ASSERT_TRUE(lowered.applied());
    const size_t most = content_digest_memo::mostKeptLeases();
    content_digest_memo::setMostKeptByStatus(4 * most);
    struct DefaultBound {
        ~DefaultBound() { content_digest_memo::setMostKeptByStatus(0); }
    } defaultBound;
    const size_t byStatus = content_digest_memo::mostKeptByStatus();
    ASSERT_GT(byStatus, most) << "no more kept by status than leases";

    content_digest_memo::Scope scope;
    TempDir dir;
    const auto name = [](size_t i) { return "small-" + std::to_string(i); };
    const size_t files = most + byStatus + 2;
    for (size_t i = 0; i < files; ++i) writeFile(dir / name(i), "s");
    writeFile(dir / "large", std::string(4096, 'l'));
    struct stat last {};
    ASSERT_EQ(::stat((dir / "large").c_str(), &last), 0);
    if (last.st_ctim.tv_nsec == 0) GTEST_SKIP() << "this file system keeps whole seconds";
    ASSERT_TRUE(eventually([&] { return coarseNow() > nanoseconds(last.st_ctim); }))
        << "the clock did not pass the files' change times";
    const auto remembered = [&](const std::string& file) {
        UniqueFd fd(::open((dir / file).c_str(), O_RDONLY | O_CLOEXEC));
        return fd.fd >= 0 && rememberMadeUp(fd.fd, 7);
    };
    for (size_t i = 0; i < most; ++i) ASSERT_TRUE(remembered(name(i))) << "file " << i;
    EXPECT_TRUE(remembered("large")) << "a larger file found no room";
    // One whose lease a writer broke while it was read, the writer gone again
    // and nothing written, keeps its status but is kept by none.
    const size_t broken = most + 2;
    const auto readWhileAWriterOpens = [&](const std::string& file) {
        UniqueFd fd(::open((dir / file).c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_GE(fd.fd, 0);
        struct stat st {};
        ASSERT_EQ(::fstat(fd.fd, &st), 0);
        auto reading = content_digest_memo::Reading::begin(fd.fd);
        ASSERT_TRUE(reading.leased());
        auto wrote = std::async(std::launch::async, [&] {
            return UniqueFd(::open((dir / file).c_str(), O_WRONLY | O_CLOEXEC)).fd >= 0;
        });
        ASSERT_EQ(wrote.wait_for(std::chrono::seconds(20)), std::future_status::ready)
            << "the writer waited for the reading";
        ASSERT_TRUE(wrote.get());
        const auto stamp = content_digest_memo::FileStamp::of(st);
        content_digest_memo::Digest digest{};
        digest[0] = 7;
        content_digest_memo::remember(std::move(reading), stamp, stamp, digest);
    };
    for (size_t i = most; i < files; ++i) {
        if (i == broken) {
            readWhileAWriterOpens(name(i));
            continue;
        }
        EXPECT_FALSE(remembered(name(i))) << "a file no larger than any kept one found room";
    }
    size_t givenWay = most;
    for (size_t i = 0; i < most; ++i) {
        struct stat st {};
        ASSERT_EQ(::stat((dir / name(i)).c_str(), &st), 0);
        if (!content_digest_memo::recall(content_digest_memo::FileStamp::of(st))) givenWay = i;
    }
    ASSERT_LT(givenWay, most) << "no kept file gave way to the larger one";
    rewriteKeepingSizeAndTime(dir / name(most + 1));

    struct Case {
        std::string file;
        bool byRemoval;  // taken as the verified removal takes it, else read as a scan reads it
        bool answered;
    };
    const std::vector<Case> cases = {
        {name(givenWay), false, true},
        {name(most), true, true},
        {name(most + 1), false, false},
        {name(broken), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        UniqueFd fd(::open((dir / c.file).c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_GE(fd.fd, 0);
        if (c.byRemoval) {
            const auto leased = content_digest_memo::LeasedDigest::take(fd.fd);
            ASSERT_EQ(leased.has_value(), c.answered);
            if (leased) EXPECT_EQ(leased->digest()[0], 7);
            if (leased) EXPECT_FALSE(opensForWritingAtOnce(dir / c.file)) << "taken without a lease";
        } else {
            auto reading = content_digest_memo::Reading::begin(fd.fd);
            ASSERT_TRUE(reading.leased());
            const auto settled = content_digest_memo::recallSettled(reading);
            ASSERT_EQ(settled.has_value(), c.answered);
            if (settled) EXPECT_EQ((*settled)[0], 7);
        }
    }

    // Every place taken by a small file: the large file's, given back with its
    // file system, takes one of them; a small kept file's finds none.
    content_digest_memo::forgetFileSystem(last.st_dev);
    const auto answeredByStatus = [&](const std::string& file) {
        UniqueFd fd(::open((dir / file).c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.fd < 0) return false;
        auto reading = content_digest_memo::Reading::begin(fd.fd);
        return content_digest_memo::recallSettled(reading).has_value();
    };
    EXPECT_TRUE(answeredByStatus("large")) << "the larger file found no place";
    EXPECT_FALSE(answeredByStatus(name(givenWay == 0 ? 1 : 0))) << "kept past as many as the memory keeps by status";
}

// A seal check repeated over a bundle of more files than the memory keeps
// leases for reads none of them again: those past its room are answered by
// their status, as a tree scan answers them, and a file rewritten since,
// size and times kept, is still read and caught.
TEST(ContentDigestMemo, ASealCheckOfMoreFilesThanLeasesReadsNoneAgain) {
    LoweredOpenFileLimit lowered;
    ASSERT_TRUE(lowered.applied());
    const size_t files = 2 * content_digest_memo::mostKeptLeases();
    ASSERT_LE(files, content_digest_memo::mostKeptLeases() + content_digest_memo::mostKeptByStatus());
    constexpr size_t kFileSize = 1000;
    TempDir dir;
    const std::string app = dir / "Many.app";
    shell("mkdir -p '" + app + "/Contents/MacOS' '" + app + "/Contents/Resources'");
    writeFile(app + "/Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
              "<key>CFBundleIdentifier</key><string>com.example.Many</string>"
              "<key>CFBundleExecutable</key><string>Many</string></dict></plist>");
    writeFile(app + "/Contents/MacOS/Many", "#!/bin/sh\nexit 0\n", 0755);
    const auto resource = [&](size_t i) { return app + "/Contents/Resources/r" + std::to_string(i) + ".txt"; };
    for (size_t i = 0; i < files; ++i) writeFile(resource(i), std::string(kFileSize, static_cast<char>('a' + i % 26)));
    codesigning::signCode(app, {});
    struct stat last {};
    ASSERT_EQ(::stat(resource(files - 1).c_str(), &last), 0);
    if (last.st_ctim.tv_nsec == 0) GTEST_SKIP() << "this file system keeps whole seconds";
    ASSERT_TRUE(eventually([&] { return coarseNow() > nanoseconds(last.st_ctim); }))
        << "the clock did not pass the files' change times";

    content_digest_memo::Scope scope;
    ASSERT_EQ(validity(app), codesigning::status::ok);
    ASSERT_LT(content_digest_memo::keptLeases(), files) << "every file found room: nothing is kept by status";
    const int64_t recalled = content_digest_memo::recalledBytes();
    ASSERT_EQ(validity(app), codesigning::status::ok);
    EXPECT_GE(content_digest_memo::recalledBytes() - recalled, static_cast<int64_t>(files * kFileSize))
        << "the second check read again files whose digests were kept by status";

    // The first and the last file listed, and one between: each kept with a
    // lease or by status, each caught once rewritten and passing once put back.
    for (size_t i : {size_t{0}, files / 2, files - 1}) {
        SCOPED_TRACE(resource(i));
        rewriteKeepingSizeAndTime(resource(i));
        EXPECT_EQ(validity(app), codesigning::status::badResource)
            << "a file rewritten with its size and modification time kept passed on a kept digest";
        rewriteKeepingSizeAndTime(resource(i));
        EXPECT_EQ(validity(app), codesigning::status::ok);
    }
}

// A lease held for what a reader made of a file, not for a digest: taken
// outside any scope, refused while a writer has the file open or mapped, and
// once a writer comes it reads as broken and the writer goes on at once.
TEST(ContentDigestMemo, AHeldLeaseLetsAWriterInAtOnceAndReadsAsBroken) {
    ASSERT_FALSE(content_digest_memo::isActive());
    TempDir dir;
    const std::string path = dir / "kept.plist";
    writeFile(path, std::string(4096, 'k'));
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(file.fd, 0);
    {
        UniqueFd writer(::open(path.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_GE(writer.fd, 0);
        EXPECT_FALSE(content_digest_memo::HeldLease::take(file.fd)) << "leased while open for writing";
        void* mapped = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, writer.fd, 0);
        ASSERT_NE(mapped, MAP_FAILED);
        writer = UniqueFd();
        EXPECT_FALSE(content_digest_memo::HeldLease::take(file.fd)) << "leased while mapped for writing";
        ::munmap(mapped, 4096);
    }
    auto lease = content_digest_memo::HeldLease::take(file.fd);
    ASSERT_TRUE(lease);
    EXPECT_TRUE(lease->holds());
    EXPECT_FALSE(opensForWritingAtOnce(path)) << "held without a lease";
    auto wrote = std::async(std::launch::async, [&] {
        UniqueFd w(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
        return w.fd >= 0;
    });
    ASSERT_EQ(wrote.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the writer waited for the lease";
    EXPECT_TRUE(wrote.get());
    EXPECT_FALSE(lease->holds()) << "still holding after a writer had the file";
    lease.reset();
    EXPECT_TRUE(opensForWritingAtOnce(path));
}

// A device forgotten (the live copy of a finished move) keeps nothing of its
// files, under a lease or by status: a writer opens a leased one at once, and
// neither is answered again, while forgetting another device leaves both.
TEST(ContentDigestMemo, AForgottenDeviceKeepsNoDigestOfItsFilesLeasedOrByStatus) {
    content_digest_memo::Scope scope;
    TempDir dir;
    const std::string settledPath = dir / "settled.bin";
    const std::string leasedPath = dir / "leased.bin";
    writeFile(settledPath, std::string(64 << 10, 's'));
    writeFile(leasedPath, std::string(64 << 10, 'l'));
    struct stat written {};
    ASSERT_EQ(::stat(settledPath.c_str(), &written), 0);
    if (written.st_ctim.tv_nsec == 0) GTEST_SKIP() << "this file system keeps whole seconds";
    ASSERT_TRUE(eventually([&] { return coarseNow() > nanoseconds(written.st_ctim); }));
    UniqueFd settled(::open(settledPath.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(settled.fd, 0);
    ASSERT_TRUE(rememberMadeUp(settled.fd, 42));
    content_digest_memo::forgetFileSystem(written.st_dev);
    UniqueFd leased(::open(leasedPath.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(leased.fd, 0);
    ASSERT_TRUE(rememberMadeUp(leased.fd, 43));
    ASSERT_EQ(content_digest_memo::keptLeases(), 1u);

    const auto settledAnswered = [&] {
        auto reading = content_digest_memo::Reading::begin(settled.fd);
        return content_digest_memo::recallSettled(reading).has_value();
    };
    struct stat leasedStatus {};
    ASSERT_EQ(::fstat(leased.fd, &leasedStatus), 0);
    const auto leasedStamp = content_digest_memo::FileStamp::of(leasedStatus);

    content_digest_memo::forgetDevice(written.st_dev + 1);
    EXPECT_EQ(content_digest_memo::keptLeases(), 1u) << "another device's forgetting took this one's lease";
    EXPECT_TRUE(content_digest_memo::recall(leasedStamp));
    ASSERT_TRUE(settledAnswered()) << "another device's forgetting took this one's digest kept by status";

    content_digest_memo::forgetDevice(written.st_dev);
    EXPECT_EQ(content_digest_memo::keptLeases(), 0u);
    EXPECT_TRUE(opensForWritingAtOnce(leasedPath)) << "the forgotten digest's lease still holds";
    EXPECT_FALSE(content_digest_memo::recall(leasedStamp));
    EXPECT_FALSE(settledAnswered()) << "a digest kept by status outlived its device's forgetting";
}
