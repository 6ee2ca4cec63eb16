// A job's title and messages are kept as their templates and values: a card
// shown after the interface language changed reads wholly in the new
// language, also once the list came back from the history, and a history
// written before the parts were kept still shows what it holds.
#include "core/jobs/CancellationError.hpp"
#include "core/l10n/LanguageManager.hpp"
#include "core/l10n/Localization.hpp"
#include "core/l10n/LocalizationBundle.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/notifications/NotificationCenter.hpp"
#include "tasks/AppOperationState.hpp"
#include "tasks/MigrationTaskCenter.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/TempDir.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>

using namespace moorwick;
using namespace moorwick::test;
using Status = MigrationJob::Status;

namespace {

// Each test gets its own directory, defaults, language tables and operation state. The bundle and
// the language manager are installed as process-wide overrides, so a test that changes the
// language must go through this fixture's manager for the texts to follow.
class JobTextsTest : public ::testing::Test {
protected:
    void SetUp() override {
        table("en", {{"迁移应用", "Move App"},
                     {"无法读取「%@」：%@", "Cannot read “%@”: %@"},
                     {"权限不足", "Permission denied"},
                     {"任务已取消。已保留的数据和未完成的清理可在原页面查看。", "The task was cancelled."},
                     {"上次运行时任务未结束。请先检查迁移记录，再继续处理；不会自动重新迁移或删除文件。",
                      "This task had not finished."}});
        table("de", {{"迁移应用", "App verschieben"},
                     {"无法读取「%@」：%@", "„%@“ kann nicht gelesen werden: %@"},
                     {"权限不足", "Keine Berechtigung"},
                     {"任务已取消。已保留的数据和未完成的清理可在原页面查看。", "Die Aufgabe wurde abgebrochen."},
                     {"上次运行时任务未结束。请先检查迁移记录，再继续处理；不会自动重新迁移或删除文件。",
                      "Diese Aufgabe war nicht beendet."}});
        // The tables have to be on disk before the bundle is pointed at their directory.
        bundle = std::make_unique<LocalizationBundle>(dir / "Resources");
        // The override is a raw pointer. The fixture keeps ownership, so TearDown has to clear it
        // before the members are destroyed.
        LocalizationBundle::setMainOverride(bundle.get());
        manager = std::make_unique<LanguageManager>(defaults);
        LanguageManager::setSharedOverride(manager.get());
        manager->setLanguage("en");
    }
    void TearDown() override {
        LanguageManager::setSharedOverride(nullptr);
        LocalizationBundle::setMainOverride(nullptr);
    }
    // Writes one line per pair, such as "权限不足" = "Permission denied"; with the quotes included.
    // Nothing is escaped, so a key or value must not hold a straight double quote or a backslash;
    // the curly quotes in the tables above are fine.
    void table(const std::string& code, const std::vector<std::pair<std::string, std::string>>& texts) {
        std::string text;
        for (const auto& [key, value] : texts) text += "\"" + key + "\" = \"" + value + "\";\n";
        shell("mkdir -p '" + dir / ("Resources/" + code + ".lproj") + "'");
        writeFile(dir / ("Resources/" + code + ".lproj/Localizable.strings"), text);
    }
    // Each center made here uses the same history file and lock path, so a second call within a
    // test stands for the next launch of the program.
    std::unique_ptr<MigrationTaskCenter> makeCenter() {
        return std::make_unique<MigrationTaskCenter>(MigrationTaskHistoryStore(historyFile()), &state,
                                                     [this] { return std::make_unique<OperationLock>(dir / "lock"); },
                                                     nullptr, &defaults);
    }
    std::string historyFile() const { return dir / "history.json"; }
    // ASSERT_TRUE needs a void function, and its failure returns from this helper alone.
    void waitFinished(const MigrationTaskCenter::JobPointer& job) {
        ASSERT_TRUE(eventually([&] { return MigrationJob::isFinished(job->status()); })) << "the job never finished";
    }

    // The order of the members matters: defaults takes its path from dir, and state takes
    // notifications. Destruction runs backwards, so manager and bundle go first and the directory
    // last.
    TempDir dir;
    UserDefaults defaults{dir / "defaults.plist"};
    NotificationCenter notifications;
    AppOperationState state{notifications};
    std::unique_ptr<LocalizationBundle> bundle;
    std::unique_ptr<LanguageManager> manager;
};

// Built before any SetUp has written a table, so it must carry the key and not a rendered text.
// Only the first part is translated; " · Notes" stays as it is in every language.
const DisplayText movingNotes = DisplayText::translated("迁移应用") + DisplayText(" · Notes");

// The index counts from zero: 1 marks "权限不足" as a value to translate itself, while "Notes.app" at
// 0 is inserted unchanged.
MigrationJob::Operation failing() {
    return [](DataTransferProgress&) -> std::optional<std::string> {
        throw Error("Test", 13, "无法读取「%@」：%@", {"Notes.app", "权限不足"}).withLocalizableArgument(1);
    };
}

}  // namespace

