/*
 * Builds a two-step onboarding: a welcome page and a disk-access page. Each is a scrolling page in
 * pages_, paired with a button bar at the same index in bars_, so setStep switches both stacks
 * together. On the access step the view asks the model to check access at once and then on a
 * timer. refresh runs on every model change and redraws the status icon, the text and the continue
 * label from hasFullDiskAccess. The seen-welcome flag is kept in the model's defaults, so with the
 * access gate on, a later launch opens straight on the access step. Leaving goes through
 * finishOnboarding.
 */
#include "app/views/OnboardingView.h"

#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "app/views/Widgets.h"

namespace snapwarden {

namespace {

// The green used for the granted check mark. The off state uses warningColour.
const QColor granted(0x34, 0xA8, 0x53);

// One explanatory line: an icon and wrapping text. The row's accessible name is the full text, so
// it is announced as one sentence.
QWidget* point(const QIcon& icon, const QString& text, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* symbol = new QLabel(row);
    symbol->setPixmap(icon.pixmap(18, 18));
    // An 18 px icon in a fixed 22 px slot keeps the text of every row starting at the same x.
    symbol->setFixedWidth(22);
    // Top alignment keeps the icon beside the first line when the text wraps to several.
    layout->addWidget(symbol, 0, Qt::AlignTop);
    layout->addWidget(Style::wrapping(text, row), 1);
    row->setAccessibleName(text);
    return row;
}

// Returns the scroll area to add to a stack, and hands the inner layout back through the reference
// so the caller can fill it. The content is at most 640 px wide and sits centred between two
// stretches.
QWidget* page(QWidget* parent, QVBoxLayout*& content) {
    auto* scroll = new QScrollArea(parent);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* outer = new QWidget(scroll);
    auto* centre = new QHBoxLayout(outer);
    auto* inner = new QWidget(outer);
    inner->setMaximumWidth(640);
    content = new QVBoxLayout(inner);
    content->setContentsMargins(40, 40, 40, 40);
    content->setSpacing(14);
    centre->addStretch(1);
    // The stretch factors are 1:4:1, so narrow windows shrink the side margins before the content.
    centre->addWidget(inner, 4);
    centre->addStretch(1);
    scroll->setWidget(outer);
    return scroll;
}

}  // namespace

OnboardingView::OnboardingView(AppModel* model, bool accessGate, QWidget* parent)
    : QWidget(parent), model_(model), accessGate_(accessGate) {
    setObjectName(QStringLiteral("onboarding"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    pages_ = new QStackedWidget(this);
    layout->addWidget(pages_, 1);
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    layout->addWidget(line);
    bars_ = new QStackedWidget(this);
    // Caps the button bar at 64 px, so the pages above get the rest of the height.
    bars_->setMaximumHeight(64);
    layout->addWidget(bars_);

    // Welcome.
    QVBoxLayout* welcome = nullptr;
    // The welcome page and bar go in first, so both are index 0 and the access ones are index 1.
    // setStep depends on this matching order.
    pages_->addWidget(page(pages_, welcome));
    auto* title = Style::title(QStringLiteral("See and save what is in a Photos library"), 8, this);
    title->setObjectName(QStringLiteral("welcomeTitle"));
    welcome->addWidget(title);
    welcome->addWidget(Style::wrapping(
        QStringLiteral("Snapwarden reads a Photos library on an external drive, from an old Mac, a damaged copy Photos "
                       "no longer opens, or one in a Time Machine backup. It shows what is there and saves it as "
                       "folders you can keep."),
        this));
    welcome->addWidget(point(Icons::info(),
                             QStringLiteral("It only reads. Nothing in the library or the backup is ever changed."), this));
    welcome->addWidget(point(
        Icons::folder(),
        QStringLiteral("You get folders named after your albums, your original files, sidecar files with captions, "
                       "keywords, favourites and dates, and a report of every item. People names are included when "
                       "the library's database can be read. They are not read from a Time Machine backup."),
        this));
    welcome->addWidget(point(
        Icons::warning(),
        QStringLiteral("It does not write into Photos, so albums and People do not go back there through it. It cannot "
                       "get originals that stayed in iCloud or are otherwise not in this copy of the library, and a "
                       "video may have only a still picture here. Edits made in Photos are not exported: you get the "
                       "original file as it was imported."),
        this));
    welcome->addWidget(point(
        Icons::info(),
        QStringLiteral("You may not need it. Photos can open a healthy library on another disk, free, and can rebuild a "
                       "Time Machine copy itself, free. Snapwarden adds seeing and comparing without changing anything, "
                       "and folders with sidecar files."),
        this));
    welcome->addWidget(point(Icons::tray(),
                             QStringLiteral("Your photos and details about them stay on this Mac. No account, no upload."),
                             this));
    welcome->addStretch(1);

    auto* welcomeBar = new QWidget(bars_);
    auto* wb = new QHBoxLayout(welcomeBar);
    wb->setContentsMargins(40, 14, 40, 14);
    wb->addStretch(1);
    welcomeContinue_ = new QPushButton(QStringLiteral("Continue"), welcomeBar);
    welcomeContinue_->setObjectName(QStringLiteral("welcomeContinue"));
    welcomeContinue_->setDefault(true);
    welcomeContinue_->setAutoDefault(true);
    // model_ is a QPointer and may be null by the time of the click.
    connect(welcomeContinue_, &QPushButton::clicked, this, [this] {
        if (!model_) return;
        // Stored before moving on, so the start step chosen in the constructor is 1 on the next
        // launch when the gate is on.
        model_->defaults().set(DefaultsKey::seenWelcome, true);
        // Without the access gate the welcome page is the only step, and Continue ends onboarding
        // at once.
        if (accessGate_)
            setStep(1);
        else
            model_->finishOnboarding();
    });
    wb->addWidget(welcomeContinue_);
    bars_->addWidget(welcomeBar);

    // Full Disk Access.
    QVBoxLayout* access = nullptr;
    pages_->addWidget(page(pages_, access));
    auto* accessTitle = Style::title(QStringLiteral("Allow Snapwarden to read your libraries"), 5, this);
    accessTitle->setObjectName(QStringLiteral("accessTitle"));
    access->addWidget(accessTitle);
    access->addWidget(Style::wrapping(
        QStringLiteral("macOS protects your Photos library and Time Machine backups. To read them, Snapwarden needs "
                       "Full Disk Access. It is only used to read. For a library on an external drive you can go on "
                       "without it and choose the library yourself. macOS may also ask to let it read removable "
                       "volumes."),
        this));
    auto* steps = new QGroupBox(this);
    auto* stepsLayout = new QVBoxLayout(steps);
    stepsLayout->setContentsMargins(6, 6, 6, 6);
    stepsLayout->setSpacing(8);
    for (const char* text : {"1. Click Open System Settings.",
                             "2. Turn on the switch next to Snapwarden. If it is not in the list, click +, open "
                             "Applications and choose Snapwarden.",
                             "3. If macOS asks to quit and reopen Snapwarden, choose Quit & Reopen."})
        stepsLayout->addWidget(Style::wrapping(QString::fromUtf8(text), steps));
    access->addWidget(steps);
    status_ = new QWidget(this);
    status_->setObjectName(QStringLiteral("accessStatus"));
    auto* statusLayout = new QHBoxLayout(status_);
    statusLayout->setContentsMargins(0, 0, 0, 0);
    statusIcon_ = new QLabel(status_);
    statusLayout->addWidget(statusIcon_, 0, Qt::AlignTop);
    // Starts with no text. refresh fills it in from the model.
    statusText_ = Style::wrapping({}, status_);
    QFont headline = statusText_->font();
    headline.setBold(true);
    statusText_->setFont(headline);
    statusLayout->addWidget(statusText_, 1);
    access->addWidget(status_);
    access->addStretch(1);

    auto* accessBar = new QWidget(bars_);
    auto* ab = new QHBoxLayout(accessBar);
    ab->setContentsMargins(40, 14, 40, 14);
    auto* settings = new QPushButton(QStringLiteral("Open System Settings"), accessBar);
    settings->setObjectName(QStringLiteral("openSettings"));
    connect(settings, &QPushButton::clicked, this, [] { openFullDiskAccessSettings(); });
    ab->addWidget(settings);
    auto* checkAgain = new QPushButton(QStringLiteral("Check Again"), accessBar);
    checkAgain->setObjectName(QStringLiteral("checkAgain"));
    // Only asks for a check. The result comes back through the model's changed signal to refresh.
    connect(checkAgain, &QPushButton::clicked, this, [this] {
        if (model_) model_->checkFullDiskAccess();
    });
    ab->addWidget(checkAgain);
    ab->addStretch(1);
    auto* back = new QPushButton(QStringLiteral("Back"), accessBar);
    back->setObjectName(QStringLiteral("back"));
    // Going to step 0 also stops the probe timer in setStep.
    connect(back, &QPushButton::clicked, this, [this] { setStep(0); });
    ab->addWidget(back);
    // The label depends on whether access is on, so refresh sets it.
    accessContinue_ = new QPushButton(accessBar);
    accessContinue_->setObjectName(QStringLiteral("accessContinue"));
    accessContinue_->setDefault(true);
    accessContinue_->setAutoDefault(true);
    connect(accessContinue_, &QPushButton::clicked, this, [this] {
        if (model_) model_->finishOnboarding();
    });
    ab->addWidget(accessContinue_);
    bars_->addWidget(accessBar);

    // The live status: probed at once and then every 1.5 seconds while the page shows.
    probe_ = new QTimer(this);
    // The interval comes from the model's timings. The timer is only started by setStep, when it
    // enters the access step.
    probe_->setInterval(model->timings().accessProbeInterval);
    connect(probe_, &QTimer::timeout, this, [this] {
        if (model_) model_->checkFullDiskAccess();
    });

    connect(model, &AppModel::changed, this, &OnboardingView::refresh);
    // Runs last, because setStep uses probe_ and refresh touches all the status widgets. With the
    // gate on and the welcome seen, it starts at step 1. With the gate off it always starts at 0.
    setStep(accessGate_ && model->defaults().boolValue(DefaultsKey::seenWelcome) ? 1 : 0);
}

void OnboardingView::setStep(int step) {
    step_ = step;
    // Any step other than 0 shows index 1, the access page.
    pages_->setCurrentIndex(step == 0 ? 0 : 1);
    bars_->setCurrentIndex(step == 0 ? 0 : 1);
    if (step != 0 && model_) {
        // An immediate check, so the status is not stale for a whole interval before the first
        // tick.
        model_->checkFullDiskAccess();
        probe_->start();
    } else {
        probe_->stop();
    }
    refresh();
}

// Follows step_, so tests and callers always get the button that moves forward from the page that
// shows.
QPushButton* OnboardingView::mainButton() const { return step_ == 0 ? welcomeContinue_ : accessContinue_; }

QString OnboardingView::statusText() const { return statusText_->text(); }

void OnboardingView::refresh() {
    if (!model_) return;
    const bool on = model_->hasFullDiskAccess();
    statusIcon_->setPixmap((on ? Icons::check(granted) : Icons::cross(warningColour)).pixmap(18, 18));
    statusText_->setText(on ? QStringLiteral("Full Disk Access is on.")
                            : QStringLiteral("Full Disk Access is off. Snapwarden can then read libraries on external "
                                             "drives, but not Time Machine backups or the library on this Mac."));
    // The container takes the status sentence as its accessible name, so it is announced whenever
    // the text changes.
    status_->setAccessibleName(statusText_->text());
    // Without access the button reads "Continue Without Access", which makes the choice to go on
    // without it explicit.
    accessContinue_->setText(on ? QStringLiteral("Continue") : QStringLiteral("Continue Without Access"));
    // refresh runs on every change, so polling stops as soon as the model leaves the onboarding
    // screen, even while the access step is still shown.
    if (model_->screen() != AppModel::Screen::onboarding) probe_->stop();
}

}  // namespace snapwarden
