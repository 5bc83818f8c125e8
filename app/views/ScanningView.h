#pragma once

#include <QPointer>
#include <QWidget>

#include "app/model/AppModel.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace snapwarden {

// The running scan: the library's name, a bar once the number of items is
// known, what the scan is doing, a note while a disk is slow, and Stop.
class ScanningView : public QWidget {
    Q_OBJECT

public:
    explicit ScanningView(AppModel* model, QWidget* parent = nullptr);

private:
    void refresh();

    QPointer<AppModel> model_;
    QLabel* title_;
    QProgressBar* working_;
    QProgressBar* bar_;
    QLabel* count_;
    QLabel* stage_;
    QLabel* waiting_;
    QLabel* slowStop_;
    QPushButton* stop_;
};

}  // namespace snapwarden
