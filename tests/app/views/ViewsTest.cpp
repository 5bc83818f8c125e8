// Each screen offscreen: texts, enabled and visible states, accessible names.
#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStandardItemModel>
#include <QTabWidget>
#include <QToolButton>
#include <QTreeView>

#include "../support/AppTestSupport.h"
#include "app/views/AlbumsTab.h"
#include "app/views/ContentView.h"
#include "app/views/ItemTable.h"
#include "app/views/MainWindow.h"
#include "app/views/OnboardingView.h"
#include "app/views/ResultTabs.h"
#include "app/views/ResultsView.h"
#include "app/views/ScanningView.h"
#include "app/views/SourcesView.h"
#include "app/views/Widgets.h"
#include "support/ScanResultBuilder.h"

namespace {

using namespace snapwarden;
using namespace apptest;
using Kind = FakeEngine::Call::Kind;
using testsupport::ScanResultBuilder;

// Looks up a descendant of root by object name. When none matches, it records a non-fatal failure
// naming the widget and returns nullptr. The test keeps running, and shown treats that null as not
// visible.
template <class T>
T* child(QWidget* root, const char* name) {
    T* found = root->findChild<T*>(QString::fromLatin1(name));
    EXPECT_TRUE(found) << name;
    return found;
}

// A widget counts as shown only if it exists and isVisible is true. isVisible also requires every
// ancestor to be visible, so a child of a hidden panel reads as not shown.
bool shown(QWidget* w) { return w && w->isVisible(); }

// Each test gets a fresh Harness and its own main window. The window is held by unique_ptr, so it
// is destroyed with the fixture before the harness members it points into.
struct ViewsTest : ::testing::Test {
    Harness h;
    std::unique_ptr<MainWindow> window;

