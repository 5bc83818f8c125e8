/*
 * Builds the small pieces the views share: icons painted in code at several sizes, warning and
 * info rows, centred empty and busy placeholders, and style helpers that set fonts and colours on
 * labels. EmptyState and BusyState are built from the Style helpers: a title, a wrapped secondary
 * label, a busy bar. The painted icons and the secondary colour read the application palette or
 * style, so they need a running QApplication. Only the warning icon is cached; the others are
 * painted again on each call.
 */
#include "app/views/Widgets.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QStyle>
#include <QVBoxLayout>

namespace snapwarden {

namespace Icons {

namespace {

// Runs the same drawing at 16, 22, 32 and 48 pixels so the icon has a pixmap near each size. The
// rectangle always starts at the origin, and drawings scale by fractions of its width and height.
// For example, 0.11 gives a pen of 1.76 px at 16 and 5.28 px at 48.
QIcon paint(const std::function<void(QPainter&, const QRectF&)>& draw) {
    QIcon icon;
    for (int size : {16, 22, 32, 48}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        draw(painter, QRectF(0, 0, size, size));
        icon.addPixmap(pixmap);
    }
    return icon;
}

}  // namespace

QIcon warning() {
    // Painted once, on the first call, and then reused, so warningColour is read only at that
    // time.
    static const QIcon icon = paint([](QPainter& p, const QRectF& r) {
        QPainterPath triangle;
        // The tip sits 6% below the top, and the base corners sit 3% in from each side and 8%
        // above the bottom. At 16 px that puts the tip at (8, 0.96) and the base at y 14.72.
        triangle.moveTo(r.center().x(), r.top() + r.height() * 0.06);
        triangle.lineTo(r.right() - r.width() * 0.03, r.bottom() - r.height() * 0.08);
        triangle.lineTo(r.left() + r.width() * 0.03, r.bottom() - r.height() * 0.08);
        triangle.closeSubpath();
        p.fillPath(triangle, warningColour);
        p.setPen(QPen(Qt::white, r.width() * 0.11, Qt::SolidLine, Qt::RoundCap));
        const double x = r.center().x();
        p.drawLine(QPointF(x, r.top() + r.height() * 0.36), QPointF(x, r.top() + r.height() * 0.62));
        // With the round cap, a single point draws as a dot whose width equals the pen width.
        p.drawPoint(QPointF(x, r.top() + r.height() * 0.76));
    });
    return icon;
}

QIcon info() {
    return paint([](QPainter& p, const QRectF& r) {
        // Read on each call, so the icon follows the palette in effect when it is requested.
        const QColor c = QApplication::palette().color(QPalette::PlaceholderText);
        p.setPen(QPen(c, r.width() * 0.08));
        p.drawEllipse(r.adjusted(r.width() * 0.08, r.height() * 0.08, -r.width() * 0.08, -r.height() * 0.08));
        p.setPen(QPen(c, r.width() * 0.1, Qt::SolidLine, Qt::RoundCap));
        const double x = r.center().x();
        p.drawLine(QPointF(x, r.top() + r.height() * 0.45), QPointF(x, r.top() + r.height() * 0.72));
        p.drawPoint(QPointF(x, r.top() + r.height() * 0.3));
    });
}

QIcon folder() { return QApplication::style()->standardIcon(QStyle::SP_DirIcon); }

QIcon album() {
    return paint([](QPainter& p, const QRectF& r) {
        const QColor c = QApplication::palette().color(QPalette::PlaceholderText);
        p.setPen(QPen(c, r.width() * 0.07));
        p.drawRoundedRect(r.adjusted(r.width() * 0.1, r.height() * 0.3, -r.width() * 0.1, -r.height() * 0.1), 2, 2);
        p.drawLine(QPointF(r.left() + r.width() * 0.2, r.top() + r.height() * 0.2),
                   QPointF(r.right() - r.width() * 0.2, r.top() + r.height() * 0.2));
    });
}

QIcon allItems() { return QApplication::style()->standardIcon(QStyle::SP_FileDialogContentsView); }

QIcon tray() { return QApplication::style()->standardIcon(QStyle::SP_DriveHDIcon); }

QIcon check(const QColor& colour) {
    // The colour is captured by value for the drawing closure.
    return paint([colour](QPainter& p, const QRectF& r) {
        p.setBrush(colour);
        p.setPen(Qt::NoPen);
        // The disc is inset by 1 px on each side so its antialiased edge is not cut off at the
        // pixmap border.
        p.drawEllipse(r.adjusted(1, 1, -1, -1));
        p.setPen(QPen(Qt::white, r.width() * 0.1, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        QPainterPath tick;
        tick.moveTo(r.left() + r.width() * 0.28, r.center().y());
        tick.lineTo(r.left() + r.width() * 0.45, r.top() + r.height() * 0.68);
        tick.lineTo(r.right() - r.width() * 0.26, r.top() + r.height() * 0.34);
        // The brush is cleared before drawing the tick, so the path is stroked only and not filled
        // with the disc colour.
        p.setBrush(Qt::NoBrush);
        p.drawPath(tick);
    });
}

QIcon cross(const QColor& colour) {
    return paint([colour](QPainter& p, const QRectF& r) {
        p.setBrush(colour);
        p.setPen(Qt::NoPen);
        p.drawEllipse(r.adjusted(1, 1, -1, -1));
        p.setPen(QPen(Qt::white, r.width() * 0.1, Qt::SolidLine, Qt::RoundCap));
        // Absolute coordinates work because the rectangle starts at 0. At 32 px, a is 10.24 and b
        // is 21.76.
        const double a = r.width() * 0.32, b = r.width() * 0.68;
        p.drawLine(QPointF(a, a), QPointF(b, b));
        p.drawLine(QPointF(a, b), QPointF(b, a));
    });
}

QIcon back() { return QApplication::style()->standardIcon(QStyle::SP_ArrowBack); }

}  // namespace Icons

// ---- Lines

WarningLine::WarningLine(const QString& text, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("warningLine"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    icon_ = new QLabel(this);
    // Top alignment keeps the icon beside the first line when the text wraps.
    icon_->setPixmap(Icons::warning().pixmap(16, 16));
    icon_->setAlignment(Qt::AlignTop);
    // The icon gets an empty name, so the text with its "Warning: " prefix carries the meaning.
    icon_->setAccessibleName(QString());
    label_ = new QLabel(this);
    label_->setWordWrap(true);
    label_->setTextFormat(Qt::PlainText);
    label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    layout->addWidget(icon_, 0, Qt::AlignTop);
    layout->addWidget(label_, 1);
    // Called last, after label_ exists, because setText writes to the label.
    setText(text);
}

void WarningLine::setText(const QString& text) {
    label_->setText(text);
    // The prefix goes on both the row and its label, so either one is announced as a warning.
    setAccessibleName(QStringLiteral("Warning: ") + text);
    label_->setAccessibleName(QStringLiteral("Warning: ") + text);
}

// Returns the plain text, without the accessible prefix.
QString WarningLine::text() const { return label_->text(); }

InfoLine::InfoLine(const QString& text, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("infoLine"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* icon = new QLabel(this);
    icon->setPixmap(Icons::info().pixmap(16, 16));
    label_ = new QLabel(text, this);
    label_->setWordWrap(true);
    label_->setTextFormat(Qt::PlainText);
    layout->addWidget(icon, 0, Qt::AlignTop);
    layout->addWidget(label_, 1);
    // Set once here, since InfoLine has no setter to change the text later.
    setAccessibleName(text);
}

EmptyState::EmptyState(const QIcon& icon, const QString& title, const QString& description, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("emptyState"));
    auto* layout = new QVBoxLayout(this);
    // The stretches above and below the content centre it vertically.
    layout->addStretch(1);
    auto* symbol = new QLabel(this);
    symbol->setPixmap(icon.pixmap(48, 48));
    symbol->setAlignment(Qt::AlignCenter);
    layout->addWidget(symbol);
    title_ = Style::title(title, 3, this);
    title_->setAlignment(Qt::AlignCenter);
    layout->addWidget(title_);
    description_ = Style::wrapping(description, this);
    description_->setAlignment(Qt::AlignCenter);
    // Capped at 520 px; the AlignHCenter passed to addWidget then centres the narrower label.
    description_->setMaximumWidth(520);
    Style::secondary(description_);
    // An empty description is hidden so it leaves no gap under the title.
    description_->setVisible(!description.isEmpty());
    layout->addWidget(description_, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    setAccessibleName(title);
}

BusyState::BusyState(const QString& label, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("busyState"));
    auto* layout = new QVBoxLayout(this);
    layout->addStretch(1);
    auto* bar = Style::busyBar(label, this);
    bar->setMaximumWidth(240);
    layout->addWidget(bar, 0, Qt::AlignHCenter);
    label_ = new QLabel(label, this);
    label_->setAlignment(Qt::AlignCenter);
    layout->addWidget(label_);
    layout->addStretch(1);
}

namespace Style {

QLabel* title(const QString& text, int pointDelta, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    // The size is relative to the widget's current font; a negative pointDelta makes it smaller.
    font.setPointSizeF(font.pointSizeF() + pointDelta);
    font.setBold(true);
    label->setFont(font);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

void secondary(QWidget* widget) {
    QPalette palette = widget->palette();
    // Both roles are changed: WindowText colours labels and Text colours item views and editors.
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    palette.setColor(QPalette::Text, palette.color(QPalette::PlaceholderText));
    widget->setPalette(palette);
}

QLabel* secondaryLabel(const QString& text, QWidget* parent) {
    auto* label = wrapping(text, parent);
    secondary(label);
    return label;
}

QLabel* wrapping(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    return label;
}

void smaller(QWidget* widget, int pointDelta) {
    QFont font = widget->font();
    font.setPointSizeF(font.pointSizeF() + pointDelta);
    widget->setFont(font);
}

QProgressBar* busyBar(const QString& accessibleName, QWidget* parent) {
    auto* bar = new QProgressBar(parent);
    // A range of 0 to 0 makes the bar show an ongoing busy animation instead of a fraction, so its
    // text is hidden.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setAccessibleName(accessibleName);
    bar->setMaximumHeight(12);
    return bar;
}

}  // namespace Style

}  // namespace snapwarden
