/*
 * Tests for VantorEngine. A scan runs each selected module over the source for today and the older
 * sources, and turns each thrown error or warning into an issue. It also records a finding per
 * older source, compares the items, reports progress and stops on cancel. FakeSource and
 * FakeModule stand in for SourceAccess and VantorModule: FakeSource hands out one store file,
 * none, or a set error, together with set unverified places. FakeModule runs a per-source-id
 * behaviour, or else returns one default item, and counts its calls. Progress records every
 * handler call so the tests can compare exact labels and fractions.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>

#include "exhibit-engine/sqlite/SQLiteReaderError.h"
#include "recovery-engine/recovery/VantorEngine.h"
#include "recovery-engine/sources/VantorError.h"

using namespace vantor;
using platform::Date;

namespace {

// A source that hands out one store file (or none, or a failure) and the
// older-layout places it is told to have.
class FakeSource final : public SourceAccess {
public:
    // The id is reused as the path, the relative name and the "Snapshot <id>" label, so each fake
    // is told apart by its id alone. hasStore false makes storeFiles return nothing, which the
    // engine must report as a finding with storePresent false and no module call.
    FakeSource(std::string id, std::optional<Date> date, bool hasStore = true)
        : source_{id, VantorSourceKind::timeMachine, "Snapshot " + id, date, "/x/" + id, false, std::nullopt},
          hasStore_(hasStore) {}

    VantorSource source() const override { return source_; }
    std::vector<StoreFile> storeFiles(const StoreLocation&) const override {
        // refuse is checked first, so a refusing source throws even when it has a store; the tests
        // expect that throw to become an issue rather than end the scan.
        if (refuse) throw *refuse;
        if (!hasStore_) return {};
        return {StoreFile{"/x/" + source_.id + "/store", source_.id + "/store", false}};
    }
    std::optional<StoreFile> companionFile(const std::string&, const StoreFile&) const override { return std::nullopt; }
    // Places are returned whether or not a store file exists, so a source can report older layouts
    // on its own.
    std::vector<StoreLocation::UnverifiedPlace> unverifiedFinds(const StoreLocation&) const override { return places; }

    VantorSource source_;
    bool hasStore_;
    std::optional<VantorError> refuse;
    std::vector<StoreLocation::UnverifiedPlace> places;
};

// A reader whose behaviour per source id is set by the test.
class FakeModule final : public VantorModule {
public:
    using Behaviour = std::function<std::vector<StoreItem>(RunControl&)>;

    explicit FakeModule(VantorAppID app) : app_(app) {}
    VantorAppID app() const override { return app_; }
    StoreLocation storeLocation() const override { return location; }
    // The EXPECT makes every test fail if the engine ever calls a module with an empty file list,
    // for example for a source without a store.
    std::vector<StoreItem> items(const SourceAccess& source, const std::vector<StoreFile>& files,
                                 RunControl& control) const override {
        EXPECT_FALSE(files.empty());
        ++calls;
        const auto found = behaviour.find(source.source().id);
        // Without a set behaviour, each source yields one item keyed "k" whose second field
        // carries the source id.
        if (found != behaviour.end()) return found->second(control);
        return {StoreItem("k", "h-" + source.source().id, "x", "Item", std::nullopt, std::nullopt, std::nullopt,
                          std::nullopt, std::nullopt)};
    }

    VantorAppID app_;
    StoreLocation location = StandardLocations::safari();
    std::map<std::string, Behaviour> behaviour;
    // mutable because items is const; tests read it to prove that a module was never run, as with
    // a duplicate app or after a cancel.
    mutable int calls = 0;
};

struct Progress {
    std::vector<std::pair<std::string, std::optional<double>>> calls;
    // The lambda captures this, so the Progress must outlive every RunControl built from its
    // handler.
    RunControl::Handler handler() {
        return [this](const std::string& label, std::optional<double> fraction) { calls.emplace_back(label, fraction); };
    }
};

// Non-owning pointers: the shared_ptrs passed in must stay alive until the scan returns.
std::vector<const SourceAccess*> pointers(const std::vector<std::shared_ptr<FakeSource>>& sources) {
    std::vector<const SourceAccess*> out;
    for (const auto& s : sources) out.push_back(s.get());
    return out;
}

StoreItem plainItem(const std::string& key) {
    return StoreItem(key, "h", "x", key, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

}  // namespace

TEST(VantorEngine, KeepsOneModulePerAppInAppOrder) {
    auto memos = std::make_shared<FakeModule>(VantorAppID::voiceMemos);
    auto contacts = std::make_shared<FakeModule>(VantorAppID::contacts);
    auto contacts2 = std::make_shared<FakeModule>(VantorAppID::contacts);
    // The duplicate contacts module and the null entry are dropped. The first module for an app is
    // kept, and modules are ordered by app, not by input order.
    const VantorEngine engine({memos, contacts, contacts2, nullptr});
    ASSERT_EQ(engine.modules().size(), 2u);
    EXPECT_EQ(engine.modules()[0].get(), contacts.get());
    EXPECT_EQ(engine.modules()[1].get(), memos.get());

    FakeSource today("live", std::nullopt);
    Progress progress;
    RunControl control(progress.handler());
    // A std::nullopt selection means every module runs.
    const auto report = engine.scan(std::nullopt, &today, std::vector<const SourceAccess*>{}, control);
    ASSERT_EQ(report.modules.size(), 2u);
    EXPECT_EQ(report.modules[0].app, VantorAppID::contacts);
    EXPECT_EQ(contacts2->calls, 0);
    // Each module starts at index/count: with two modules that is 0.0 and 0.5, and "Done" is
    // always reported with 1.0.
    EXPECT_EQ(progress.calls, (std::vector<std::pair<std::string, std::optional<double>>>{
                                  {"Looking at Contacts", 0.0}, {"Looking at Voice Memos", 0.5}, {"Done", 1.0}}));
    // With no older sources, report.sources holds only today's source.
    EXPECT_EQ(report.sources, std::vector<VantorSource>{today.source()});

    // An empty selection runs nothing but still says "Done".
    Progress none;
    RunControl quiet(none.handler());
    // An empty set selects no app, unlike std::nullopt.
    const auto empty = engine.scan(std::set<VantorAppID>{}, &today, std::vector<const SourceAccess*>{}, quiet);
    EXPECT_TRUE(empty.modules.empty());
    EXPECT_TRUE(empty.issues.empty());
    EXPECT_EQ(none.calls, (std::vector<std::pair<std::string, std::optional<double>>>{{"Done", 1.0}}));

    const auto one = engine.scan(std::set<VantorAppID>{VantorAppID::voiceMemos}, &today, std::vector<const SourceAccess*>{}, quiet);
    ASSERT_EQ(one.modules.size(), 1u);
    EXPECT_EQ(one.modules[0].app, VantorAppID::voiceMemos);
}

TEST(VantorEngine, ErrorsBecomeIssues) {
    auto module = std::make_shared<FakeModule>(VantorAppID::contacts);
    struct Case {
        std::string id;
        std::function<void()> thrower;
        ScanIssueKind kind;
        std::string message;
    };
    // Each case pairs a thrown error with the issue kind and message expected for it. The layout
    // case expects a message built with an empty table list, so the message must not depend on the
    // table names. A plain std::runtime_error falls back to unreadable with its what() text.
    const std::vector<Case> cases = {
        {"pw", [] { throw VantorError::passwordRequired("pw"); }, ScanIssueKind::needsPassword,
         VantorError::passwordRequired("pw").message()},
        {"wrong", [] { throw VantorError::wrongPassword("wrong"); }, ScanIssueKind::wrongPassword,
         "The backup password is not correct."},
        {"denied", [] { throw VantorError::permissionDenied("/p"); }, ScanIssueKind::permissionDenied,
         VantorError::permissionDenied("/p").message()},
        {"unreadable", [] { throw VantorError::unreadable("/u", "bad"); }, ScanIssueKind::unreadable,
         "\"/u\" could not be read: bad"},
        {"layout", [] { throw VantorError::missingTables(VantorAppID::contacts, {"ABPerson"}); },
         ScanIssueKind::unsupportedVersion, VantorError::missingTables(VantorAppID::contacts, {}).message()},
        {"cancel", [] { throw VantorError::cancelled(); }, ScanIssueKind::cancelled, "The scan was cancelled."},
        {"sqlite", [] { throw courtleaf::SQLiteReaderError::openFailed("file is not a database"); },
         ScanIssueKind::unreadable, courtleaf::SQLiteReaderError::openFailed("file is not a database").message()},
        {"other", [] { throw std::runtime_error("something else"); }, ScanIssueKind::unreadable, "something else"},
    };
    std::vector<std::shared_ptr<FakeSource>> sources;
    for (const Case& c : cases) {
        sources.push_back(std::make_shared<FakeSource>(c.id, Date{1}));
        // The thrower is captured by value because c is a loop reference that ends with each pass.
        module->behaviour[c.id] = [thrower = c.thrower](RunControl&) -> std::vector<StoreItem> {
            thrower();
            return {};
        };
    }
    FakeSource today("live", std::nullopt);
    // A failure to list today's files gives the first issue, with neither app nor source set, and
    // leaves todayCount empty.
    today.refuse = VantorError::permissionDenied("/home");
    auto refusing = std::make_shared<FakeSource>("refusing", Date{1});
    refusing->refuse = VantorError::unreadable("/r", "gone");
    sources.push_back(refusing);

    RunControl control;
    const auto report = VantorEngine({module}).scan(std::nullopt, &today, pointers(sources), control);
    ASSERT_EQ(report.modules.size(), 1u);
    const ModuleReport& m = report.modules[0];
    // One issue per case, plus today's refusal at the front and the refusing older source at the
    // end.
    ASSERT_EQ(m.issues.size(), cases.size() + 2);
    EXPECT_EQ(m.issues[0], (ScanIssue{ScanIssueKind::permissionDenied, std::nullopt, std::nullopt,
                                      VantorError::permissionDenied("/home").message()}));
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(m.issues[i + 1], (ScanIssue{cases[i].kind, VantorAppID::contacts, cases[i].id, cases[i].message}));
    EXPECT_EQ(m.issues.back(), (ScanIssue{ScanIssueKind::unreadable, VantorAppID::contacts, std::string("refusing"),
                                          "\"/r\" could not be read: gone"}));
    EXPECT_FALSE(m.todayCount);
    // Findings cover only the older sources, the refusing one included. A source whose read threw
    // counts as having no store.
    ASSERT_EQ(m.findings.size(), cases.size() + 1);
    for (const auto& f : m.findings) EXPECT_FALSE(f.storePresent);
    EXPECT_TRUE(m.items.empty());
    // Every issue here belongs to the module; the scan-level list stays empty.
    EXPECT_TRUE(report.issues.empty());
}

TEST(VantorEngine, FindingsWarningsAndNotices) {
    auto module = std::make_shared<FakeModule>(VantorAppID::safari);
    FakeSource today("live", std::nullopt);
    // Dates 30, 20, 10 and 5. tm-c has no store, so its finding is {tm-c, 0, false} and it is
    // never read.
    auto a = std::make_shared<FakeSource>("tm-a", Date{30});
    auto b = std::make_shared<FakeSource>("tm-b", Date{20});
    auto c = std::make_shared<FakeSource>("tm-c", Date{10}, false);
    auto d = std::make_shared<FakeSource>("tm-d", Date{5});
    const auto warn = [](const std::vector<std::string>& texts, std::vector<StoreItem> items) {
        return [texts, items](RunControl& control) {
            for (const auto& t : texts) control.warn(t);
            return items;
        };
    };
    module->behaviour["live"] = warn({"W0"}, {plainItem("k")});
    module->behaviour["tm-a"] = warn({"W1", "W2"}, {plainItem("gone")});
    module->behaviour["tm-b"] = warn({"W1"}, {});
    // Repeated warning texts are kept once per module, at their first source in scan order: W1
    // from tm-b and W2 and W0 from tm-d are dropped, so only W3 is new.
    module->behaviour["tm-d"] = warn({"W2", "W0", "W3"}, {plainItem("gone")});

    const StoreLocation::UnverifiedPlace tabs{"Safari tab groups", "Library/Safari/SafariTabs.db",
                                              StoreLocation::MacPath::file("Library/Containers/x")};
    const StoreLocation::UnverifiedPlace earlier{"Bookmarks", "Library/A/Bookmarks", StoreLocation::MacPath::file("y")};
    today.places = {tabs};
    a->places = {tabs};
    // tabs is found in three sources and earlier only in tm-b. Each place gives one
    // unsupportedVersion notice that names every source where it was found.
    b->places = {tabs, earlier};

    RunControl control;
    const auto report = VantorEngine({module}).scan(std::nullopt, &today, pointers({a, b, c, d}), control);
    const ModuleReport& m = report.modules.at(0);
    EXPECT_EQ(m.todayCount, std::optional<std::int64_t>(1));
    EXPECT_EQ(m.findings, (std::vector<SourceFinding>{{"tm-a", 1, true}, {"tm-b", 0, true}, {"tm-c", 0, false},
                                                      {"tm-d", 1, true}}));
    std::vector<ScanIssue> expected = {
        {ScanIssueKind::unreadable, VantorAppID::safari, std::string("live"), "W0"},
        {ScanIssueKind::unreadable, VantorAppID::safari, std::string("tm-a"), "W1"},
        {ScanIssueKind::unreadable, VantorAppID::safari, std::string("tm-a"), "W2"},
        {ScanIssueKind::unreadable, VantorAppID::safari, std::string("tm-d"), "W3"},
        {ScanIssueKind::unsupportedVersion, VantorAppID::safari, std::nullopt,
         VantorEngine::unknownLayoutNotice(earlier, {b->source()})},
        {ScanIssueKind::unsupportedVersion, VantorAppID::safari, std::nullopt,
         VantorEngine::unknownLayoutNotice(tabs, {today.source(), a->source(), b->source()})},
    };
    EXPECT_EQ(m.issues, expected);
    // With several sources the notice starts with their count ("3 backups"). With one source it
    // starts with that source's label, as the next check shows.
    EXPECT_EQ(VantorEngine::unknownLayoutNotice(tabs, {today.source(), a->source(), b->source()}),
              "3 backups: Safari tab groups is kept in \"Library/Safari/SafariTabs.db\", the way an older macOS does "
              "it. Quillkeep has not been checked against that layout yet, so it could not read Safari tab groups "
              "from there. This does not mean the data is gone. Please email support@quillkeep.example with the "
              "macOS version of that Mac.");
    EXPECT_EQ(VantorEngine::unknownLayoutNotice(earlier, {b->source()}).substr(0, 24), "Snapshot tm-b: Bookmarks");

    // Only "gone" is listed: it is missing today and was found in tm-a and tm-d, in source order.
    // Today's "k" gives no row.
    ASSERT_EQ(m.items.size(), 1u);
    EXPECT_EQ(m.items[0].item.key, "gone");
    EXPECT_EQ(m.items[0].status, ItemStatus::missing);
    EXPECT_EQ(m.items[0].foundIn, (std::vector<std::string>{"tm-a", "tm-d"}));
    EXPECT_EQ(report.sources.size(), 5u);
    EXPECT_EQ(report.sources[0].id, "live");

    // Without today: no count, every row unknown, only the other sources listed.
    const auto noToday = VantorEngine({module}).scan(std::nullopt, nullptr, pointers({a, d}), control);
    EXPECT_FALSE(noToday.modules[0].todayCount);
    EXPECT_EQ(noToday.modules[0].items.at(0).status, ItemStatus::unknown);
    EXPECT_EQ(noToday.sources.size(), 2u);
}

TEST(VantorEngine, CancelAtTheThirdOfFiveSources) {
    auto contacts = std::make_shared<FakeModule>(VantorAppID::contacts);
    auto memos = std::make_shared<FakeModule>(VantorAppID::voiceMemos);
    std::vector<std::shared_ptr<FakeSource>> sources;
    // Five sources dated 1 to 5. contacts comes first by app order, so its cancel at s3 must stop
    // voice memos from running at all.
    for (int i = 1; i <= 5; ++i) sources.push_back(std::make_shared<FakeSource>("s" + std::to_string(i), Date{1.0 * i}));
    contacts->behaviour["s3"] = [](RunControl& control) -> std::vector<StoreItem> {
        control.cancel();
        control.checkCancelled();
        return {};
    };
    FakeSource today("live", std::nullopt);
    Progress progress;
    RunControl control(progress.handler());
    const auto report = VantorEngine({contacts, memos}).scan(std::nullopt, &today, pointers(sources), control);
    ASSERT_EQ(report.modules.size(), 1u);
    const ModuleReport& m = report.modules[0];
    // Findings stop at s3, the source that cancelled: s4 and s5 are never read.
    EXPECT_EQ(m.findings.size(), 3u);
    // The cancel is reported twice on the module, once for s3 and once with no source, and once
    // more at scan level because a whole module was skipped.
    ASSERT_EQ(m.issues.size(), 2u);
    EXPECT_EQ(m.issues[0], (ScanIssue{ScanIssueKind::cancelled, VantorAppID::contacts, std::string("s3"),
                                      "The scan was cancelled."}));
    EXPECT_EQ(m.issues[1], (ScanIssue{ScanIssueKind::cancelled, VantorAppID::contacts, std::nullopt,
                                      "The scan was cancelled."}));
    EXPECT_EQ(report.issues, (std::vector<ScanIssue>{{ScanIssueKind::cancelled, std::nullopt, std::nullopt,
                                                      "The scan was cancelled."}}));
    EXPECT_EQ(m.items.size(), 1u);  // what was read is still compared
    EXPECT_EQ(memos->calls, 0);
    ASSERT_FALSE(progress.calls.empty());
    // Progress still ends with "Done" at 1.0 after a cancel.
    EXPECT_EQ(progress.calls.back(), (std::pair<std::string, std::optional<double>>{"Done", 1.0}));

    // Cancelled in the last source of the last module: no scan-level issue.
    RunControl last;
    // The same cancelling behaviour now fires at the last source of the only module, so nothing
    // was skipped and no scan-level issue is expected.
    memos->behaviour["s5"] = contacts->behaviour["s3"];
    const auto lastReport = VantorEngine({memos}).scan(std::nullopt, &today, pointers(sources), last);
    EXPECT_TRUE(lastReport.issues.empty());
    EXPECT_EQ(lastReport.modules.at(0).findings.size(), 5u);
}
