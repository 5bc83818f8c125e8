/*
 * Builds the result tabs for one scan. OverviewTab lays out check notes, contents and summary
 * lines once, in its constructor. ProblemsTab lists items whose original is missing or limited; a
 * worker computes the rows, and the tab switches pages when they arrive. CompareTab follows the
 * model's changed signal, and rebuilds its menu and result tree only when the data it last showed
 * differs. All tabs receive the same shared, read-only scan result, and a local delegate draws
 * compare rows that carry a second line.
 */
#include "app/views/ResultTabs.h"

#include <QApplication>
#include <QFontDatabase>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>

#include "app/model/WorkerRun.h"
#include "app/views/ItemTable.h"
#include "app/views/ViewTexts.h"
#include "app/views/Widgets.h"

namespace snapwarden {

namespace {

// Rows of two lines: the second in a smaller, dimmed font.
class TwoLineDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const QString text = index.data(Qt::DisplayRole).toString();
        const int split = text.indexOf(QLatin1Char('\n'));
        if (split < 0) return QStyledItemDelegate::paint(painter, option, index);
        // Drawing the standard item with its text cleared keeps the background, selection and
        // focus look. The two lines are then painted by hand inside a 4 by 2 pixel inset.
        QStyleOptionViewItem first = option;
        initStyleOption(&first, index);
        first.text.clear();
        QApplication::style()->drawControl(QStyle::CE_ItemViewItem, &first, painter, first.widget);
        const QRect area = option.rect.adjusted(4, 2, -4, -2);
        painter->save();
        painter->setPen(option.palette.color(QPalette::Text));
        painter->drawText(area, Qt::AlignLeft | Qt::AlignTop, text.left(split));
        QFont small = option.font;
        // Example: a 13 pt font gives 12 pt for the detail line.
        small.setPointSizeF(small.pointSizeF() - 1);
        painter->setFont(small);
        painter->setPen(option.palette.color(QPalette::PlaceholderText));
        // The detail line starts one height of the regular font below the top of the inset area,
        // so it sits directly under the first line.
        painter->drawText(area.adjusted(0, option.fontMetrics.height(), 0, 0), Qt::AlignLeft | Qt::AlignTop,
                          text.mid(split + 1));
        painter->restore();
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        if (index.data(Qt::DisplayRole).toString().contains(QLatin1Char('\n')))
            size.setHeight(option.fontMetrics.height() * 2 + 6);
        return size;
    }
};

// Builds a warning line, plus a Scan Again button only when the text offers one and the model has
// a scanned library to rescan.
QWidget* note(const ViewTexts::CheckNote& text, AppModel* model, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new WarningLine(text.text, row), 1);
    if (text.offersScanAgain && model && model->scannedLibrary()) {
        auto* again = new QPushButton(QStringLiteral("Scan Again"), row);
        again->setObjectName(QStringLiteral("scanAgain"));
        QPointer<AppModel> weak(model);
        // The library is copied now, so the button rescans the library that was scanned when the
        // row was built. The weak model pointer makes a click after the model is gone do nothing.
        const FoundLibrary library = *model->scannedLibrary();
        QObject::connect(again, &QPushButton::clicked, row, [weak, library] {
            if (weak) weak->startScan(library);
        });
        layout->addWidget(again, 0, Qt::AlignTop);
    }
    return row;
}

// Each value is plain text in the system fixed font so digits line up. The accessible name joins
// title and value, e.g. a row titled A with value 12 reads "A: 12". setBuddy ties the label to its
// value.
QGroupBox* rowsBox(const QString& title, const std::vector<ViewTexts::OverviewRow>& rows, QWidget* parent) {
    auto* box = new QGroupBox(title, parent);
    auto* form = new QFormLayout(box);
    form->setContentsMargins(6, 6, 6, 6);
    form->setVerticalSpacing(4);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->setLabelAlignment(Qt::AlignLeft);
    const QFont digits = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    for (const auto& row : rows) {
        auto* value = new QLabel(row.value, box);
        value->setTextFormat(Qt::PlainText);
        value->setFont(digits);
        value->setAccessibleName(row.title + QStringLiteral(": ") + row.value);
        auto* label = new QLabel(row.title, box);
        label->setBuddy(value);
        form->addRow(label, value);
    }
    return box;
}

}  // namespace

