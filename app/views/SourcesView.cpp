/*
 * Builds the library list screen: a header with search controls, notices, a three-page main area
 * and a bottom list of search problems. `LibraryRow` shows one found library; its Scan button runs
 * a callback given by the view. `SourcesView::refresh` runs on every model change. It sets
 * visibility and the main page, then rebuilds the rows or the issues only when the model's vectors
 * differ from the copies kept in `shownLibraries_` and `shownIssues_`. `showEvent` asks the model
 * to recheck disk access each time the screen appears.
 */
#include "app/views/SourcesView.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "app/views/ViewTexts.h"
#include "app/views/Widgets.h"

namespace snapwarden {

namespace {

// A sunken horizontal rule used between the header and the list and above the issues area.
QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

}  // namespace

// ---- LibraryRow

LibraryRow::LibraryRow(const FoundLibrary& library, std::function<void()> scan, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("libraryRow"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(4, 3, 4, 3);
    auto* text = new QVBoxLayout;
    text->setSpacing(3);
    auto* name = new QLabel(toQString(library.name), this);
    name->setObjectName(QStringLiteral("libraryName"));
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    name->setTextFormat(Qt::PlainText);
    text->addWidget(name);
    facts_ = Style::secondaryLabel(ViewTexts::factsLine(library), this);
    facts_->setObjectName(QStringLiteral("factsLine"));
    text->addWidget(facts_);
    // The full path is kept apart from the label, because the label only ever holds an elided form
    // of it.
    path_ = QString::fromStdString(library.url.string());
    pathLabel_ = new QLabel(this);
    pathLabel_->setObjectName(QStringLiteral("libraryPath"));
    pathLabel_->setTextFormat(Qt::PlainText);
    pathLabel_->setToolTip(path_);
    // An ignored horizontal size policy lets a long path shrink with the row instead of widening
    // it; `elidePath` then fits the text.
    pathLabel_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    Style::secondary(pathLabel_);
    Style::smaller(pathLabel_);
    text->addWidget(pathLabel_);
    for (const auto& note : ViewTexts::rowNotes(library)) {
        if (note.isWarning)
            text->addWidget(new WarningLine(note.text, this));
        else
            text->addWidget(new InfoLine(note.text, this));
    }
    layout->addLayout(text, 1);
    scan_ = new QPushButton(QStringLiteral("Scan"), this);
    scan_->setObjectName(QStringLiteral("scanButton"));
    scan_->setAccessibleName(QStringLiteral("Scan ") + toQString(library.name));
    // Legacy libraries and libraries with an access problem get a disabled button.
    scan_->setEnabled(ViewTexts::canScan(library));
    // The callback is moved into the lambda, so the row owns it for as long as the button exists.
    connect(scan_, &QPushButton::clicked, this, [scan = std::move(scan)] { scan(); });
    layout->addWidget(scan_, 0, Qt::AlignTop);
    // Called once here, before the first layout, and again on each resize.
    elidePath();
}

QString LibraryRow::factsText() const { return facts_->text(); }

void LibraryRow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    elidePath();
}

void LibraryRow::elidePath() {
    // Before layout the label can be narrow or zero wide. The 80-pixel floor keeps some of the
    // path visible instead of eliding it to nothing.
    const int width = std::max(pathLabel_->width(), 80);
    pathLabel_->setText(pathLabel_->fontMetrics().elidedText(path_, Qt::ElideMiddle, width));
}

// ---- SourcesView

SourcesView::SourcesView(AppModel* model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName(QStringLiteral("sources"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(16, 16, 16, 16);
    auto* title = Style::title(QStringLiteral("Choose a library to scan"), 4, this);
    title->setObjectName(QStringLiteral("sourcesTitle"));
    title->setWordWrap(false);
    header->addWidget(title);
    header->addStretch(1);
    finding_ = Style::busyBar(QStringLiteral("Looking for libraries"), this);
    finding_->setObjectName(QStringLiteral("findingIndicator"));
    finding_->setMaximumWidth(60);
    header->addWidget(finding_);
    lookAgain_ = new QPushButton(QStringLiteral("Look Again"), this);
    lookAgain_->setObjectName(QStringLiteral("lookAgain"));
    connect(lookAgain_, &QPushButton::clicked, this, [this] {
        // Starts a new search with no extra locations; the false second argument is passed as is.
        if (model_) model_->lookForLibraries({}, false);
    });
    header->addWidget(lookAgain_);
    choose_ = new QPushButton(QStringLiteral("Choose a Library\u2026"), this);
    choose_->setObjectName(QStringLiteral("chooseLibrary"));
    connect(choose_, &QPushButton::clicked, this, [this] {
        if (model_) model_->chooseLibrary();
    });
    header->addWidget(choose_);
    layout->addLayout(header);

    scanError_ = new WarningLine({}, this);
    scanError_->setObjectName(QStringLiteral("scanError"));
    scanError_->setContentsMargins(16, 0, 16, 8);
    layout->addWidget(scanError_);

    accessNotice_ = new QWidget(this);
    accessNotice_->setObjectName(QStringLiteral("accessNotice"));
    auto* notice = new QHBoxLayout(accessNotice_);
    notice->setContentsMargins(16, 0, 16, 8);
    notice->addWidget(new WarningLine(
        QStringLiteral("Full Disk Access is off, so Time Machine backups and the library on this Mac cannot be read. "
                       "Libraries on external drives still work. After you turn it on, come back here: the list "
                       "updates by itself."),
        accessNotice_), 1);
    auto* settings = new QPushButton(QStringLiteral("Open System Settings"), accessNotice_);
    settings->setObjectName(QStringLiteral("openSettings"));
    // The settings button exists everywhere but only shows where the platform has the access gate.
    settings->setVisible(platformHasFullDiskAccessGate);
    connect(settings, &QPushButton::clicked, this, [] { openFullDiskAccessSettings(); });
    notice->addWidget(settings, 0, Qt::AlignTop);
    layout->addWidget(accessNotice_);

    layout->addWidget(divider(this));

    // Page order is fixed: 0 is the busy state, 1 the empty state and 2 the scrolling list.
    // `refresh` and `mainArea` both depend on these indices.
    main_ = new QStackedWidget(this);
    main_->addWidget(new BusyState(QStringLiteral("Looking for libraries on your disks\u2026"), main_));
    main_->addWidget(new EmptyState(
        Icons::allItems(), QStringLiteral("No library found"),
        QStringLiteral("Connect the drive with your library and click Look Again, or choose the library yourself. It "
                       "can be a copy from an old Mac, and it can be damaged. A Time Machine backup on a network drive "
                       "must be opened in Finder first. An older dated backup may need to be opened in Time Machine "
                       "first."),
        main_));
    auto* scroll = new QScrollArea(main_);
    scroll->setObjectName(QStringLiteral("libraryList"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    listPage_ = new QWidget(scroll);
    listLayout_ = new QVBoxLayout(listPage_);
    listLayout_->setContentsMargins(16, 8, 16, 8);
    scroll->setWidget(listPage_);
    main_->addWidget(scroll);
    layout->addWidget(main_, 1);

    issuesArea_ = new QWidget(this);
    auto* issues = new QVBoxLayout(issuesArea_);
    issues->setContentsMargins(0, 0, 0, 0);
    issues->setSpacing(0);
    issues->addWidget(divider(issuesArea_));
    issuesScroll_ = new QScrollArea(issuesArea_);
    issuesScroll_->setObjectName(QStringLiteral("issuesArea"));
    issuesScroll_->setWidgetResizable(true);
    issuesScroll_->setFrameShape(QFrame::NoFrame);
    // Limited to 110 pixels with an always-on scroll bar, so a long problem list scrolls instead
    // of pushing the library list away.
    issuesScroll_->setMaximumHeight(110);
    issuesScroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto* issuesPage = new QWidget(issuesScroll_);
    issuesLayout_ = new QVBoxLayout(issuesPage);
    issuesLayout_->setContentsMargins(12, 12, 12, 12);
    issuesLayout_->setSpacing(4);
    issuesScroll_->setWidget(issuesPage);
    issues->addWidget(issuesScroll_);
    layout->addWidget(issuesArea_);

    connect(model, &AppModel::changed, this, &SourcesView::refresh);
    refresh();
}

void SourcesView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Rechecks on every show, which lets the notice go away after access is granted elsewhere and
    // the user comes back.
    if (model_) model_->checkFullDiskAccess();
}

void SourcesView::refresh() {
    if (!model_) return;
    const bool finding = model_->isFinding();
    finding_->setVisible(finding);
    lookAgain_->setEnabled(!finding);
    scanError_->setVisible(model_->scanError().has_value());
    if (model_->scanError()) scanError_->setText(toQString(*model_->scanError()));
    accessNotice_->setVisible(!model_->hasFullDiskAccess());

    const auto& found = model_->found();
    // With no libraries the page depends on the search: page 0 while searching, page 1 once it has
    // ended empty.
    if (found.libraries.empty())
        main_->setCurrentIndex(finding ? 0 : 1);
    else
        main_->setCurrentIndex(2);
    // Rebuilds only on a real change, so repeated change signals do not throw away rows and their
    // scroll position.
    if (found.libraries != shownLibraries_) rebuildList();

    if (found.issues != shownIssues_) {
        shownIssues_ = found.issues;
        // Takes out and deletes every layout item, including the stretch added last time, before
        // adding the new lines.
        while (QLayoutItem* item = issuesLayout_->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        for (const auto& issue : found.issues) issuesLayout_->addWidget(new WarningLine(toQString(issue.message)));
        issuesLayout_->addStretch(1);
    }
    // The issues area hides entirely when there are no problems, divider included.
    issuesArea_->setVisible(!found.issues.empty());
}

void SourcesView::rebuildList() {
    // The copy taken here is what later `refresh` calls compare against.
    shownLibraries_ = model_->found().libraries;
    while (QLayoutItem* item = listLayout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const auto& section : ViewTexts::librarySections(shownLibraries_)) {
        auto* heading = Style::title(section.heading, 0, listPage_);
        heading->setObjectName(QStringLiteral("sectionHeading"));
        listLayout_->addWidget(heading);
        for (const auto& library : section.libraries) {
            // Each row captures a QPointer and its own copy of the library, so a click after the
            // model is gone does nothing.
            QPointer<AppModel> model = model_;
            listLayout_->addWidget(new LibraryRow(library, [model, library] {
                if (model) model->startScan(library);
            }, listPage_));
        }
        // This string must match the Time Machine heading produced by `librarySections`, or the
        // note never appears.
        if (section.heading == QLatin1String("In Time Machine backups")) {
            auto* note = Style::secondaryLabel(
                QStringLiteral("Only the latest backup and any you have opened are listed. To use an older date, "
                               "open it in Time Machine first, then click Look Again."),
                listPage_);
            note->setObjectName(QStringLiteral("timeMachineNote"));
            listLayout_->addWidget(note);
        }
    }
    listLayout_->addStretch(1);
}

QString SourcesView::mainArea() const {
    switch (main_->currentIndex()) {
    case 0: return QStringLiteral("searching");
    case 1: return QStringLiteral("nothing");
    default: return QStringLiteral("list");
    }
}

// Finds every row under the list page, in the order the children were created.
QList<LibraryRow*> SourcesView::rows() const { return listPage_->findChildren<LibraryRow*>(); }

QStringList SourcesView::sectionHeadings() const {
    QStringList out;
    for (auto* label : listPage_->findChildren<QLabel*>(QStringLiteral("sectionHeading"))) out << label->text();
    return out;
}

}  // namespace snapwarden
