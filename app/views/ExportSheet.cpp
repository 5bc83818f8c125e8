/*
 * Shows the modal export dialog. It has three stacked pages: setup, running and outcome. On every
 * model change, refresh chooses the page from the model's state and fills it. Check boxes write
 * the export options back into the model, and the buttons call the model's export actions. When
 * the setup page comes on screen, it asks the model once for its plan and destination. It does
 * this through a queued call, or through showEvent if the dialog was still hidden.
 */
#include "app/views/ExportSheet.h"

#include <QCheckBox>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFontDatabase>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "app/views/ViewTexts.h"
#include "app/views/Widgets.h"
#include "photo-engine/disk/ByteText.h"

namespace snapwarden {

namespace {
// Converts std::string text for the labels.
QString q(const std::string& text) { return QString::fromStdString(text); }

QPushButton* button(const QString& text, const char* name, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QString::fromLatin1(name));
    // With auto-default off, Enter goes only to the button explicitly made the default.
    b->setAutoDefault(false);
    return b;
}
}  // namespace

ExportSheet::ExportSheet(AppModel* model, QWidget* parent) : QDialog(parent), model_(model) {
    setObjectName(QStringLiteral("exportSheet"));
    setWindowTitle(QStringLiteral("Export"));
    setModal(true);
    setFixedWidth(560);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    pages_ = new QStackedWidget(this);
    pages_->addWidget(buildSetup());
    pages_->addWidget(buildRunning());
    pages_->addWidget(buildOutcome());
    // Only the current page counts for the sheet's height.
    for (int i = 0; i < pages_->count(); ++i)
        pages_->widget(i)->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
    connect(pages_, &QStackedWidget::currentChanged, this, [this](int index) {
        for (int i = 0; i < pages_->count(); ++i)
            pages_->widget(i)->setSizePolicy(QSizePolicy::Preferred,
                                             i == index ? QSizePolicy::Preferred : QSizePolicy::Ignored);
    });
    layout->addWidget(pages_);
    connect(model, &AppModel::changed, this, &ExportSheet::refresh);
    refresh();
}

QString ExportSheet::state() const {
    static const QString names[] = {QStringLiteral("setup"), QStringLiteral("running"), QStringLiteral("outcome")};
    // Indexed by the stack's current page, so this order must match the order of the addWidget
    // calls in the constructor.
    return names[pages_->currentIndex()];
}

void ExportSheet::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // appearPending_ is set by refresh when the setup page became current while the dialog was
    // hidden. The call is queued so it runs after showing finishes. The page is checked again
    // because it may have changed meanwhile.
    if (appearPending_ && model_ && pages_->currentIndex() == 0) {
        appearPending_ = false;
        QMetaObject::invokeMethod(this, [this] {
            if (model_ && pages_->currentIndex() == 0) model_->exportSheetAppeared();
        }, Qt::QueuedConnection);
    }
}

void ExportSheet::reject() {
    // While files are written the sheet stays: Escape is Stop.
    if (model_ && model_->isExporting()) {
        // A second Escape while a stop is already under way does nothing.
        if (!model_->isStoppingExport()) model_->stopExport();
        return;
    }
    // Outside an export, the model is told first that the sheet is hidden, and then the dialog
    // closes.
    if (model_) model_->setShowExport(false);
    QDialog::reject();
}

// ---- Building

