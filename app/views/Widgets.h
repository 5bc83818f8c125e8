#pragma once

#include <QColor>
#include <QIcon>
#include <QLabel>
#include <QString>
#include <QWidget>

class QProgressBar;

namespace snapwarden {

// The orange of warnings: the one colour the views set themselves.
inline const QColor warningColour = QColor(0xF0, 0x8A, 0x00);

// Icons drawn by the program itself: no icon theme exists offscreen or in CI.
namespace Icons {
QIcon warning();
QIcon info();
QIcon folder();
QIcon album();
QIcon allItems();
QIcon tray();
QIcon check(const QColor& colour);
QIcon cross(const QColor& colour);
QIcon back();
}  // namespace Icons

// One warning sentence after an orange triangle; wraps; read by assistive
// technology as one element, "Warning: " and the text.
class WarningLine : public QWidget {
    Q_OBJECT

public:
    explicit WarningLine(const QString& text = {}, QWidget* parent = nullptr);
    void setText(const QString& text);
    QString text() const;

private:
    QLabel* icon_;
    QLabel* label_;
};

// An information line: the info symbol and a wrapping text, one element.
class InfoLine : public QWidget {
    Q_OBJECT

public:
    explicit InfoLine(const QString& text, QWidget* parent = nullptr);
    QString text() const { return label_->text(); }

private:
    QLabel* label_;
};

// What a pane shows when it has nothing to list: a symbol, a title and a description.
class EmptyState : public QWidget {
    Q_OBJECT

public:
    EmptyState(const QIcon& icon, const QString& title, const QString& description, QWidget* parent = nullptr);
    QString title() const { return title_->text(); }
    QString description() const { return description_->text(); }

private:
    QLabel* title_;
    QLabel* description_;
};

// A centred spinning indicator with its label.
class BusyState : public QWidget {
    Q_OBJECT

public:
    explicit BusyState(const QString& label, QWidget* parent = nullptr);
    QString label() const { return label_->text(); }

private:
    QLabel* label_;
};

namespace Style {
// A label in the given relative size and weight.
QLabel* title(const QString& text, int pointDelta, QWidget* parent = nullptr);
// Secondary (dimmed) text.
void secondary(QWidget* widget);
QLabel* secondaryLabel(const QString& text, QWidget* parent = nullptr);
QLabel* wrapping(const QString& text, QWidget* parent = nullptr);
void smaller(QWidget* widget, int pointDelta = -1);
QProgressBar* busyBar(const QString& accessibleName, QWidget* parent = nullptr);
}  // namespace Style

}  // namespace snapwarden
