// The exclusion journal: what it keeps across its JSON form, when it can be
// trusted, and which later runs it blocks (by path, around and inside a
// recorded path, and by the same object under another name).
#include "apps/model/JSONCoding.hpp"
#include "apps/search/AppSearchExclusionService.hpp"
#include "platform/volumes/VolumeFacts.hpp"
#include "tests/support/AppBundles.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;
using Service = AppSearchExclusionService;
using Journal = Service::Journal;

namespace {

// journal() builds a journal that holds in this layout, write() puts its text into the library,
// and blocking() asks whether one path may be worked on. The tests start from the valid journal
// and change one thing, so a different answer can be traced to that change. No move takes place:
// the destination, the portal and the stage folder are only named.
struct JournalWorld {
    TempDir dir;
    std::string apps = dir / "D/Apps";
    std::string library = apps + "/Moorwick.noindex";
    std::string local = dir / "Applications";
    // The UUID at the end of the name matters: a stage folder called .moorwick-exclusion-x makes
    // the journal invalid in a case below.
    std::string stageFolder = local + "/.moorwick-exclusion-0F8E2C9A-1B3D-4E5F-8A7B-6C5D4E3F2A1B";
    std::optional<std::string> volume;

    JournalWorld() {
        makeDirectories(library);
        makeDirectories(local);
        makeDirectories(apps + "/Foo.app");
        volume = volume_facts::volumeUUID(library);
    }
    Journal journal() const {
        Journal j;
        j.source = apps + "/Foo.app";
        j.destination = library + "/Foo.app";
        // Read from the folder the constructor made, so device and inode are real although the
        // phase says the application has moved.
        j.sourceIdentity = Service::FileIdentity::read(j.source);
        j.volumeUUID = volume.value_or("");
        // In order: the portal, the backup of the old one, the staged new one, and an identity
        // made up for the test.
        j.portals.push_back({local + "/Foo.app", stageFolder + "/original", stageFolder + "/Foo.app", {7, 42}});
        j.phase = Journal::externalMoved;
        return j;
    }
    // The file name is fixed, so each write replaces the journal before it and the library never
    // holds two.
    void write(const std::string& text) const {
        writeFile(library + "/.moorwick-exclusion-5A4B3C2D-1E0F-4A9B-8C7D-6E5F4A3B2C1D.json", text);
    }
    std::optional<std::string> blocking(const std::string& path) const {
        return Service::blockingJournal(library, {path});
    }
};

}  // namespace

TEST(SearchExclusionJournal, KeepsEveryFieldAcrossItsJSONForm) {
    JournalWorld w;
    Journal j = w.journal();
    // A blank and a letter outside ASCII, which the file URLs of the JSON form have to carry
    // through unchanged.
    j.portals[0].local = w.local + "/Foo Bär.app";
    AppUpdateProtectionRelocation protection;
    protection.id = "0F8E2C9A-1B3D-4E5F-8A7B-6C5D4E3F2A1B";
    protection.path = j.source;
    protection.entries.push_back({"Contents", {}});
    j.updateProtectionRelocation = protection;
    // Neither bytes nor dates have a JSON type of their own, so both need a form that decodes to
    // the same plist value.
    j.signatureFactRelocation = SignatureFactRelocation{plist::Value(plist::Dictionary{
        {"data", plist::Value(plist::Data{0, 1, 254})}, {"when", plist::Value(plist::dateFromSeconds(1.5e9))}})};
    const std::string text = j.encoded();
    EXPECT_EQ(text.rfind("{\"source\":\"file:///", 0), 0u) << text;
    EXPECT_EQ(Journal::decode(text), j);
    // The escaped slash of another encoder reads the same.
    std::string escaped;
    // JSON allows a slash to be written with a backslash before it.
    for (char c : text) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
    EXPECT_EQ(Journal::decode(escaped), j);
}

TEST(SearchExclusionJournal, AValidJournalBlocksItsPathsAndWhatHoldsThem) {
    JournalWorld w;
    if (!w.volume) GTEST_SKIP() << "the temporary folder's volume has no UUID";
    // Must hold first: a journal that is not trusted blocks every path, and the checks below would
    // pass for the wrong reason.
    ASSERT_TRUE(w.journal().hasValidScope(w.library, w.volume));
    w.write(w.journal().encoded());
    makeLink(w.dir / "elsewhere", w.apps + "/Foo.app");
    // The portal, the folder around it, the backup inside the stage folder, the destination, and a
    // link that leads to the source.
    for (const std::string& path : {w.local + "/Foo.app", w.local, w.stageFolder + "/original",
                                    w.library + "/Foo.app", w.dir / "elsewhere"})
        EXPECT_TRUE(w.blocking(path)) << path;
    // Foo2.app begins with the same letters as Foo.app, so paths must be compared by whole
    // components.
    for (const std::string& path : {w.apps + "/Bar.app", w.local + "/Foo2.app"}) EXPECT_FALSE(w.blocking(path)) << path;

    // The same object under another name blocks too.
    writeFile(w.dir / "object", "x");
    // A hard link shares device and inode with the first name, and the journal names neither, so
    // only the identity can match.
    ASSERT_EQ(::link((w.dir / "object").c_str(), (w.dir / "other name").c_str()), 0);
    Journal j = w.journal();
    j.sourceIdentity = Service::FileIdentity::read(w.dir / "object");
    w.write(j.encoded());
    EXPECT_TRUE(w.blocking(w.dir / "other name"));
}