QWidget* ExportSheet::buildSetup() {
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    layout->addWidget(Style::title(QStringLiteral("Export"), 4, page));

    auto* box = new QGroupBox(QStringLiteral("What to include"), page);
    auto* options = new QVBoxLayout(box);
    options->setContentsMargins(6, 6, 6, 6);
    options->setSpacing(6);
    // The pointer to member lets one closure tie each box to its own option field. A toggle copies
    // the model's options, changes that one field, and hands the options back.
    const auto check = [&](const QString& text, const char* name, bool ExportOptions::*field) {
        auto* c = new QCheckBox(text, box);
        c->setObjectName(QString::fromLatin1(name));
        connect(c, &QCheckBox::toggled, this, [this, field](bool on) {
            if (!model_) return;
            ExportOptions changed = model_->exportOptions();
            changed.*field = on;
            model_->setExportOptions(changed);
        });
        options->addWidget(c);
        return c;
    };
    unfiled_ = check(QStringLiteral("Photos in no album, by year"), "includeUnfiled", &ExportOptions::includeUnfiled);
    // The text depends on the scan and is set in refreshSetup.
    hidden_ = check({}, "includeHidden", &ExportOptions::includeHidden);
    trashed_ = check(QStringLiteral("Recently Deleted"), "includeTrashed", &ExportOptions::includeTrashed);
    smaller_ = check(QStringLiteral("Smaller copies, where the original is not here"), "includeSmallerCopies",
                     &ExportOptions::includeSmallerCopies);
    outside_ = check({}, "includeOutsideFiles", &ExportOptions::includeOutsideFiles);
    outside_->setToolTip(QStringLiteral("The library points at these. Only photo and video types in ordinary folders "
                                        "are offered. Tick this if you trust where the library came from."));
    people_ = check(QStringLiteral("Also put People names in the keywords"), "peopleAsKeywords",
                    &ExportOptions::peopleAsKeywords);
    people_->setToolTip(QStringLiteral(
        "Photos can import keywords from a sidecar file but not People, so names stay searchable this way."));
    layout->addWidget(box);

    auto* dest = new QHBoxLayout;
    auto* choose = button(QStringLiteral("Choose Folder\u2026"), "chooseFolder", page);
    connect(choose, &QPushButton::clicked, this, [this] {
        if (model_) model_->chooseDestination();
    });
    dest->addWidget(choose);
    destination_ = Style::secondaryLabel({}, page);
    destination_->setObjectName(QStringLiteral("destination"));
    destination_->setWordWrap(false);
    // An ignored horizontal size stops a long path from widening the fixed-width sheet.
    // refreshSetup elides the text instead.
    destination_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    dest->addWidget(destination_, 1);
    layout->addLayout(dest);

    resumeNote_ = Style::wrapping({}, page);
    resumeNote_->setObjectName(QStringLiteral("resumeNote"));
    layout->addWidget(resumeNote_);
    unfinishedWarning_ = new WarningLine({}, page);
    unfinishedWarning_->setObjectName(QStringLiteral("unfinishedWarning"));
    layout->addWidget(unfinishedWarning_);
    didNotAnswer_ = new WarningLine(
        QStringLiteral("That disk did not answer yet. A sleeping drive can take a minute: choose the folder again, "
                       "check the connection, or choose another folder."),
        page);
    didNotAnswer_->setObjectName(QStringLiteral("didNotAnswer"));
    layout->addWidget(didNotAnswer_);

    auto* plan = new QVBoxLayout;
    plan->setSpacing(4);
    working_ = new QWidget(page);
    working_->setObjectName(QStringLiteral("workingOut"));
    auto* workingRow = new QHBoxLayout(working_);
    workingRow->setContentsMargins(0, 0, 0, 0);
    auto* bar = Style::busyBar(QStringLiteral("Working out the export"), working_);
    bar->setMaximumWidth(40);
    workingRow->addWidget(bar);
    workingRow->addWidget(Style::secondaryLabel(QStringLiteral("Working out what this export holds\u2026"), working_), 1);
    plan->addWidget(working_);
    planSentence_ = Style::wrapping({}, page);
    planSentence_->setObjectName(QStringLiteral("planSentence"));
    plan->addWidget(planSentence_);
    freeLine_ = Style::secondaryLabel({}, page);
    freeLine_->setObjectName(QStringLiteral("freeLine"));
    plan->addWidget(freeLine_);
    spaceWarning_ = new WarningLine({}, page);
    spaceWarning_->setObjectName(QStringLiteral("spaceWarning"));
    plan->addWidget(spaceWarning_);
    fatWarning_ = new WarningLine(QStringLiteral("This disk is FAT, which holds about 21,000 long names in one folder "
                                                 "and no file over 4 GB. If you can, use another format."),
                                  page);
    fatWarning_->setObjectName(QStringLiteral("fatWarning"));
    plan->addWidget(fatWarning_);
    layout->addLayout(plan);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = button(QStringLiteral("Cancel"), "cancel", page);
    connect(cancel, &QPushButton::clicked, this, &ExportSheet::reject);
    buttons->addWidget(cancel);
    export_ = button(QStringLiteral("Export"), "startExport", page);
    export_->setDefault(true);
    connect(export_, &QPushButton::clicked, this, [this] {
        if (model_) model_->beginExport();
    });
    buttons->addWidget(export_);
    layout->addLayout(buttons);
    return page;
}