    // Marks onboarding done before starting the harness so the window opens past onboarding; with
    // false the flag is left alone and the first-launch flow appears. The window is shown here
    // because the visibility checks in every test rely on isVisible, which stays false for widgets
    // of a window that was never shown.
    AppModel& open(bool onboardingDone = true) {
        if (onboardingDone) h.defaults->set(DefaultsKey::onboardingDone, true);
        AppModel& model = h.start();
        window = std::make_unique<MainWindow>(&model);
        window->show();
        return model;
    }
    // Finishes the n-th find call the engine has received, with the given libraries and issues,
    // then waits until the model stops finding. Pass n = 2 once a test has started a second
    // search, for example through lookForLibraries or backToLibraries. The ASSERT inside this void
    // helper returns only from the helper, not from the test.
    void finishSearch(std::vector<FoundLibrary> libraries, std::vector<FindIssue> issues = {}, std::size_t n = 1) {
        FindResult result;
        result.libraries = std::move(libraries);
        result.issues = std::move(issues);
        h.engine->waitForCall(Kind::find, n)->finish(result);
        ASSERT_TRUE(waitUntil([&] { return !h.model->isFinding(); }));
    }
    // The results of a scan of a built library.
    AppModel& results(LibraryScanResult scan, const FoundLibrary& library) {
        // The first search must finish with this library before startScan. The first scan call is
        // then completed with the built result, and the helper waits for the results screen.
        AppModel& model = open();
        finishSearch({library});
        model.startScan(library);
        h.engine->waitForCall(Kind::scan)->finish(std::move(scan));
        EXPECT_TRUE(waitUntil([&] { return model.screen() == AppModel::Screen::results; }));
        return model;
    }
};

TEST_F(ViewsTest, OnboardingWithAndWithoutAccess) {
    // With access off, the access step offers to continue without it and the status sentence
    // reports access as off.
    h.probe->access = false;
    AppModel& model = h.start();
    OnboardingView view(&model, true);
    view.show();
    EXPECT_EQ(view.step(), 0);
    EXPECT_EQ(view.mainButton()->text(), "Continue");
    EXPECT_TRUE(view.mainButton()->isDefault());
    // Continue on the welcome step stores seenWelcome and advances to step 1.
    view.mainButton()->click();
    EXPECT_TRUE(h.defaults->boolValue(DefaultsKey::seenWelcome));
    EXPECT_EQ(view.step(), 1);
    EXPECT_EQ(view.mainButton()->text(), "Continue Without Access");
    EXPECT_TRUE(view.statusText().startsWith("Full Disk Access is off."));
    // Granted in the settings: the live status follows without Check Again.
    h.probe->access = true;
    // Only the probe value changes here, and the test polls until the view's live status switches
    // the button back to Continue.
    ASSERT_TRUE(waitUntil([&] { return view.mainButton()->text() == "Continue"; }));
    EXPECT_EQ(view.statusText(), "Full Disk Access is on.");
    EXPECT_TRUE(h.engine->calls(Kind::find).empty());  // no search from the probe
    child<QPushButton>(&view, "back")->click();
    EXPECT_EQ(view.step(), 0);

    // A later launch starts on the access page.
    OnboardingView again(&model, true);
    // seenWelcome was stored by the first view, so a new view skips the welcome step and starts on
    // step 1.
    EXPECT_EQ(again.step(), 1);
    // Continue from the access step ends onboarding, sets onboardingDone and moves the model to
    // the sources screen.
    again.mainButton()->click();
    EXPECT_EQ(model.screen(), AppModel::Screen::sources);
    EXPECT_TRUE(h.defaults->boolValue(DefaultsKey::onboardingDone));
}

TEST_F(ViewsTest, OnboardingOnLinuxSkipsTheAccessPage) {
    // Passing false keeps onboarding unfinished. On this platform the first Continue goes straight
    // to sources, and arriving there starts a library search.
    AppModel& model = open(false);
    auto* content = window->content();
    ASSERT_EQ(content->currentWidget(), content->onboarding());
    EXPECT_EQ(content->onboarding()->step(), 0);
    content->onboarding()->mainButton()->click();
    EXPECT_EQ(model.screen(), AppModel::Screen::sources);
    EXPECT_EQ(content->currentWidget(), content->sources());
    EXPECT_TRUE(h.engine->waitForCall(Kind::find));
}

TEST_F(ViewsTest, LibraryListStates) {
    h.probe->access = false;
    AppModel& model = open();
    SourcesView* view = window->content()->sources();
    // Until the first search finishes: the searching state, a labelled indicator, Look Again
    // disabled, choosing by hand still allowed, and the access notice shown because the probe
    // reports no access.
    EXPECT_EQ(view->mainArea(), "searching");
    EXPECT_TRUE(shown(child<QProgressBar>(view, "findingIndicator")));
    EXPECT_EQ(child<QProgressBar>(view, "findingIndicator")->accessibleName(), "Looking for libraries");
    EXPECT_FALSE(child<QPushButton>(view, "lookAgain")->isEnabled());
    EXPECT_TRUE(child<QPushButton>(view, "chooseLibrary")->isEnabled());
    EXPECT_EQ(child<QPushButton>(view, "chooseLibrary")->text(), "Choose a Library\u2026");
    EXPECT_TRUE(shown(child<QWidget>(view, "accessNotice")));
    // Linux has no settings pane to open.
    EXPECT_FALSE(shown(child<QPushButton>(view, "openSettings")));
    EXPECT_FALSE(shown(child<QWidget>(view, "issuesArea")));

    // An empty search result gives the "nothing" state and re-enables Look Again.
    finishSearch({});
    EXPECT_EQ(view->mainArea(), "nothing");
    EXPECT_TRUE(child<QPushButton>(view, "lookAgain")->isEnabled());
    EXPECT_FALSE(shown(child<QProgressBar>(view, "findingIndicator")));

    // This is the second search, which is why the finishSearch call below passes n = 2.
    model.lookForLibraries();
    const auto tm = FoundLibrary::Origin::timeMachine(testsupport::utcDate(2024, 5, 1), "Backup of 1 May");
    // The libraries are given in one order but expected back grouped by origin: picked, other
    // disks, backups, home. The expected headings and scan-button names follow that grouping, not
    // the input order.
    std::vector<FoundLibrary> libraries{library("/home/u/Pictures/Home.photoslibrary", FoundLibrary::Origin::home()),
                                        library("/tm/Old.photoslibrary", tm),
                                        library("/media/d/Disk.photoslibrary"),
                                        library("/picked/Picked.photoslibrary", FoundLibrary::Origin::picked())};
    // The legacy library at index 2 sorts to row 1 ("Scan Disk"), and its scan button is disabled.
    libraries[2].format = LibraryFormat::legacy;
    std::vector<FindIssue> issues;
    // Twelve issues are more than the issues area shows at once. The area stays at most 110 pixels
    // high and scrolls, yet all twelve warning lines exist inside it.
    for (int i = 0; i < 12; ++i) issues.push_back({FindIssue::Kind::volumeUnresponsive, "Disk " + std::to_string(i) + " did not answer."});
    finishSearch(libraries, issues, 2);
    EXPECT_EQ(view->mainArea(), "list");
    EXPECT_EQ(view->sectionHeadings(),
              (QStringList{"Chosen by you", "On other disks", "In Time Machine backups", "On this Mac"}));
    EXPECT_TRUE(view->findChild<QLabel*>("timeMachineNote"));
    QStringList names;
    for (auto* row : view->rows()) names << row->scanButton()->accessibleName();
    EXPECT_EQ(names, (QStringList{"Scan Picked", "Scan Disk", "Scan Old", "Scan Home"}));
    EXPECT_FALSE(view->rows()[1]->scanButton()->isEnabled());  // legacy
    auto* issuesArea = child<QScrollArea>(view, "issuesArea");
    EXPECT_TRUE(shown(issuesArea));
    EXPECT_LE(issuesArea->height(), 110);
    EXPECT_EQ(issuesArea->widget()->findChildren<WarningLine*>().size(), 12);
    EXPECT_EQ(issuesArea->widget()->findChildren<WarningLine*>()[0]->accessibleName(),
              "Warning: Disk 0 did not answer.");

    // A scan that fails leaves its sentence on the list.
    model.startScan(libraries[0]);
    h.engine->waitForCall(Kind::scan)->fail(ReadError::volumeGone("Disk"));
    ASSERT_TRUE(waitUntil([&] { return model.screen() == AppModel::Screen::sources; }));
    auto* error = child<WarningLine>(view, "scanError");
    EXPECT_TRUE(shown(error));
    EXPECT_TRUE(error->text().startsWith("Home: "));
}

TEST_F(ViewsTest, ScanningStates) {
    AppModel& model = open();
    const FoundLibrary lib = library("/media/d/Holiday.photoslibrary");
    finishSearch({lib});
    model.startScan(lib);
    // The scanning screen is current as soon as startScan returns, before the engine has even seen
    // the call. It shows the first-stage sentence and an indeterminate indicator only.
    ScanningView* view = window->content()->scanning();
    ASSERT_EQ(window->content()->currentWidget(), view);
    EXPECT_EQ(child<QLabel>(view, "scanTitle")->text(), "Scanning Holiday");
    EXPECT_TRUE(shown(child<QProgressBar>(view, "workingIndicator")));
    EXPECT_EQ(child<QProgressBar>(view, "workingIndicator")->accessibleName(), "Working");
    EXPECT_FALSE(shown(child<QProgressBar>(view, "scanProgressBar")));
    EXPECT_EQ(child<QLabel>(view, "stageSentence")->text(),
              "Copying the library's database to a private place. The library itself is not opened.");
    EXPECT_FALSE(shown(child<QLabel>(view, "waitingNote")));

    auto call = h.engine->waitForCall(Kind::scan);
    // A report with a zero total keeps the indeterminate indicator, and the determinate bar stays
    // hidden.
    call->report({ScanStage::checkingFiles, 0, 0, false});
    ASSERT_TRUE(waitUntil([&] { return model.scanProgress()->stage == ScanStage::checkingFiles; }));
    EXPECT_TRUE(shown(child<QProgressBar>(view, "workingIndicator")));
    // With a count of 120 and a total of 4000, the determinate bar appears, labelled by stage,
    // with "120 of 4000 items". The true flag shows the waiting note.
    call->report({ScanStage::checkingFiles, 120, 4000, true});
    ASSERT_TRUE(waitUntil([&] { return model.scanProgress()->total == 4000; }));
    EXPECT_TRUE(shown(child<QProgressBar>(view, "scanProgressBar")));
    EXPECT_EQ(child<QProgressBar>(view, "scanProgressBar")->accessibleName(), "Checking files");
    EXPECT_EQ(child<QLabel>(view, "scanCount")->text(), "120 of 4000 items");
    EXPECT_TRUE(shown(child<QLabel>(view, "waitingNote")));

    auto* stop = child<QPushButton>(view, "stopScan");
    // The stop button's position is recorded so the test can check that hiding the waiting note
    // does not shift the layout.
    const QPoint before = stop->pos();
    call->report({ScanStage::checkingFiles, 130, 4000, false});
    ASSERT_TRUE(waitUntil([&] { return !model.scanProgress()->waitingForDisk; }));
    EXPECT_FALSE(shown(child<QLabel>(view, "waitingNote")));
    EXPECT_EQ(stop->pos(), before);  // nothing moves

    EXPECT_EQ(stop->shortcut(), QKeySequence(Qt::Key_Escape));
    // Clicking stop disables the button and changes its text at once. The scan call is never
    // finished, so the model later reports the stop as slow and the slowStop note appears.
    stop->click();
    EXPECT_EQ(stop->text(), "Stopping\u2026");
    EXPECT_FALSE(stop->isEnabled());
    EXPECT_FALSE(shown(child<QLabel>(view, "slowStop")));
    ASSERT_TRUE(waitUntil([&] { return model.stopIsSlow(); }));
    EXPECT_TRUE(shown(child<QLabel>(view, "slowStop")));
}

TEST_F(ViewsTest, ResultsHeaderTabsAndOverview) {
    ScanResultBuilder b("Holiday");
    for (int pk = 1; pk <= 3; ++pk) b.photo(pk, "IMG_" + std::to_string(pk) + ".JPG");
    // Photo 3 is marked missing, which gives the Missing or Limited tab exactly one row.
    b.missing(3);
    b.album(10, "Rome", std::nullopt, {1, 3});
    LibraryScanResult scan = b.build();
    // The interrupted-originals state is set only on this copy of the result. It disables Export,
    // explains why in the tooltip and removes the shortcut.
    scan.originals.state = OriginalsReport::State::interrupted("The disk \"D\" stopped answering.");
    scan.snapshot.schema.photosVersionText = "Photos 8 (macOS 13)";
    AppModel& model = results(scan, library("/media/d/Holiday.photoslibrary"));
    ResultsView* view = window->content()->results();
    EXPECT_EQ(view->titleText(), "Holiday");
    EXPECT_EQ(view->placeText(), QString::fromStdString(model.scannedLibrary()->placeText()));
    EXPECT_FALSE(view->exportButton()->isEnabled());
    EXPECT_EQ(view->exportButton()->toolTip(), "The scan did not finish. Connect the drive and scan again first.");
    EXPECT_EQ(view->exportButton()->shortcut(), QKeySequence());
    EXPECT_EQ(view->exportButton()->text(), "Export\u2026");
    QStringList titles;
    for (int i = 0; i < view->tabs()->count(); ++i) titles << view->tabs()->tabText(i);
    EXPECT_EQ(titles, (QStringList{"Overview", "Albums", "Missing or Limited", "Compare"}));

    auto* overview = view->tabs()->widget(0);
    EXPECT_EQ(child<QLabel>(overview, "libraryFormat")->text(), "Library format: Photos 8 (macOS 13).");
    auto* again = child<QPushButton>(overview, "scanAgain");
    EXPECT_TRUE(again);
    auto lines = overview->findChildren<QLabel*>("summaryLine");
    EXPECT_FALSE(lines.isEmpty());

    // Tab index 2 corresponds to the model's notSaved tab. That tab loads asynchronously, so the
    // test waits for it to leave "loading" first.
    view->tabs()->setCurrentIndex(2);
    EXPECT_EQ(model.tab(), AppModel::ResultTab::notSaved);
    auto* problems = qobject_cast<ProblemsTab*>(view->tabs()->widget(2));
    ASSERT_TRUE(waitUntil([&] { return problems->state() != "loading"; }));
    EXPECT_EQ(problems->state(), "items");
    EXPECT_EQ(problems->table()->itemModel()->rowCount(), 1);

    // Scan Again resets the tab to the overview.
    again->click();
    EXPECT_EQ(model.screen(), AppModel::Screen::scanning);
    h.engine->waitForCall(Kind::scan, 2)->finish(b.build());
    ASSERT_TRUE(waitUntil([&] { return model.screen() == AppModel::Screen::results; }));
    EXPECT_EQ(view->tabs()->currentIndex(), 0);
    EXPECT_TRUE(view->exportButton()->isEnabled());
    EXPECT_TRUE(view->exportButton()->toolTip().isEmpty());

    // Back returns to sources and clears the current scan.
    view->backButton()->click();
    EXPECT_EQ(model.screen(), AppModel::Screen::sources);
    EXPECT_FALSE(model.scan());
}

TEST_F(ViewsTest, AlbumsTabSelections) {
    ScanResultBuilder b("Holiday");
    for (int pk = 1; pk <= 3; ++pk) b.photo(pk, "IMG_" + std::to_string(pk) + ".JPG");
    // Photo 2 is missing and photo 3 has only a smaller copy. Rome holds photos 1 to 3, so two of
    // them lack originals and Rome's tooltip reads "2 without original".
    b.missing(2);
    b.smallerCopyOnly(3);
    b.folder(10, "Trips");
    b.album(11, "Rome", 10, {1, 2, 3});
    b.album(12, "Empty", std::nullopt, {});
    // The lost-entry count goes on the last album added, "Empty", and shows in its second column.
    b.snapshot().albums.back().lostEntries = 2;
    AlbumsTab tab(std::make_shared<const LibraryScanResult>(b.build()));
    tab.show();
    EXPECT_EQ(tab.detailState(), "choose");
    auto* model = tab.treeModel();
    EXPECT_EQ(model->index(0, 0).data().toString(), "All Items");
    EXPECT_EQ(model->index(1, 0).data().toString(), "In No Album");
    EXPECT_EQ(model->index(2, 0).data().toString(), "Albums");
    const QModelIndex rome = model->indexOf(11);
    ASSERT_TRUE(rome.isValid());
    EXPECT_EQ(rome.sibling(rome.row(), 1).data(Qt::ToolTipRole).toString(), "2 without original");
    const QModelIndex empty = model->indexOf(12);
    EXPECT_TRUE(empty.sibling(empty.row(), 1).data().toString().contains("2 entries lost"));

    // Item lists load asynchronously: "loading" first, then "items" with a count line. A folder
    // (id 10) switches state immediately, with no loading.
    tab.select(ViewTexts::allItemsID);
    EXPECT_EQ(tab.detailState(), "loading");
    ASSERT_TRUE(waitUntil([&] { return !tab.isLoading(); }));
    EXPECT_EQ(tab.detailState(), "items");
    EXPECT_EQ(tab.countLine(), "3 items");
    tab.select(10);
    EXPECT_EQ(tab.detailState(), "folder");
    tab.select(12);
    ASSERT_TRUE(waitUntil([&] { return !tab.isLoading(); }));
    EXPECT_EQ(tab.detailState(), "empty");
    // A quick change of album drops the first answer.
    tab.select(11);
    tab.select(ViewTexts::inNoAlbumID);
    ASSERT_TRUE(waitUntil([&] { return !tab.isLoading(); }));
    spin(std::chrono::milliseconds(20));
    EXPECT_EQ(tab.selection(), ViewTexts::inNoAlbumID);
    EXPECT_EQ(tab.detailState(), "empty");  // every photo is in Rome

    // With one photo and no albums, the Albums heading gets a single explanatory child row.
    ScanResultBuilder none;
    none.photo(1, "a.jpg");
    AlbumsTab bare(std::make_shared<const LibraryScanResult>(none.build()));
    const QModelIndex heading = bare.treeModel()->albumsHeading();
    EXPECT_EQ(bare.treeModel()->index(0, 0, heading).data().toString(),
              "This library has no albums of its own, or none could be read.");
}

TEST_F(ViewsTest, ItemTableCells) {
    ItemTable table;
    ItemRow fine;
    fine.id = 1;
    fine.name = "a.jpg";
    fine.status = "Original present";
    fine.isFine = true;
    ItemRow missing;
    missing.id = 2;
    missing.name = "b.jpg";
    missing.date = testsupport::utcDate(2023, 1, 5);
    missing.status = "Missing: not in this copy of the library";
    // The fine row has no date, so its date cell reads "No date". The status text doubles as the
    // tooltip. Only the fine row's status cell carries a foreground colour. Names are selectable,
    // status cells are not, and sorting is off.
    table.setRows({fine, missing});
    auto* m = table.itemModel();
    EXPECT_EQ(m->headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), "Name");
    EXPECT_EQ(m->headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), "Date");
    EXPECT_EQ(m->headerData(2, Qt::Horizontal, Qt::DisplayRole).toString(), "What is here");
    EXPECT_EQ(m->index(0, 1).data().toString(), "No date");
    EXPECT_EQ(m->index(1, 2).data(Qt::ToolTipRole).toString(), "Missing: not in this copy of the library");
    EXPECT_TRUE(m->index(0, 2).data(Qt::ForegroundRole).isValid());
    EXPECT_FALSE(m->index(1, 2).data(Qt::ForegroundRole).isValid());
    EXPECT_TRUE(m->flags(m->index(0, 0)) & Qt::ItemIsSelectable);
    EXPECT_FALSE(m->flags(m->index(0, 2)) & Qt::ItemIsSelectable);
    EXPECT_FALSE(table.isSortingEnabled());
}

