/*
 * Builds the File and Help menus on the main window and wires their actions to the model, the quit
 * sequence and a few small windows. Action states follow the model: update runs once in the
 * constructor and again on each changed signal. The free functions build the help, privacy and
 * support addresses, read the system's release name for the support mail, and find and decode the
 * acknowledgements text. The settings and acknowledgements windows are created on first use and
 * brought to the front on later calls.
 */
#include "app/views/AppMenus.h"

#include <QAction>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFile>
#include <QFontDatabase>
#include <QMenu>
#include <QPalette>
#include <QTextDocument>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QSettings>
#include <QStringDecoder>
#include <QVBoxLayout>

#include "app/views/QuitSequence.h"
#include "app/views/Updater.h"

namespace snapwarden {

namespace {
const QString missingAcknowledgements =
    QStringLiteral("The acknowledgements file is missing from this copy of Snapwarden.");

// Replaces an empty version, build or system name with "?" so the mail footer never has blank
// fields.
QString orQuestionMark(const QString& value) { return value.isEmpty() ? QStringLiteral("?") : value; }
}  // namespace

QUrl helpUrl() { return QUrl(QStringLiteral("https://snapwarden.app/help")); }
QUrl privacyUrl() { return QUrl(QStringLiteral("https://snapwarden.app/privacy")); }

// Percent-encodes the subject and body separately and joins them by hand, so line breaks and
// spaces in the body reach the mail program intact. StrictMode makes parsing flag malformed input
// instead of correcting it.
QUrl supportMailUrl(const QString& version, const QString& build, const QString& os) {
    const QString body = QStringLiteral("\n\n---\nSnapwarden %1 (%2), %3")
                             .arg(orQuestionMark(version), orQuestionMark(build), orQuestionMark(os));
    return QUrl::fromEncoded("mailto:support@snapwarden.app?subject=" +
                             QUrl::toPercentEncoding(QStringLiteral("Snapwarden support")) +
                             "&body=" + QUrl::toPercentEncoding(body),
                             QUrl::StrictMode);
}

// Reads KEY=VALUE lines from a release file. PRETTY_NAME wins; otherwise NAME and VERSION_ID are
// joined by a space, e.g. NAME="Example" and VERSION_ID=12 give "Example 12". An unreadable file,
// or one with none of these keys, gives "?".
QString osReleaseName(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return QStringLiteral("?");
    QString pretty, name, version;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        // Skips lines with no "=" and lines that start with it, since neither has a key.
        if (eq <= 0) continue;
        QString value = line.mid(eq + 1);
        // Strips one pair of matching quotes, single or double. A lone or mismatched quote stays.
        if (value.size() >= 2 && (value.front() == QLatin1Char('"') || value.front() == QLatin1Char('\'')) &&
            value.back() == value.front())
            value = value.mid(1, value.size() - 2);
        const QString key = line.left(eq);
        if (key == QLatin1String("PRETTY_NAME")) pretty = value;
        else if (key == QLatin1String("NAME")) name = value;
        else if (key == QLatin1String("VERSION_ID")) version = value;
    }
    if (!pretty.isEmpty()) return pretty;
    // trimmed drops the joining space when one of the two parts is empty.
    const QString joined = QStringList{name, version}.join(QLatin1Char(' ')).trimmed();
    return joined.isEmpty() ? QStringLiteral("?") : joined;
}

QString acknowledgementsText(const QString& path) {
    QFile file(path);
    // An empty path, which acknowledgementsPath returns when it finds nothing, gives the
    // missing-file text.
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) return missingAcknowledgements;
    const QByteArray bytes = file.readAll();
    // Decodes the whole file in one stateless pass. Invalid UTF-8 or a read error counts as a
    // missing file instead of showing replacement characters.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError() || file.error() != QFileDevice::NoError) return missingAcknowledgements;
    return text;
}