QWidget* ExportSheet::buildRunning() {
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    layout->addWidget(Style::title(QStringLiteral("Exporting"), 4, page));
    bar_ = new QProgressBar(page);
    bar_->setObjectName(QStringLiteral("exportProgress"));
    bar_->setAccessibleName(QStringLiteral("Export progress"));
    bar_->setTextVisible(false);
    layout->addWidget(bar_);
    count_ = new QLabel(page);
    count_->setObjectName(QStringLiteral("exportCount"));
    count_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    layout->addWidget(count_);
    resumed_ = Style::secondaryLabel({}, page);
    resumed_->setObjectName(QStringLiteral("resumedLine"));
    layout->addWidget(resumed_);
    skippedSoFar_ = Style::wrapping({}, page);
    skippedSoFar_->setObjectName(QStringLiteral("skippedSoFar"));
    layout->addWidget(skippedSoFar_);
    waiting_ = Style::wrapping(QStringLiteral("A disk is not answering at the moment. A sleeping or busy drive can "
                                              "take a minute or more, so Snapwarden keeps waiting. Nothing saved so "
                                              "far is at risk."),
                               page);
    waiting_->setObjectName(QStringLiteral("exportWaiting"));
    layout->addWidget(waiting_);
    current_ = Style::secondaryLabel({}, page);
    current_->setObjectName(QStringLiteral("currentName"));
    current_->setWordWrap(false);
    current_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    Style::smaller(current_);
    layout->addWidget(current_);
    layout->addWidget(Style::secondaryLabel(
        QStringLiteral("Stopping keeps what is saved. The folder stays marked as not finished. To continue later, run "
                       "the export again and choose the place you chose before, not the \"(incomplete)\" folder."),
        page));
    slowStop_ = Style::wrapping(QStringLiteral("Waiting for the disk to answer. This can take up to a minute."), page);
    slowStop_->setObjectName(QStringLiteral("exportSlowStop"));
    layout->addWidget(slowStop_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    stop_ = button(QStringLiteral("Stop"), "stopExport", page);
    connect(stop_, &QPushButton::clicked, this, [this] {
        if (model_) model_->stopExport();
    });
    buttons->addWidget(stop_);
    layout->addLayout(buttons);
    return page;
}

QWidget* ExportSheet::buildOutcome() {
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    heading_ = Style::title({}, 4, page);
    heading_->setObjectName(QStringLiteral("outcomeHeading"));
    layout->addWidget(heading_);
    summary_ = Style::wrapping({}, page);
    summary_->setObjectName(QStringLiteral("outcomeSummary"));
    summary_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    layout->addWidget(summary_);
    summaryWarning_ = new WarningLine({}, page);
    summaryWarning_->setObjectName(QStringLiteral("outcomeWarning"));
    layout->addWidget(summaryWarning_);
    eject_ = Style::secondaryLabel(
        QStringLiteral("If you saved to an external disk, eject it in Files before you unplug it."), page);
    eject_->setObjectName(QStringLiteral("ejectAdvice"));
    layout->addWidget(eject_);
    skipped_ = new QListWidget(page);
    skipped_->setObjectName(QStringLiteral("skippedList"));
    skipped_->setFixedHeight(160);
    skipped_->setUniformItemSizes(false);
    layout->addWidget(skipped_);
    more_ = Style::secondaryLabel({}, page);
    more_->setObjectName(QStringLiteral("skippedMore"));
    layout->addWidget(more_);
    auto* buttons = new QHBoxLayout;
    showInFiles_ = button(QStringLiteral("Show in Files"), "showInFiles", page);
    connect(showInFiles_, &QPushButton::clicked, this, [this] {
        if (model_ && model_->exportOutcome() && model_->exportOutcome()->folder)
            showInFiles(*model_->exportOutcome()->folder);
    });
    buttons->addWidget(showInFiles_);
    buttons->addStretch(1);
    tryAgain_ = button(QStringLiteral("Try Again"), "tryAgain", page);
    connect(tryAgain_, &QPushButton::clicked, this, [this] {
        if (model_) model_->beginExport();
    });
    buttons->addWidget(tryAgain_);
    chooseAnother_ = button(QStringLiteral("Choose Another Folder"), "chooseAnother", page);
    connect(chooseAnother_, &QPushButton::clicked, this, [this] {
        // The outcome is cleared first so the sheet returns to the setup page, and the plan is
        // then made again.
        if (!model_) return;
        model_->clearExportOutcome();
        model_->replan();
    });
    buttons->addWidget(chooseAnother_);
    done_ = button(QStringLiteral("Done"), "done", page);
    connect(done_, &QPushButton::clicked, this, [this] {
        // After the outcome is cleared, reject is not exporting, so it hides the sheet through the
        // model.
        if (model_) model_->clearExportOutcome();
        reject();
    });
    buttons->addWidget(done_);
    layout->addLayout(buttons);
    return page;
}

// ---- Refreshing

void ExportSheet::refresh() {
    if (!model_) return;
    // An export in progress wins over a stored outcome. For example, a second run started after a
    // failure shows page 1 even though the old outcome may still be set.
    const int page = model_->isExporting() ? 1 : model_->exportOutcome() ? 2 : 0;
    const bool appeared = page == 0 && shownPage_ != 0;
    if (page != shownPage_) {
        shownPage_ = page;
        pages_->setCurrentIndex(page);
    }
    switch (page) {
    case 0:
        refreshSetup();
        if (appeared) {
            // Snapshots the options the setup page opened with. A later difference, such as a
            // ticked box, triggers one replan, and the snapshot is then updated.
            seenOptions_ = model_->exportOptions();
            // The setup state asks for its plan and destination once it is on screen.
            if (isVisible())
                QMetaObject::invokeMethod(this, [this] {
                    if (model_ && pages_->currentIndex() == 0) model_->exportSheetAppeared();
                }, Qt::QueuedConnection);
            else
                appearPending_ = true;
        } else if (seenOptions_ && !(*seenOptions_ == model_->exportOptions())) {
            seenOptions_ = model_->exportOptions();
            model_->replan();
        }
        break;
    case 1: refreshRunning(); break;
    case 2: refreshOutcome(); break;
    }
    // The height follows the content; the width stays 560.
    pages_->currentWidget()->adjustSize();
    adjustSize();
}

void ExportSheet::refreshSetup() {
    const ExportOptions& o = model_->exportOptions();
    const LibraryScanResult* scan = model_->scan() ? &*model_->scan() : nullptr;
    const auto set = [](QCheckBox* box, bool on) {
        // Blocking signals keeps the boxes from sending toggled, and so writing the model's own
        // values back to it, while they are brought in line with it.
        QSignalBlocker block(box);
        box->setChecked(on);
    };
    set(unfiled_, o.includeUnfiled);
    set(hidden_, o.includeHidden);
    set(trashed_, o.includeTrashed);
    set(smaller_, o.includeSmallerCopies);
    set(outside_, o.includeOutsideFiles);
    set(people_, o.peopleAsKeywords);
    hidden_->setText(ViewTexts::hiddenPhotosLabel(scan));
    const int outside = scan ? scan->originals.outsideLibraryCount() : 0;
    // Shown only with a scan that points at one or more files outside the library.
    outside_->setVisible(scan && outside >= 1);
    outside_->setText(ViewTexts::outsideFilesLabel(outside));
    // Hidden without a scan, or when the scan's schema marks people as unavailable.
    people_->setVisible(scan && !scan->snapshot.schema.isUnavailable(SchemaSummary::Feature::people));

    const auto& dest = model_->exportDestination();
    const QString path = dest ? q(dest->string()) : QStringLiteral("No folder chosen");
    // The path is elided in the middle at 400 px. The full path goes in the tooltip only when a
    // folder has been chosen.
    destination_->setText(destination_->fontMetrics().elidedText(path, Qt::ElideMiddle, 400));
    destination_->setToolTip(dest ? path : QString());
    destination_->setAccessibleName(path);

    const auto& note = model_->unfinishedNote();
    // The same note shows as a plain line when the export resumes an unfinished one, and as a
    // warning otherwise.
    resumeNote_->setVisible(note && model_->resumesUnfinished());
    unfinishedWarning_->setVisible(note && !model_->resumesUnfinished());
    if (note) {
        resumeNote_->setText(q(*note));
        unfinishedWarning_->setText(q(*note));
    }
    didNotAnswer_->setVisible(model_->destinationDidNotAnswer());

    const bool planned = model_->exportPlan() && !model_->isPlanning();
    working_->setVisible(!planned);
    planSentence_->setVisible(planned);
    const auto& facts = model_->destinationFacts();
    const bool knowsFree = planned && facts && facts->freeBytes;
    const auto needed = model_->neededBytes();
    // Resuming counts as enough whatever the free space. For example, with 10 GB free and 12 GB
    // needed, a fresh export shows the space warning, while a resumed one shows the free line.
    const bool enough = knowsFree && needed && (*facts->freeBytes >= *needed || model_->resumesUnfinished());
    freeLine_->setVisible(knowsFree && enough);
    spaceWarning_->setVisible(knowsFree && !enough);
    fatWarning_->setVisible(knowsFree && facts->volume.fileSystem == VolumeInfo::FileSystem::fat);
    if (planned) planSentence_->setText(ViewTexts::planSentence(*model_->exportPlan()));
    if (knowsFree) {
        freeLine_->setText(q(ByteText::string(*facts->freeBytes)) + QStringLiteral(" free on that disk."));
        if (needed)
            spaceWarning_->setText(QStringLiteral("This needs about ") + q(ByteText::string(*needed)) +
                                   QStringLiteral(" and that disk has ") + q(ByteText::string(*facts->freeBytes)) +
                                   QStringLiteral(" free. Choose another disk or include less."));
    }
    export_->setDefault(true);
    // Export needs a chosen destination and a finished plan. It also needs space, unless the
    // export resumes an unfinished one.
    export_->setEnabled(dest.has_value() && !model_->isPlanning() &&
                        !(model_->isShortOfSpace() && !model_->resumesUnfinished()));
}

void ExportSheet::refreshRunning() {
    const ExportProgress& p = model_->exportProgress();
    const auto [value, maximum] = ViewTexts::progressBarRange(p.bytesDone, p.bytesTotal);
    bar_->setRange(0, maximum);
    bar_->setValue(value);
    count_->setText(ViewTexts::exportCountLine(p));
    resumed_->setVisible(p.resumedItems >= 1);
    resumed_->setText(ViewTexts::countText(p.resumedItems, QStringLiteral("item was"), QStringLiteral("items were")) +
                      QStringLiteral(" already saved in an earlier run."));
    skippedSoFar_->setVisible(p.skipped >= 1);
    skippedSoFar_->setText(ViewTexts::groupedCount(p.skipped) +
                           QStringLiteral(" could not be saved so far. The report will name each one."));
    waiting_->setVisible(p.waitingForDisk);
    current_->setText(current_->fontMetrics().elidedText(q(p.currentName), Qt::ElideMiddle, 500));
    // The slow-stop line appears only once a stop is both under way and slow. The Stop button
    // stays disabled until the run ends.
    slowStop_->setVisible(model_->isStoppingExport() && model_->stopIsSlow());
    stop_->setText(model_->isStoppingExport() ? QStringLiteral("Stopping\u2026") : QStringLiteral("Stop"));
    stop_->setEnabled(!model_->isStoppingExport());
}

void ExportSheet::refreshOutcome() {
    const ExportOutcome& outcome = *model_->exportOutcome();
    using Kind = ExportOutcome::State::Kind;
    heading_->setText(ViewTexts::outcomeHeading(outcome));
    // The summary shows as plain text only for a finished run with no source limit; otherwise the
    // same text shows as a warning.
    const bool plain = outcome.isFinished() && !outcome.sourceLimit;
    summary_->setVisible(plain);
    summaryWarning_->setVisible(!plain);
    summary_->setText(q(outcome.summary()));
    summaryWarning_->setText(q(outcome.summary()));
    eject_->setVisible(outcome.isFinished());

    skipped_->clear();
    skipped_->setVisible(!outcome.skipped.empty());
    // At most skippedRowLimit rows are listed, and the rest are counted below. For example, with
    // five more than the limit, the line reads "And 5 more."
    const std::size_t shown = std::min(outcome.skipped.size(), ViewTexts::skippedRowLimit);
    for (std::size_t i = 0; i < shown; ++i) {
        const auto& item = outcome.skipped[i];
        auto* row = new QListWidgetItem(q(item.name) + QLatin1Char('\n') + q(item.reason), skipped_);
        row->setData(Qt::AccessibleTextRole, q(item.name) + QStringLiteral(": ") + q(item.reason));
    }
    more_->setVisible(outcome.skipped.size() > ViewTexts::skippedRowLimit);
    if (outcome.skipped.size() > ViewTexts::skippedRowLimit)
        more_->setText(QStringLiteral("And ") +
                       ViewTexts::groupedCount(static_cast<std::int64_t>(outcome.skipped.size() - ViewTexts::skippedRowLimit)) +
                       QStringLiteral(" more. The report lists them all."));

    const Kind kind = outcome.state.kind;
    // A refused export offers only another folder. Try Again appears for the other unfinished
    // kinds, and only while a destination is set.
    const bool refused = kind == Kind::cannotStart || kind == Kind::notEnoughSpace;
    showInFiles_->setVisible(outcome.folder && model_->outcomeFolderIsThere());
    tryAgain_->setVisible(kind != Kind::finished && !refused && model_->exportDestination());
    chooseAnother_->setVisible(refused);
    done_->setDefault(true);
}

void ExportSheet::showInFiles(const std::filesystem::path& folder) {
    const QUrl url = QUrl::fromLocalFile(q(folder.string()));
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // ShowItems takes a list of file URLs and a startup id, which is left empty here.
    call << QStringList{url.toString()} << QString();
    // Blocks for at most 1500 ms. Any answer other than a reply, including an error or a timeout,
    // falls back to opening the folder itself with the desktop's default handler.
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 1500);
    if (reply.type() != QDBusMessage::ReplyMessage) QDesktopServices::openUrl(url);
}

}  // namespace snapwarden
