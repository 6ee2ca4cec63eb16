// The What's New sheet paged by buttons, dots and keys, each page a new view
// with its own stage; the stage heights per control; and the notification
// switch of its fourth page over a notification service of the test's own.
#include "core/log/AppLogger.hpp"
#include "tasks/MigrationNotificationService.hpp"
#include "tests/ui/UiTest.hpp"
#include "tests/ui/whats-new/DemoClock.hpp"
#include "ui/kit/AppSettingsViews.hpp"
#include "ui/whats-new/DemoStage.hpp"
#include "ui/whats-new/LoopingVideoStageView.hpp"
#include "ui/whats-new/WhatsNewNotificationToggleCard.hpp"
#include "ui/whats-new/WhatsNewPageView.hpp"
#include "ui/whats-new/WhatsNewSheet.hpp"

#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QMediaPlayer>
#include <QPointer>
#include <QVideoWidget>
#include <QPushButton>
#include <QTest>

#include <gst/gst.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace moorwick;
using namespace moorwick::test;

namespace {

// Each test gets a fixture of its own, and the clock is a member of it: sheets and page views made
// as locals in a test body are destroyed before the clock is.
class WhatsNewSheetTest : public UiTest {
protected:
    DemoClock clock;  // the stages' scripts wait on it, not on real time
};

// Plays the system's side of the permission: undecided at first, then settled by the first
// request, so that a later look at the status finds the answer already given. The request count
// shows whether the service asked again.
class FakeDeliverer : public MigrationNotificationService::Delivering {
public:
    // Atomic like the counter, so a service that asks from a thread other than the test's reads it
    // without a data race. The switch test also sets it by hand, as if the user had changed the
    // permission elsewhere.
    std::atomic<MigrationNotificationService::AuthorizationStatus> status{
        MigrationNotificationService::AuthorizationStatus::notDetermined};
    std::atomic<int> requests{0};
    // The answer to a request. The switch test leaves it false, so its first request ends in
    // denied.
    bool grants = false;
    MigrationNotificationService::AuthorizationStatus authorizationStatus() override { return status; }
    bool requestAuthorization() override {
        ++requests;
        status = grants ? MigrationNotificationService::AuthorizationStatus::authorized
                        : MigrationNotificationService::AuthorizationStatus::denied;
        return grants;
    }
    void deliver(const MigrationNotificationService::Payload&) override {}
};

// The pages differ in their id alone and all look up the same film, intro. Two pages therefore
// fail for the same reason, which the tests that expect a single log entry depend on.
WhatsNewPage filmPage(const std::string& id) {
    return {id, "t", "d", WhatsNewPage::Stage::bundledVideo("intro", "WhatsNew", "film", SystemColors::blue()),
            WhatsNewPage::Control::none};
}

// The picture and the film that the film pages below look up.
void writeFilmAndPicture(const TempDir& dir) {
    QImage image(8, 8, QImage::Format_ARGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(QString::fromStdString(dir / "intro.png")));
    // The film carries the English suffix, so a test sets the language to "en" before it builds a
    // page: under zh-Hans the names tried are intro_zh-Hans, intro_zh and intro, and none of them
    // has a film. The picture has the plain name and is found in either language.
    writeFile(dir / "intro_en.mp4", "not a real film");
}

// How often the log holds `line` once every entry so far is written.
int timesLogged(const std::string& line) {
    AppLogger::shared().drain();
    std::string file = AppLogger::shared().logFilePath();
    if (file.rfind("file://", 0) == 0) file = file.substr(7);
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    int found = 0;
    // Counts occurrences of the text, not lines of the file, and goes on one byte after each hit.
    // A log file that cannot be opened leaves the text empty and gives 0.
    for (size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) ++found;
    return found;
}

// A short film of the kind the stage plays (MP4), made by the media
// framework itself: an empty string, or why it could not be made.
std::string makeFilm(const std::string& path) {
    gst_init(nullptr, nullptr);
    GError* error = nullptr;
    // Twenty frames at ten a second make a film of two seconds. The fixed frame count is what ends
    // the stream by itself; without it the source would run on and the wait below would end in its
    // timeout.
    const std::string description = "videotestsrc num-buffers=20 ! video/x-raw,width=64,height=48,framerate=10/1 ! "
                                    "avenc_mpeg4 ! mp4mux ! filesink location=\"" + path + "\"";
    // The parser can return a pipeline and still set the error, for a fault it could work around.
    // That is why the error is freed on both ways out, here and at the end.
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (!pipeline) {
        std::string why = error ? error->message : "no pipeline";
        if (error) g_error_free(error);
        return why;
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    // Blocks until the whole film has gone through the pipeline or an element fails, and returns
    // null after 30 seconds. Waiting for the end of the stream matters because the muxer completes
    // the MP4 file there; a film cut off earlier would lack its index.
    GstMessage* message = gst_bus_timed_pop_filtered(bus, 30 * GST_SECOND,
                                                     static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    std::string why;
    if (!message) why = "the film was not finished within 30 seconds";
    else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError* failure = nullptr;
        gst_message_parse_error(message, &failure, nullptr);
        why = failure ? failure->message : "an error";
        if (failure) g_error_free(failure);
    }
    if (message) gst_message_unref(message);
    gst_object_unref(bus);
    // A pipeline has to be back in the null state before its last reference is dropped; this also
    // makes the file sink close the film before a test opens it.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    if (error) g_error_free(error);
    return why;
}

// Has to match the logged text character for character. It is Chinese although the tests that
// count it run in English: the log entry does not follow the language of the interface.
const char* const filmNotPlayed = "新功能介绍的视频无法播放，改为显示图片";
// Set by the parent test for its child process alone. The disabled test checks it first, so
// running that test by hand in an ordinary environment stops at once.
const char* const withoutBackendVariable = "MOORWICK_TEST_WITHOUT_MEDIA_BACKEND";

// Handed to the sheet as the function that supplies its release. It keeps the first page, the one
// with the app icon picker, and leaves version and revision as they are.
WhatsNewRelease onePage() {
    auto release = WhatsNewCatalog::current();
    release.pages.resize(1);
    return release;
}

}  // namespace

// The close callback only counts, so the sheet stays usable after closing was asked for and one
// walk covers everything: pages 0, 1, 5, 4, 5, a first close by Return, then page 2 and a second
// close by Escape.
TEST_F(WhatsNewSheetTest, ButtonsDotsAndKeysPageThroughAndTheLastPageCloses) {
    int closed = 0;
    WhatsNewSheet sheet([&] { ++closed; });
    sheet.show();
    QApplication::setActiveWindow(&sheet);
    EXPECT_EQ(sheet.titleLabel()->text(), QStringLiteral("Moorwick 2.6.0 更新内容"));
    ASSERT_EQ(sheet.dots().size(), 6u);
    EXPECT_EQ(sheet.dots()[1]->accessibleName(), QStringLiteral("2 / 6"));
    EXPECT_FALSE(sheet.backButton()->isVisible());
    QTest::keyClick(&sheet, Qt::Key_Left);
    EXPECT_EQ(sheet.currentIndex(), 0) << "no page before the first";
    // Kept for comparing addresses and not used to reach the stage, which may be gone once the
    // page has changed.
    DemoStage* firstStage = sheet.pageView()->stage();
    QTest::keyClick(&sheet, Qt::Key_Right);
    EXPECT_EQ(sheet.currentIndex(), 1);
    QApplication::processEvents();
    EXPECT_NE(sheet.pageView()->stage(), firstStage) << "each page gets a stage of its own";
    QTest::mouseClick(sheet.dots()[5], Qt::LeftButton);
    EXPECT_EQ(sheet.currentIndex(), 5);
    EXPECT_EQ(sheet.primaryButton()->text(), QStringLiteral("关闭"));
    QTest::keyClick(&sheet, Qt::Key_Right);
    EXPECT_EQ(sheet.currentIndex(), 5) << "no page after the last";
    QTest::mouseClick(sheet.backButton(), Qt::LeftButton);
    EXPECT_EQ(sheet.currentIndex(), 4);
    EXPECT_EQ(sheet.primaryButton()->text(), QStringLiteral("继续"));
    QTest::keyClick(&sheet, Qt::Key_Return);
    EXPECT_EQ(sheet.currentIndex(), 5);
    EXPECT_EQ(closed, 0);
    QTest::keyClick(&sheet, Qt::Key_Return);
    EXPECT_EQ(closed, 1) << "Return on the last page closes";
    sheet.setPage(2);
    QTest::keyClick(&sheet, Qt::Key_Escape);
    EXPECT_EQ(closed, 2) << "Escape closes on every page";

    // The language changes while it is open: the same page, in English.
    setLanguage("en");
    // The new texts may arrive through the event loop, so the title is waited for. The index and
    // the button are read after it, when the sheet has been rebuilt in English.
    ASSERT_TRUE(waitUntil([&] { return sheet.titleLabel()->text() == QStringLiteral("What's New in Moorwick 2.6.0"); }));
    EXPECT_EQ(sheet.currentIndex(), 2);
    EXPECT_EQ(sheet.primaryButton()->text(), QStringLiteral("Continue"));
}

// Every page fits the sheet: none draws a scroll bar with nothing to scroll.
TEST_F(WhatsNewSheetTest, NoPageDrawsAScrollBarItDoesNotNeed) {
    // Text wraps differently in the two languages, so the content height of a page does too. The
    // sheet is made after the language is set and is measured in that language from the start.
    for (const char* language : {"en", "zh-Hans"}) {
        setLanguage(language);
        WhatsNewSheet sheet([] {});
        sheet.show();
        auto* scroll = sheet.findChild<QScrollArea*>();
        ASSERT_NE(scroll, nullptr);
        for (int page = 0; page < sheet.pageCount(); ++page) {
            sheet.setPage(page);
            // Two rounds, because handling the first layout events can post further ones;
            // measuring after one round could catch a scroll bar that is about to go.
            QApplication::processEvents();
            QApplication::processEvents();
            // This means something because the sheet is shown: in a hidden window every child
            // reports itself as not visible, and the check would pass without testing anything.
            EXPECT_FALSE(scroll->verticalScrollBar()->isVisible())
                << language << ", page " << page + 1 << ": content " << scroll->widget()->height() << " high in "
                << scroll->viewport()->height();
        }
    }
}

TEST_F(WhatsNewSheetTest, AnIndexOutsideThePagesShowsTheFirstAndOnePageHasNoPaging) {
    int closed = 0;
    WhatsNewSheet sheet([&] { ++closed; });
    // With six pages the valid indexes are 0 to 5, so -1 and 6 are the nearest ones outside on
    // either side.
    sheet.setPage(-1);
    EXPECT_EQ(sheet.currentIndex(), 0);
    EXPECT_EQ(sheet.pageView()->page().id, "app-icon-switcher");
    sheet.setPage(6);
    EXPECT_EQ(sheet.currentIndex(), 0);
    // The sheet was asked for 6 and shows 0, so next has to lead to 1. Had it kept the number it
    // was given, there would be no following page.
    sheet.next();
    EXPECT_EQ(sheet.currentIndex(), 1) << "the controls work from the page shown";

    WhatsNewSheet single([&] { ++closed; }, onePage);
    single.show();
    QApplication::setActiveWindow(&single);
    EXPECT_TRUE(single.dots().empty());
    EXPECT_FALSE(single.backButton()->isVisible());
    EXPECT_EQ(single.primaryButton()->text(), QStringLiteral("关闭"));
    // The single page is first and last at once. The arrow keys neither page nor close there,
    // unlike Return, which closes on the last page.
    QTest::keyClick(&single, Qt::Key_Right);
    QTest::keyClick(&single, Qt::Key_Left);
    EXPECT_EQ(single.currentIndex(), 0);
    EXPECT_EQ(closed, 0);
}

TEST_F(WhatsNewSheetTest, TheStageHeightFollowsThePagesControlAndAMissingPictureShowsItsSymbol) {
    for (const auto& page : WhatsNewCatalog::current().pages) {
        WhatsNewPageView view(page, dir.path());
        // The two pages with a control give up stage height to make room for it, 160 for the icon
        // picker and 214 for the notification switch; a page without one has the full 260.
        const int expected = page.id == "app-icon-switcher" ? 160 : page.id == "migration-system-notifications" ? 214 : 260;
        EXPECT_EQ(view.stageContainer()->height(), expected) << page.id;
        EXPECT_EQ(view.stageShows(), WhatsNewPageView::StageShows::demonstration) << page.id;
        EXPECT_EQ(view.control() != nullptr, page.control != WhatsNewPage::Control::none) << page.id;
    }
    WhatsNewPage picture{"picture", "t", "d",
                         WhatsNewPage::Stage::bundledImage("missing", "WhatsNew", "star.fill", SystemColors::blue()),
                         WhatsNewPage::Control::none};
    // The order of the next steps counts. No file called missing exists yet, so the symbol shows;
    // once the picture is written the same page shows it; and turned into a video page it still
    // finds no film and falls back to that picture.
    EXPECT_EQ(WhatsNewPageView(picture, dir.path()).stageShows(), WhatsNewPageView::StageShows::fallback);
    QImage image(8, 8, QImage::Format_ARGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(QString::fromStdString(dir / "missing.png")));
    EXPECT_EQ(WhatsNewPageView(picture, dir.path()).stageShows(), WhatsNewPageView::StageShows::image);
    picture.stage = WhatsNewPage::Stage::bundledVideo("missing", "WhatsNew", "star.fill", SystemColors::blue());
    EXPECT_EQ(WhatsNewPageView(picture, dir.path()).stageShows(), WhatsNewPageView::StageShows::image)
        << "the picture of the same name stands in for the video";
}

TEST_F(WhatsNewSheetTest, AVideoLoopsMutedKeepsOnePlayerAndGivesWayToItsPictureWithReducedMotion) {
    QImage image(8, 8, QImage::Format_ARGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(QString::fromStdString(dir / "intro.png")));
    // The file is not read before playback: any bytes under the name do for the player's bookkeeping.
    writeFile(dir / "intro_en.mp4", "not a real film");
    writeFile(dir / "other.mov", "not a real film either");
    WhatsNewPage film{"film", "t", "d", WhatsNewPage::Stage::bundledVideo("intro", "WhatsNew", "film", SystemColors::blue()),
                      WhatsNewPage::Control::none};
    setLanguage("en");
    {
        WhatsNewPageView view(film, dir.path());
        ASSERT_EQ(view.stageShows(), WhatsNewPageView::StageShows::video);
        LoopingVideoStageView* video = view.video();
        ASSERT_NE(video, nullptr);
        EXPECT_EQ(video->currentPath(), dir / "intro_en.mp4") << "the language's own film comes first";
        QMediaPlayer* player = video->player();
        EXPECT_EQ(player->loops(), int(QMediaPlayer::Infinite));
        EXPECT_EQ(player->audioOutput(), nullptr) << "muted: the film opens no sound output";
        // Configuring again with the path already playing must not restart the film, as would
        // happen if every refresh of the page made a new player.
        for (int i = 0; i < 3; ++i) video->configure(dir / "intro_en.mp4");
        EXPECT_EQ(video->player(), player) << "the same file leaves the playback alone";
        // The old player is deleted at once, so a new one may take its address:
        // its identity is followed by a guard, not by comparing addresses.
        const QPointer<QMediaPlayer> previous(player);
        video->configure(dir / "other.mov");
        EXPECT_TRUE(previous.isNull()) << "another file gets a player of its own";
        EXPECT_EQ(video->player()->source(), QUrl::fromLocalFile(QString::fromStdString(dir / "other.mov")));
        EXPECT_EQ(video->findChildren<QMediaPlayer*>().size(), 1);
        EXPECT_EQ(video->findChildren<QVideoWidget*>().size(), 1) << "one picture layer at a time";
    }
    // The setting is shared by the whole program, so it is put back straight after the view is
    // built, before any check can leave the test. The view keeps the choice it made while being
    // constructed.
    AppMotion::setReduceMotion(true);
    WhatsNewPageView still(film, dir.path());
    AppMotion::setReduceMotion(false);
    EXPECT_EQ(still.stageShows(), WhatsNewPageView::StageShows::image);
    EXPECT_EQ(still.video(), nullptr) << "no player with reduced motion";
}

TEST_F(WhatsNewSheetTest, ARealFilmPlaysOnWhatTheMachineHasInstalled) {
    QImage image(8, 8, QImage::Format_ARGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(QString::fromStdString(dir / "intro.png")));
    const std::string made = makeFilm(dir / "intro_en.mp4");
    ASSERT_EQ(made, "") << "the media framework cannot make a film here";
    setLanguage("en");
    WhatsNewPageView view(filmPage("film"), dir.path());
    view.resize(400, 400);
    view.show();
    ASSERT_EQ(view.stageShows(), WhatsNewPageView::StageShows::video);
    QMediaPlayer* player = view.video()->player();
    // Ends on either outcome, the film playing or the film given up. The view is asked first
    // because its player may be deleted once it gives up, and the short circuit then leaves the
    // pointer alone. The end of the media counts too, since a film of two seconds can reach it
    // between two looks.
    ASSERT_TRUE(waitUntil([&] {
        return view.video() == nullptr || (player->playbackState() == QMediaPlayer::PlayingState &&
                                           (player->mediaStatus() == QMediaPlayer::BufferedMedia ||
                                            player->mediaStatus() == QMediaPlayer::EndOfMedia));
    })) << "the film never started (status " << int(player->mediaStatus()) << ")";
    // Tells the two outcomes of the wait apart, and has to come before the player is used again.
    ASSERT_NE(view.video(), nullptr) << "the film was given up for its picture: a plugin it needs is missing";
    EXPECT_EQ(player->error(), QMediaPlayer::NoError) << player->errorString().toStdString();
    EXPECT_GT(player->duration(), 0);
}

TEST_F(WhatsNewSheetTest, AFilmThePlayerCannotPlayGivesWayToItsPictureAndIsLoggedOnce) {
    writeFilmAndPicture(dir);
    setLanguage("en");
    // Earlier tests of the same run may have written this line as well, so the check compares the
    // count before and after.
    const int before = timesLogged(filmNotPlayed);
    for (const char* id : {"first", "second"}) {
        WhatsNewPageView view(filmPage(id), dir.path());
        // Right after construction the film still counts as playable: that it cannot be decoded
        // comes later, as an error from the player, and so the change to the picture is waited
        // for.
        ASSERT_EQ(view.stageShows(), WhatsNewPageView::StageShows::video) << id;
        ASSERT_TRUE(waitUntil([&] { return view.stageShows() == WhatsNewPageView::StageShows::image; }))
            << id << ": the player never reported the film it cannot decode, or the picture did not take its place";
        EXPECT_EQ(view.video(), nullptr) << id;
        EXPECT_TRUE(waitUntil([&] { return view.findChildren<QMediaPlayer*>().empty(); }))
            << id << ": the failed player is kept";
    }
    EXPECT_EQ(timesLogged(filmNotPlayed) - before, 1) << "the same reason is logged once, not per page";
}

// The child's side: the media framework finds none of its plugins.
TEST_F(WhatsNewSheetTest, DISABLED_WithoutAMediaBackend) {
    ASSERT_NE(std::getenv(withoutBackendVariable), nullptr);
    writeFilmAndPicture(dir);
    setLanguage("en");
    for (const char* id : {"first", "second"}) {
        WhatsNewPageView view(filmPage(id), dir.path());
        // Checked without waiting, unlike the film that cannot be decoded: the lack of a backend
        // is known while the page is being built, so no player exists at any time.
        EXPECT_EQ(view.stageShows(), WhatsNewPageView::StageShows::image) << id << ": the picture stands in";
        EXPECT_EQ(view.video(), nullptr) << id;
        EXPECT_TRUE(view.findChildren<QMediaPlayer*>().empty()) << id << ": no player is made";
    }
    EXPECT_EQ(timesLogged(filmNotPlayed), 1) << "why the film is not played is logged, once";
}

TEST_F(WhatsNewSheetTest, WithoutAMediaBackendAFilmPageShowsItsPictureAndTheProgramLives) {
    // A framework once started keeps its plugins: the case runs in a process
    // of its own, whose framework is pointed at an empty plugin folder.
    const std::string plugins = dir / "no-plugins";
    ASSERT_EQ(::mkdir(plugins.c_str(), 0700), 0);
    const std::string output = dir / "child-output.txt";
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The registry is a cache of the plugins found earlier, so it gets a new file as well;
        // with the usual one the framework could still list plugins from outside the empty folder.
        // Qt's own choice of backend is cleared so that an outer setting does not decide the
        // result.
        for (const char* name : {"GST_PLUGIN_SYSTEM_PATH_1_0", "GST_PLUGIN_PATH_1_0", "GST_PLUGIN_SYSTEM_PATH", "GST_PLUGIN_PATH"})
            ::setenv(name, plugins.c_str(), 1);
        ::setenv("GST_REGISTRY_1_0", (dir / "registry.bin").c_str(), 1);
        ::setenv("GST_REGISTRY", (dir / "registry.bin").c_str(), 1);
        ::setenv(withoutBackendVariable, "1", 1);
        ::unsetenv("QT_MEDIA_BACKEND");
        // The descriptor itself closes on exec, while its copies on 1 and 2 do not inherit that
        // flag and stay open, so everything the child prints, errors included, lands in the file.
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // Leaves with _exit, so the copied process runs none of the parent's exit handlers and
        // flushes none of its buffers. The codes keep the failures apart: 126 when the output
        // could not be redirected, 127 when the program could not be started.
        if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(126);
        ::execl("/proc/self/exe", "without-media-backend", "--gtest_filter=WhatsNewSheetTest.DISABLED_WithoutAMediaBackend",
                "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    std::ifstream in(output);
    std::stringstream text;
    text << in.rdbuf();
    ASSERT_TRUE(WIFEXITED(status)) << "the program died without its media framework (signal "
                                   << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << "):\n" << text.str();
    EXPECT_EQ(WEXITSTATUS(status), 0) << text.str();
    // A filter that matches no test also exits with 0. If the disabled test were renamed and the
    // filter not, the exit code alone would still pass; this line proves that one test ran.
    EXPECT_NE(text.str().find("[  PASSED  ] 1 test"), std::string::npos) << "the case did not run:\n" << text.str();
}

TEST_F(WhatsNewSheetTest, TheNotificationSwitchStoresAsksOnceAndExplainsARefusal) {
    auto deliverer = std::make_shared<FakeDeliverer>();
    // The card's services hold plain pointers to the defaults and to this service. Both are owned
    // outside the card and outlive it, as the card is declared later and destroyed first.
    auto service = std::make_shared<MigrationNotificationService>(*defaults, deliverer);
    int opened = 0;
    NotificationToggleServices services;
    services.defaults = defaults.get();
    services.notifications = service.get();
    services.openSystemSettings = [&] { ++opened; };
    // Runs the work and its follow-up at once on the calling thread, so each click below has had
    // its full effect when it returns and nothing needs waiting for.
    services.run = [](std::function<void()> work, std::function<void()> then) {
        work();
        then();
    };
    WhatsNewNotificationToggleCard card(services);
    card.show();
    EXPECT_TRUE(card.isEnabled()) << "an absent setting reads as on";
    EXPECT_TRUE(card.control()->isChecked());
    EXPECT_EQ(deliverer->requests, 0) << "showing the card only refreshes the status";
    EXPECT_FALSE(card.showsPermissionHint());

    card.control()->click();  // off
    EXPECT_EQ(defaults->boolean(MigrationNotificationService::enabledKey), false);
    // Switching on finds the status undecided, so the system is asked; the refusal turns the
    // status to denied, and the hint appears with its button to the settings.
    card.control()->click();  // on again: the system is asked once and refuses
    EXPECT_EQ(deliverer->requests, 1);
    EXPECT_TRUE(card.showsPermissionHint());
    EXPECT_TRUE(card.settingsButton()->isVisibleTo(&card));
    QTest::mouseClick(card.settingsButton(), Qt::LeftButton);
    EXPECT_EQ(opened, 1);
    card.control()->click();
    EXPECT_FALSE(card.showsPermissionHint()) << "switched off, the hint goes";
    // The status is already denied, so the count stays at 1, yet the hint returns: it depends on
    // the switch being on and the permission being refused, not on a new request.
    card.control()->click();
    EXPECT_EQ(deliverer->requests, 1) << "a refusal is not asked again";
    EXPECT_TRUE(card.showsPermissionHint());

    // Allowed in the system settings meanwhile: the hint goes when the program is active again.
    deliverer->status = MigrationNotificationService::AuthorizationStatus::authorized;
    // Called directly in place of the program becoming active. It reads the status afresh, finds
    // it authorized and takes the hint away with the switch still on.
    card.refreshStatus();
    EXPECT_FALSE(card.showsPermissionHint());
}