// ---- Overview

OverviewTab::OverviewTab(std::shared_ptr<const LibraryScanResult> scan, AppModel* model, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("overviewTab"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // setWidgetResizable makes the page follow the viewport width, so wrapping labels reflow and
    // only the height scrolls.
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    auto* page = new QWidget(scroll);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->setSpacing(16);

    // A check note that offers Scan Again goes through note(); any other check note is a plain
    // warning line. The disk note always goes through note(), which adds the button only when
    // offered.
    if (auto check = ViewTexts::checkNote(*scan)) {
        if (check->offersScanAgain)
            layout->addWidget(note(*check, model, page));
        else
            layout->addWidget(new WarningLine(check->text, page));
    }
    if (auto disk = ViewTexts::diskNote(*scan)) layout->addWidget(note(*disk, model, page));

    layout->addWidget(rowsBox(QStringLiteral("What is in this library"), ViewTexts::contentsRows(*scan), page));
    layout->addWidget(rowsBox(QStringLiteral("What is really on this disk"), ViewTexts::originalsRows(*scan), page));

    auto* lines = new QGroupBox(QStringLiteral("What this can and cannot do"), page);
    auto* linesLayout = new QVBoxLayout(lines);
    linesLayout->setContentsMargins(6, 6, 6, 6);
    linesLayout->setSpacing(8);
    for (const auto& line : ViewTexts::summaryLinesWithAdvice(*scan)) {
        auto* label = Style::wrapping(toQString(line), lines);
        label->setObjectName(QStringLiteral("summaryLine"));
        linesLayout->addWidget(label);
    }
    layout->addWidget(lines);

    auto* format = Style::secondaryLabel(
        QStringLiteral("Library format: ") + toQString(scan->snapshot.schema.photosVersionText) + QStringLiteral("."),
        page);
    format->setObjectName(QStringLiteral("libraryFormat"));
    Style::smaller(format);
    layout->addWidget(format);
    layout->addStretch(1);
    scroll->setWidget(page);
}

// ---- Missing or limited

ProblemsTab::ProblemsTab(std::shared_ptr<const LibraryScanResult> scan, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("problemsTab"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // Page order matters: state() and the worker callback address pages by index, with 0 busy, 1
    // all here and 2 table.
    stack_ = new QStackedWidget(this);
    stack_->addWidget(new BusyState(QStringLiteral("Listing items\u2026"), stack_));
    stack_->addWidget(new EmptyState(Icons::check(QColor(0x34, 0xA8, 0x53)), QStringLiteral("Every original is here"),
                                     QStringLiteral("Each item in this library has its original file in this copy."),
                                     stack_));
    table_ = new ItemTable(stack_);
    stack_->addWidget(table_);
    layout->addWidget(stack_);

    QPointer<ProblemsTab> weak(this);
    // The rows are computed through runOnWorker from the captured shared scan. The callback checks
    // the weak pointer, so a result that arrives after the tab is destroyed, e.g. after
    // ResultsView replaced its tabs, is dropped.
    runOnWorker<std::vector<ItemRow>>([scan] { return scan->missingOrLimitedItemRows(); },
                                      [weak](std::vector<ItemRow> rows) {
                                          if (!weak) return;
                                          const bool none = rows.empty();
                                          weak->table_->setRows(std::move(rows));
                                          // An empty result shows the all-here page (1); any rows
                                          // show the table (2).
                                          weak->stack_->setCurrentIndex(none ? 1 : 2);
                                      });
}

QString ProblemsTab::state() const {
    switch (stack_->currentIndex()) {
    case 0: return QStringLiteral("loading");
    case 1: return QStringLiteral("allHere");
    default: return QStringLiteral("items");
    }
}

// ---- Compare

CompareTab::CompareTab(std::shared_ptr<const LibraryScanResult> scan, AppModel* model, QWidget* parent)
    : QWidget(parent), scan_(std::move(scan)), model_(model) {
    setObjectName(QStringLiteral("compareTab"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(12);
    layout->addWidget(
        Style::wrapping(QStringLiteral("See what this library has that another one, usually today's, does not."), this));

    auto* pick = new QHBoxLayout;
    compareWith_ = new QToolButton(this);
    compareWith_->setObjectName(QStringLiteral("compareWith"));
    compareWith_->setText(QStringLiteral("Compare With"));
    compareWith_->setPopupMode(QToolButton::InstantPopup);
    compareWith_->setToolButtonStyle(Qt::ToolButtonTextOnly);
    // The button and its menu share the 240 limit that rebuildMenu fits its entries into.
    compareWith_->setMaximumWidth(240);
    menu_ = new QMenu(compareWith_);
    menu_->setObjectName(QStringLiteral("compareWithMenu"));
    menu_->setMaximumWidth(240);
    compareWith_->setMenu(menu_);
    pick->addWidget(compareWith_);
    choose_ = new QPushButton(QStringLiteral("Choose Another Library\u2026"), this);
    choose_->setObjectName(QStringLiteral("chooseAnother"));
    connect(choose_, &QPushButton::clicked, this, [this] {
        if (model_) model_->compareWithChosenFolder();
    });
    pick->addWidget(choose_);
    comparing_ = Style::busyBar(QStringLiteral("Comparing"), this);
    comparing_->setObjectName(QStringLiteral("comparingIndicator"));
    comparing_->setMaximumWidth(60);
    pick->addWidget(comparing_);
    stop_ = new QPushButton(QStringLiteral("Stop"), this);
    stop_->setObjectName(QStringLiteral("stopCompare"));
    connect(stop_, &QPushButton::clicked, this, [this] {
        if (model_) model_->cancelCompare();
    });
    pick->addWidget(stop_);
    pick->addStretch(1);
    layout->addLayout(pick);

    accessRow_ = new QWidget(this);
    auto* access = new QHBoxLayout(accessRow_);
    access->setContentsMargins(0, 0, 0, 0);
    access->addWidget(Style::secondaryLabel(
        QStringLiteral("To compare with the library on this Mac, turn on Full Disk Access."), accessRow_), 1);
    auto* settings = new QPushButton(QStringLiteral("Open System Settings"), accessRow_);
    // The settings button appears only where the platform has an access gate. The explanatory row
    // itself is shown whenever access is missing.
    settings->setVisible(platformHasFullDiskAccessGate);
    connect(settings, &QPushButton::clicked, this, [] { openFullDiskAccessSettings(); });
    access->addWidget(settings);
    layout->addWidget(accessRow_);

    error_ = new WarningLine({}, this);
    error_->setObjectName(QStringLiteral("compareError"));
    layout->addWidget(error_);

    result_ = new QWidget(this);
    auto* result = new QVBoxLayout(result_);
    result->setContentsMargins(0, 0, 0, 0);
    comparedWith_ = Style::secondaryLabel({}, result_);
    comparedWith_->setObjectName(QStringLiteral("comparedWith"));
    result->addWidget(comparedWith_);
    cautions_ = new QVBoxLayout;
    result->addLayout(cautions_);
    sections_ = new QTreeView(result_);
    sections_->setObjectName(QStringLiteral("compareSections"));
    sections_->setHeaderHidden(true);
    sections_->setUniformRowHeights(false);
    sections_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    sections_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // The delegate draws any row whose text holds a newline as two lines.
    sectionsModel_ = new QStandardItemModel(this);
    sections_->setModel(sectionsModel_);
    sections_->setItemDelegate(new TwoLineDelegate(sections_));
    result->addWidget(sections_, 1);
    layout->addWidget(result_, 1);
    layout->addStretch(0);

    // Connected before the first refresh, so the initial state and every later model change go
    // through the same path.
    connect(model, &AppModel::changed, this, &CompareTab::refresh);
    refresh();
}

void CompareTab::refresh() {
    if (!model_) return;
    const bool comparing = model_->isComparing();
    const auto others = ViewTexts::otherLibraries(model_->found().libraries, scan_->snapshot);
    // The menu is built on the first refresh. After that it is rebuilt only when the list of other
    // libraries changes, so unrelated model changes leave its actions alone.
    if (!menuBuilt_ || others != shownOthers_) {
        shownOthers_ = others;
        rebuildMenu();
    }
    compareWith_->setEnabled(!comparing);
    comparing_->setVisible(comparing);
    stop_->setVisible(comparing);
    accessRow_->setVisible(!model_->hasFullDiskAccess());
    error_->setVisible(model_->compareError().has_value());
    if (model_->compareError()) error_->setText(toQString(*model_->compareError()));
    // The tree is rebuilt only when the comparison differs from the copy last shown, so unrelated
    // changes keep the current selection.
    if (model_->comparison() != shownComparison_) {
        shownComparison_ = model_->comparison();
        rebuildResult();
    }
    result_->setVisible(model_->comparison().has_value());
    // The text is updated only while a value exists; otherwise the label is hidden below and keeps
    // its old text.
    if (model_->comparedWith()) {
        const auto& other = *model_->comparedWith();
        comparedWith_->setText(QStringLiteral("Compared with ") + toQString(other.name) + QStringLiteral(", ") +
                               toQString(other.placeText()) + QStringLiteral("."));
    }
    comparedWith_->setVisible(model_->comparedWith().has_value());
}

void CompareTab::rebuildMenu() {
    menuBuilt_ = true;
    menu_->clear();
    // An empty list yields a single disabled entry, so the popup never opens empty.
    if (shownOthers_.empty()) {
        auto* none = menu_->addAction(QStringLiteral("No other library found"));
        none->setEnabled(false);
        return;
    }
    // Entries are cut in the middle so that the menu stays within 240 points.
    int textWidth = 200;
    {
        QMenu probe;
        probe.addAction(QStringLiteral("M"));
        // A throwaway menu with a single "M" action measures the menu's own padding: its width
        // minus the width of "M". The room left for text is 240 minus that padding minus 4, never
        // below 60. Example: a size hint of 70 with an "M" 12 wide gives 240 - 58 - 4 = 178.
        textWidth = std::max(60, 240 - (probe.sizeHint().width() - probe.fontMetrics().horizontalAdvance(QLatin1Char('M'))) - 4);
    }
    for (const auto& library : shownOthers_) {
        const QString text = ViewTexts::compareMenuEntry(library);
        // Middle elision keeps the start and end of each entry; the full text stays available as
        // the tooltip and as the action's data.
        auto* action = menu_->addAction(menu_->fontMetrics().elidedText(text, Qt::ElideMiddle, textWidth));
        action->setToolTip(text);
        action->setData(text);
        // Each action captures its own library by value and a weak model pointer, so a click after
        // the model is gone does nothing.
        QPointer<AppModel> model = model_;
        connect(action, &QAction::triggered, this, [model, library] {
            if (model) model->compare(library);
        });
    }
}

void CompareTab::rebuildResult() {
    // Caution widgets are deleted together with their layout items. clear() on the model also
    // drops all earlier header and row items.
    while (QLayoutItem* item = cautions_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    sectionsModel_->clear();
    // With no comparison the tree and cautions stay empty, and refresh hides the result area.
    if (!shownComparison_) return;
    for (const auto& caution : shownComparison_->cautions) cautions_->addWidget(new WarningLine(toQString(caution)));
    const QBrush dim = palette().brush(QPalette::PlaceholderText);
    for (const auto& section : ViewTexts::compareSections(*shownComparison_, *scan_)) {
        auto* header = new QStandardItem(section.header);
        QFont bold = header->font();
        bold.setBold(true);
        header->setFont(bold);
        // Headers can't be selected, so ExtendedSelection only ever picks rows.
        header->setSelectable(false);
        QList<QStandardItem*> rows;
        rows.reserve(static_cast<int>(section.rows.size()));
        for (const auto& row : section.rows) {
            // Text A with detail B becomes "A\nB" for TwoLineDelegate and "A, B" for
            // accessibility. Rows without detail use the text alone in both places.
            auto* item = new QStandardItem(row.detail.isEmpty() ? row.text : row.text + QLatin1Char('\n') + row.detail);
            // Stores the row's id under Qt::UserRole as qlonglong, so a selected row can be mapped
            // back to its item.
            item->setData(static_cast<qlonglong>(row.id), Qt::UserRole);
            item->setData(row.detail.isEmpty() ? row.text : row.text + QStringLiteral(", ") + row.detail,
                          Qt::AccessibleTextRole);
            if (row.secondary) item->setForeground(dim);
            rows << item;
        }
        header->appendRows(rows);
        sectionsModel_->appendRow(header);
    }
    // Every section starts expanded after each rebuild.
    sections_->expandAll();
}

}  // namespace snapwarden
