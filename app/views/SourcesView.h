#pragma once

#include <QPointer>
#include <QWidget>

#include "app/model/AppModel.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace snapwarden {

class WarningLine;

// One found library: its name, where it is, its facts, its path, its notes
// and the button that scans it.
class LibraryRow : public QWidget {
    Q_OBJECT

public:
    LibraryRow(const FoundLibrary& library, std::function<void()> scan, QWidget* parent = nullptr);
    QPushButton* scanButton() const { return scan_; }
    QString factsText() const;
    QString pathText() const { return path_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elidePath();
    QLabel* facts_;
    QLabel* pathLabel_;
    QString path_;
    QPushButton* scan_;
};

// The library list: the libraries of the last search by where they were
// found, the search's state and problems, and the way to scan one.
class SourcesView : public QWidget {
    Q_OBJECT

public:
    explicit SourcesView(AppModel* model, QWidget* parent = nullptr);

    // Which main area shows: "searching", "nothing", "list".
    QString mainArea() const;
    QList<LibraryRow*> rows() const;
    QStringList sectionHeadings() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    void rebuildList();

    QPointer<AppModel> model_;
    QProgressBar* finding_;
    QPushButton* lookAgain_;
    QPushButton* choose_;
    WarningLine* scanError_;
    QWidget* accessNotice_;
    QStackedWidget* main_;
    QWidget* listPage_;
    QVBoxLayout* listLayout_;
    QWidget* issuesArea_;
    QScrollArea* issuesScroll_;
    QVBoxLayout* issuesLayout_;
    std::vector<FoundLibrary> shownLibraries_;
    std::vector<FindIssue> shownIssues_;
};

}  // namespace snapwarden