QString acknowledgementsPath() {
    const QString dir = QCoreApplication::applicationDirPath();
    // Tries a share folder beside the binary's folder before a copy next to the binary, and the
    // first existing path wins.
    for (const QString& candidate : {dir + QStringLiteral("/../share/snapwarden/Acknowledgements.txt"),
                                     dir + QStringLiteral("/Acknowledgements.txt")}) {
        if (QFile::exists(candidate)) return candidate;
    }
    return QString();
}

// Export needs a scan whose originals check was not interrupted, and the results screen.
bool AppMenus::canExport(const AppModel& model) {
    return model.scan() && !model.scan()->originals.state.isInterrupted() &&
           model.screen() == AppModel::Screen::results;
}

AppMenus::AppMenus(QMainWindow* window, AppModel* model, QuitSequence* quitSequence)
    : QObject(window), window_(window), model_(model) {
    // Each action gets an object name, so findChild can locate it by that name.
    auto make = [this](const QString& text, const char* name, const QKeySequence& keys = {}) {
        auto* action = new QAction(text, this);
        action->setObjectName(QString::fromLatin1(name));
        action->setShortcut(keys);
        return action;
    };
    chooseLibrary = make(QStringLiteral("Choose a Library…"), "chooseLibrary", QKeySequence(Qt::CTRL | Qt::Key_O));
    exportItem = make(QStringLiteral("Export…"), "export", QKeySequence(Qt::CTRL | Qt::Key_E));
    lookAgain = make(QStringLiteral("Look for Libraries Again"), "lookAgain", QKeySequence(Qt::CTRL | Qt::Key_R));
    settings = make(QStringLiteral("Settings…"), "settings", QKeySequence(Qt::CTRL | Qt::Key_Comma));
    quit = make(QStringLiteral("Quit Snapwarden"), "quit", QKeySequence(Qt::CTRL | Qt::Key_Q));
    help = make(QStringLiteral("Snapwarden Help"), "help", QKeySequence(Qt::Key_F1));
    privacy = make(QStringLiteral("Privacy"), "privacy");
    support = make(QStringLiteral("Support"), "support");
    acknowledgements = make(QStringLiteral("Acknowledgements"), "acknowledgements");
    checkForUpdates = make(QStringLiteral("Check for Updates…"), "checkForUpdates");
    updater = new Updater(this);
    // NoRole keeps Qt from assigning a role to the quit action from its text and moving it into a
    // platform menu. It stays in File and goes through the quit sequence.
    quit->setMenuRole(QAction::NoRole);

    QMenu* file = window->menuBar()->addMenu(QStringLiteral("&File"));
    file->addAction(chooseLibrary);
    file->addAction(exportItem);
    file->addSeparator();
    file->addAction(lookAgain);
    file->addSeparator();
    file->addAction(settings);
    file->addSeparator();
    file->addAction(quit);
    QMenu* helpMenu = window->menuBar()->addMenu(QStringLiteral("&Help"));
    helpMenu->addAction(help);
    helpMenu->addAction(privacy);
    helpMenu->addAction(support);
    helpMenu->addSeparator();
    helpMenu->addAction(acknowledgements);
    helpMenu->addAction(checkForUpdates);

    connect(chooseLibrary, &QAction::triggered, this, [this] {
        if (model_) model_->chooseLibrary();
    });
    connect(exportItem, &QAction::triggered, this, [this] {
        // canExport is checked again on trigger as well as in update, so a state change between
        // the two cannot open export.
        if (model_ && canExport(*model_)) model_->setShowExport(true);
    });
    connect(lookAgain, &QAction::triggered, this, [this] {
        if (model_) model_->lookForLibraries({}, false);
    });
    connect(quit, &QAction::triggered, quitSequence, &QuitSequence::handleQuitRequest);
    connect(help, &QAction::triggered, this, [] { QDesktopServices::openUrl(helpUrl()); });
    connect(privacy, &QAction::triggered, this, [] { QDesktopServices::openUrl(privacyUrl()); });
    connect(support, &QAction::triggered, this, [] {
        QDesktopServices::openUrl(supportMailUrl(QString::fromLatin1(SNAPWARDEN_VERSION),
                                                 QString::fromLatin1(SNAPWARDEN_BUILD_NUMBER), osReleaseName()));
    });
    connect(acknowledgements, &QAction::triggered, this, &AppMenus::showAcknowledgements);
    connect(settings, &QAction::triggered, this, &AppMenus::showSettings);
    connect(checkForUpdates, &QAction::triggered, this, &AppMenus::showUpdateNote);
    // Keeps the enabled states in step with the model. The call below sets them before the first
    // change.
    connect(model, &AppModel::changed, this, &AppMenus::update);
    update();
}