TEST(SearchExclusionJournal, AJournalThatCannotBeTrustedBlocksEverything) {
    JournalWorld w;
    // No journal here names this path and a valid one leaves it free, so being blocked means the
    // journal was not trusted.
    const std::string unrelated = w.apps + "/Bar.app";
    struct Case {
        const char* what;
        std::function<void(Journal&)> change;
    };
    const std::vector<Case> cases = {
        {"unknown phase", [](Journal& j) { j.phase = "halfway"; }},
        {"volume UUID in another letter case",
         [](Journal& j) {
             for (char& c : j.volumeUUID) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
         }},
        {"source in another folder", [&](Journal& j) { j.source = w.dir / "D/Other/Foo.app"; }},
        {"stage folder without a UUID",
         [&](Journal& j) {
             j.portals[0].stage = w.local + "/.moorwick-exclusion-x/Foo.app";
             j.portals[0].backup = w.local + "/.moorwick-exclusion-x/original";
         }},
        {"source inode 0", [](Journal& j) { j.sourceIdentity.inode = 0; }},
        {"portal without .app", [&](Journal& j) { j.portals[0].local = w.local + "/Foo"; }},
    };
    for (const auto& c : cases) {
        Journal j = w.journal();
        c.change(j);
        EXPECT_FALSE(j.hasValidScope(w.library, w.volume)) << c.what;
        w.write(j.encoded());
        // The scope check is the judgement, this its consequence: a run must not proceed beside a
        // journal whose extent is unknown.
        EXPECT_TRUE(w.blocking(unrelated)) << c.what;
    }
    // An object without fields, text that is no JSON, and a file URL whose host is another
    // machine.
    for (const char* text : {"{}", "not json", "{\"source\":\"file://elsewhere/Foo.app\"}"}) {
        w.write(text);
        EXPECT_TRUE(w.blocking(unrelated)) << text;
    }
    // A host of "localhost" names this machine.
    std::string local = w.journal().encoded();
    for (size_t at = local.find("file:///"); at != std::string::npos; at = local.find("file:///", at + 17))
        local.replace(at, 8, "file://localhost/");
    EXPECT_EQ(Journal::decode(local), w.journal());
    // A folder carrying a journal's name blocks too; no journal at all blocks nothing.
    ::unlink((w.library + "/.moorwick-exclusion-5A4B3C2D-1E0F-4A9B-8C7D-6E5F4A3B2C1D.json").c_str());
    // With the file gone the same path is free, so the blocks above came from the journal. It also
    // makes room for the folder of that name.
    EXPECT_FALSE(w.blocking(unrelated));
    makeDirectories(w.library + "/.moorwick-exclusion-5A4B3C2D-1E0F-4A9B-8C7D-6E5F4A3B2C1D.json");
    EXPECT_TRUE(w.blocking(unrelated));
}

TEST(SearchExclusionJournal, ADamagedEmbeddedRecordIsADecodingErrorThatBlocks) {
    JournalWorld w;
    const std::string unrelated = w.apps + "/Bar.app";
    Journal j = w.journal();
    j.signatureFactRelocation = SignatureFactRelocation{plist::Value(plist::Dictionary{
        {"data", plist::Value(plist::Data{0, 1, 254})}})};
    const std::string text = j.encoded();
    // The bytes 0, 1 and 254 as the journal writes them, two lowercase hex digits each.
    const std::string digits = "\"0001fe\"";
    ASSERT_NE(text.find(digits), std::string::npos) << text;
    // C library number parsers accept a sign, a leading blank or a 0x prefix, so a decoder resting
    // on them would let these through as bytes.
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"letters that are no digits", "\"zz01fe\""},
        {"a sign", "\"+101fe\""},
        {"a blank", "\" 101fe\""},
        {"a base prefix", "\"0x01fe\""},
        {"an odd count", "\"0001f\""},
    };
    for (const auto& c : cases) {
        std::string damaged = text;
        damaged.replace(damaged.find(digits), digits.size(), c.text);
        EXPECT_THROW(Journal::decode(damaged), JSONDecodingError) << c.what;
        w.write(damaged);
        std::optional<std::string> blocking;
        // The decoding error has to be caught inside blockingJournal and turned into a block; a
        // caller sees an answer, not an exception.
        EXPECT_NO_THROW(blocking = w.blocking(unrelated)) << c.what;
        EXPECT_TRUE(blocking) << c.what << ": a journal that cannot be read blocks everything";
    }
    // Nested far deeper than any journal written: refused, not read until the stack runs out.
    std::string deep = text;
    // A parser that calls itself once for each of the 200000 levels could exhaust the stack, which
    // no handler could catch.
    deep.replace(deep.find(digits), digits.size(), std::string(200000, '[') + std::string(200000, ']'));
    EXPECT_THROW(Journal::decode(deep), JSONDecodingError);
}
