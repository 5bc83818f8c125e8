/*
 * Shows a scan while it runs and keeps it current from the model. The constructor builds a fixed
 * column of widgets, wires Stop to the model and subscribes `refresh` to both the general change
 * signal and the progress signal. `refresh` reads the model and decides what shows: a busy bar or
 * a counted bar, the stage sentence, the disk-waiting note, and the slow-stop line. All text and
 * visibility come from `refresh`, so it is called once at the end of construction to fill the
 * first state.
 */
#include "app/views/ScanningView.h"

#include <QFontDatabase>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/views/ViewTexts.h"
#include "app/views/Widgets.h"

namespace snapwarden {

ScanningView::ScanningView(AppModel* model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName(QStringLiteral("scanning"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(40, 40, 40, 40);
    layout->setSpacing(14);
    layout->addStretch(1);

    // Starts empty; `refresh` sets "Scanning" plus the model's scan title.
    title_ = Style::title({}, 4, this);
    title_->setObjectName(QStringLiteral("scanTitle"));
    title_->setAlignment(Qt::AlignCenter);
    layout->addWidget(title_);

    // Shown only while the item count is unknown; `refresh` swaps it with the counted bar and
    // count label.
    working_ = Style::busyBar(QStringLiteral("Working"), this);
    working_->setObjectName(QStringLiteral("workingIndicator"));
    working_->setMaximumWidth(420);
    layout->addWidget(working_, 0, Qt::AlignHCenter);
    bar_ = new QProgressBar(this);
    bar_->setObjectName(QStringLiteral("scanProgressBar"));
    bar_->setAccessibleName(QStringLiteral("Checking files"));
    bar_->setTextVisible(false);
    bar_->setMaximumWidth(420);
    bar_->setMinimumWidth(300);
    layout->addWidget(bar_, 0, Qt::AlignHCenter);
    // Fixed-width font so the digits of "N of M items" do not shift as they change.
    count_ = Style::secondaryLabel({}, this);
    count_->setObjectName(QStringLiteral("scanCount"));
    count_->setAlignment(Qt::AlignCenter);
    count_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    layout->addWidget(count_, 0, Qt::AlignHCenter);

    stage_ = Style::wrapping({}, this);
    stage_->setObjectName(QStringLiteral("stageSentence"));
    stage_->setAlignment(Qt::AlignCenter);
    stage_->setMaximumWidth(480);
    layout->addWidget(stage_, 0, Qt::AlignHCenter);

    waiting_ = Style::wrapping(
        QStringLiteral("The disk is not answering yet. A sleeping or busy drive can take a minute or more, so "
                       "Snapwarden keeps waiting. This does not mean anything is damaged."),
        this);
    waiting_->setObjectName(QStringLiteral("waitingNote"));
    waiting_->setAlignment(Qt::AlignCenter);
    waiting_->setMaximumWidth(480);
    // Always in the layout, so nothing moves when it comes and goes.
    auto policy = waiting_->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    waiting_->setSizePolicy(policy);
    layout->addWidget(waiting_, 0, Qt::AlignHCenter);

    // Visible only while a stop is under way and the model reports that stop as slow.
    slowStop_ = Style::secondaryLabel(QStringLiteral("Waiting for the disk to answer. This can take a moment."), this);
    slowStop_->setObjectName(QStringLiteral("slowStop"));
    slowStop_->setAlignment(Qt::AlignCenter);
    layout->addWidget(slowStop_, 0, Qt::AlignHCenter);

    stop_ = new QPushButton(QStringLiteral("Stop"), this);
    stop_->setObjectName(QStringLiteral("stopScan"));
    // Escape triggers Stop. The lambda checks `model_` because the QPointer becomes null if the
    // model is destroyed first.
    stop_->setShortcut(QKeySequence(Qt::Key_Escape));
    connect(stop_, &QPushButton::clicked, this, [this] {
        if (model_) model_->stopScan();
    });
    layout->addWidget(stop_, 0, Qt::AlignHCenter);
    layout->addStretch(1);

    // Both signals go to the same `refresh`, which rebuilds the whole view, so their order of
    // arrival does not matter.
    connect(model, &AppModel::changed, this, &ScanningView::refresh);
    connect(model, &AppModel::scanProgressChanged, this, &ScanningView::refresh);
    refresh();
}

void ScanningView::refresh() {
    // The model may already be gone; the widgets then keep their last state.
    if (!model_) return;
    title_->setText(QStringLiteral("Scanning ") + toQString(model_->scanTitle()));
    title_->setAccessibleName(title_->text());
    const auto& progress = model_->scanProgress();
    // A total below 1 means nothing to count yet, so the busy bar shows instead of a 0-of-0 bar.
    const bool counting = progress && progress->total >= 1;
    working_->setVisible(!counting);
    bar_->setVisible(counting);
    count_->setVisible(counting);
    if (counting) {
        bar_->setRange(0, progress->total);
        // Clamped, so a `done` above `total` shows a full bar rather than a value outside the
        // bar's range.
        bar_->setValue(std::min(progress->done, progress->total));
        count_->setText(ViewTexts::progressCountText(*progress));
    }
    // With no progress at all, `stageSentence` falls back to the copying-database sentence.
    stage_->setText(ViewTexts::stageSentence(progress));
    waiting_->setVisible(progress && progress->waitingForDisk);
    slowStop_->setVisible(model_->stopIsSlow() && model_->isStoppingScan());
    stop_->setText(model_->isStoppingScan() ? QStringLiteral("Stopping\u2026") : QStringLiteral("Stop"));
    // Disabled while stopping so a second press, or Escape, cannot request another stop.
    stop_->setEnabled(!model_->isStoppingScan());
}

}  // namespace snapwarden