void AppMenus::update() {
    if (!model_) return;
    const auto screen = model_->screen();
    // Choosing a library is off during onboarding and scanning. Looking again is on only on the
    // sources screen while no search runs.
    chooseLibrary->setEnabled(screen != AppModel::Screen::onboarding && screen != AppModel::Screen::scanning);
    exportItem->setEnabled(canExport(*model_));
    lookAgain->setEnabled(screen == AppModel::Screen::sources && !model_->isFinding());
}

void AppMenus::showAcknowledgements() {
    // Built only when no window is held. With WA_DeleteOnClose, the window deletes itself when
    // closed.
    if (!acknowledgementsWindow_) {
        auto* view = new QPlainTextEdit;
        view->setObjectName(QStringLiteral("acknowledgements"));
        view->setAttribute(Qt::WA_DeleteOnClose);
        view->setWindowTitle(QStringLiteral("Acknowledgements"));
        view->setReadOnly(true);
        view->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        view->setMinimumSize(560, 400);
        view->document()->setDocumentMargin(20);
        // The text is read once, when the window is built, not on each show.
        view->setPlainText(acknowledgementsText(acknowledgementsPath()));
        view->resize(680, 620);
        acknowledgementsWindow_ = view;
    }
    acknowledgementsWindow_->show();
    acknowledgementsWindow_->raise();
    acknowledgementsWindow_->activateWindow();
}

void AppMenus::showSettings() {
    if (!settingsWindow_) {
        Updater* updater = this->updater;
        auto* window = new QWidget;
        window->setObjectName(QStringLiteral("settings"));
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->setWindowTitle(QStringLiteral("Settings"));
        auto* group = new QGroupBox(QStringLiteral("Updates"), window);
        auto* check = new QCheckBox(QStringLiteral("Check for updates automatically"), group);
        check->setObjectName(QStringLiteral("automaticallyChecks"));
        // The checkbox starts from the updater's setting and writes each toggle straight back to
        // it, so nothing waits for the window to close.
        check->setChecked(updater->automaticallyChecks());
        connect(check, &QCheckBox::toggled, updater, &Updater::setAutomaticallyChecks);
        auto* caption = new QLabel(
            QStringLiteral("Updates come through your system's package manager; Snapwarden never downloads "
                           "anything itself. Nothing about your photos ever leaves this computer."),
            group);
        caption->setWordWrap(true);
        caption->setForegroundRole(QPalette::PlaceholderText);
        QFont small = caption->font();
        // The caption is drawn at 85% of the label's point size, e.g. 10 pt becomes 8.5 pt.
        small.setPointSizeF(small.pointSizeF() * 0.85);
        caption->setFont(small);
        auto* inner = new QVBoxLayout(group);
        inner->addWidget(check);
        inner->addWidget(caption);
        auto* layout = new QVBoxLayout(window);
        layout->addWidget(group);
        window->setFixedWidth(440);
        settingsWindow_ = window;
    }
    settingsWindow_->show();
    settingsWindow_->raise();
    settingsWindow_->activateWindow();
}

// Hands the check to the updater created in the constructor, passing the main window.
void AppMenus::showUpdateNote() { updater->checkForUpdates(window_); }

}  // namespace snapwarden