TEST_F(JobTextsTest, ACardShownAfterALanguageChangeReadsWhollyInTheNewLanguage) {
    auto center = makeCenter();
    const auto failed = center->job(
        center->submit(movingNotes, MigrationCategory::apps, MigrationResources({dir / "a"}), false, std::nullopt, {},
                       failing()));
    // The operation throws no text of its own, so the message expected below comes from the
    // handling of the cancellation.
    const auto cancelled = center->job(
        center->submit(DisplayText::translated("迁移应用") + DisplayText(" · Maps"), MigrationCategory::apps,
                       MigrationResources({dir / "b"}), false, std::nullopt, {},
                       [](DataTransferProgress&) -> std::optional<std::string> { throw CancellationError(); }));
    waitFinished(failed);
    waitFinished(cancelled);
    EXPECT_EQ(failed->title(), "Move App · Notes");
    EXPECT_EQ(failed->message(), "Cannot read “Notes.app”: Permission denied");

    // The same job objects are read again without a new run, so a text rendered once and stored on
    // finishing would fail here.
    manager->setLanguage("de");
    EXPECT_EQ(failed->title(), "App verschieben · Notes");
    EXPECT_EQ(failed->message(), "„Notes.app“ kann nicht gelesen werden: Keine Berechtigung")
        << "the error and the step it names are both rendered anew";
    EXPECT_EQ(cancelled->message(), "Die Aufgabe wurde abgebrochen.");
    center->waitForWorkers();
}

TEST_F(JobTextsTest, TheHistoryKeepsTheParts) {
    {
        auto center = makeCenter();
        // The shared future can be copied into the operation. If the assertion below returns
        // early, the gate is destroyed before the center, and the broken promise still ends the
        // wait.
        auto gate = std::make_shared<std::promise<void>>();
        auto opened = gate->get_future().share();
        const auto failed = center->job(center->submit(movingNotes, MigrationCategory::apps,
                                                       MigrationResources({dir / "a"}), false, std::nullopt, {},
                                                       failing()));
        waitFinished(failed);
        center->submit(DisplayText::translated("迁移应用") + DisplayText(" · Maps"), MigrationCategory::apps,
                       MigrationResources({dir / "b"}), false, std::nullopt, {},
                       [opened](DataTransferProgress&) -> std::optional<std::string> {
                           opened.wait();
                           return std::nullopt;
                       });
        // The job must be running, held at the gate, when the history is saved; otherwise the file
        // would not show an interrupted task.
        ASSERT_TRUE(eventually([&] { return center->jobs().back()->status() == Status::running; }))
            << "the second job never started";
        center->saveHistoryForExit();
        // The program ends here: what the quit wrote is what the next launch reads.
        const std::string saved = readFile(historyFile());
        // Opened only after the file was read, since the job's normal end may change the history.
        // The saved copy is put back once the workers are done.
        gate->set_value();
        center->waitForWorkers();
        writeFile(historyFile(), saved);
    }
    const auto written = nlohmann::json::parse(readFile(historyFile()));
    ASSERT_EQ(written.size(), 2u) << written.dump();
    EXPECT_EQ(written[0]["title"], "Move App · Notes") << "a reader that knows no parts shows the rendered text";
    EXPECT_EQ(written[0]["message"], "Cannot read “Notes.app”: Permission denied");

    // The file holds English rendered texts, so German ones after the relaunch can only come from
    // the kept parts.
    manager->setLanguage("de");
    auto relaunched = makeCenter();
    const auto jobs = relaunched->jobs();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0]->title(), "App verschieben · Notes");
    EXPECT_EQ(jobs[0]->message(), "„Notes.app“ kann nicht gelesen werden: Keine Berechtigung");
    EXPECT_EQ(jobs[1]->title(), "App verschieben · Maps");
    EXPECT_EQ(jobs[1]->message(), "Diese Aufgabe war nicht beendet.")
        << "the note on an interrupted job is rendered when shown as well";
    manager->setLanguage("en");
    EXPECT_EQ(jobs[1]->message(), "This task had not finished.");
}

TEST_F(JobTextsTest, AnOlderHistoryShowsTheTextsItHolds) {
    // Written before the parts were kept: rendered texts only. Damaged parts
    // fall back to the rendered text too.
    writeFile(historyFile(), R"([
        {"id":"22222222-2222-2222-2222-222222222222","title":"Migrer l'app · Notes","category":"apps",
         "resources":{"paths":["/a"],"keys":[]},"status":"attention","message":"Impossible de lire",
         "elapsed":1,"fraction":0.5,"paused":false},
        {"id":"33333333-3333-3333-3333-333333333333","title":"Move App · Maps","category":"apps",
         "resources":{"paths":["/b"],"keys":[]},"status":"attention","message":"kept",
         "titleParts":[{"key":7}],"messageParts":"damaged","elapsed":1,"fraction":0.5,"paused":false}])");
    // German matches neither stored text, so a title translated by mistake would show. The second
    // entry has a number as key and a string in place of the list of message parts.
    manager->setLanguage("de");
    // The center is a temporary that ends with this statement; the returned job pointers are read
    // after it is gone.
    const auto jobs = makeCenter()->jobs();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0]->title(), "Migrer l'app · Notes");
    EXPECT_EQ(jobs[0]->message(), "Impossible de lire");
    EXPECT_EQ(jobs[1]->title(), "Move App · Maps");
    EXPECT_EQ(jobs[1]->message(), "kept");
}