TEST_F(ViewsTest, CompareTabMenuAndResult) {
    ScanResultBuilder b("Holiday");
    b.photo(1, "IMG_1.JPG");
    const FoundLibrary here = library("/media/disk/Holiday.photoslibrary");
    // Only this library is known, so the compare menu holds one placeholder action. Both the menu
    // and its button are kept at most 240 pixels wide.
    AppModel& model = results(b.build(), here);
    ResultsView* view = window->content()->results();
    view->tabs()->setCurrentIndex(3);
    auto* tab = qobject_cast<CompareTab*>(view->tabs()->widget(3));
    ASSERT_TRUE(tab);
    EXPECT_LE(tab->compareWithButton()->maximumWidth(), 240);
    EXPECT_LE(tab->menu()->maximumWidth(), 240);
    ASSERT_EQ(tab->menu()->actions().size(), 1);
    EXPECT_EQ(tab->menu()->actions()[0]->text(), "No other library found");
    EXPECT_FALSE(shown(child<QPushButton>(tab, "stopCompare")));

    // Another library appears after a search.
    FoundLibrary other = library("/media/other/A very long library name that will not fit in the menu at all.photoslibrary");
    // Going back runs a second find that now returns both libraries, and the rescan is scan call
    // 2. The tab is looked up again after the new results rather than reusing the earlier pointer.
    model.backToLibraries();
    finishSearch({here, other}, {}, 2);
    model.startScan(here);
    h.engine->waitForCall(Kind::scan, 2)->finish(b.build());
    ASSERT_TRUE(waitUntil([&] { return model.screen() == AppModel::Screen::results; }));
    view->tabs()->setCurrentIndex(3);
    tab = qobject_cast<CompareTab*>(view->tabs()->widget(3));
    ASSERT_EQ(tab->menu()->actions().size(), 1);
    EXPECT_EQ(tab->menu()->actions()[0]->data().toString(), QString::fromStdString(other.name) + ", " +
                                                                 QString::fromStdString(other.placeText()));
    EXPECT_LE(tab->menu()->sizeHint().width(), 240);

    // Choosing the other library starts a comparison, during which Compare With is disabled and
    // Choose Another and stop are available. The other library's scan is call 3. sameAssetCount is
    // set before it finishes, so the fifth section, "The same in both", reports one item.
    tab->menu()->actions()[0]->trigger();
    EXPECT_TRUE(model.isComparing());
    EXPECT_FALSE(tab->compareWithButton()->isEnabled());
    EXPECT_TRUE(child<QPushButton>(tab, "chooseAnother")->isEnabled());
    EXPECT_TRUE(shown(child<QPushButton>(tab, "stopCompare")));
    EXPECT_EQ(child<QProgressBar>(tab, "comparingIndicator")->accessibleName(), "Comparing");
    h.engine->comparisonAnswer.sameAssetCount = 1;
    h.engine->waitForCall(Kind::scan, 3)->finish(b.build());
    ASSERT_TRUE(waitUntil([&] { return model.comparison().has_value(); }));
    EXPECT_TRUE(child<QLabel>(tab, "comparedWith")->text().startsWith("Compared with A very long"));
    auto* sections = tab->sectionsModel();
    ASSERT_EQ(sections->rowCount(), 5);
    EXPECT_EQ(sections->item(4)->text(), "The same in both");
    EXPECT_EQ(sections->item(4)->child(0)->text(),
              "1 item and 0 albums and folders. 0 items are only in the other library.");
}

}  // namespace
