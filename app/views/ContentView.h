#pragma once

#include <QPointer>
#include <QStackedWidget>

#include "app/model/AppModel.h"

class QLabel;

namespace snapwarden {

// The root view: one page per screen of the model, switched by the model.
class ContentView : public QStackedWidget {
    Q_OBJECT

public:
    explicit ContentView(AppModel* model, QWidget* parent = nullptr);

private:
    void refresh();

    QPointer<AppModel> model_;
    QLabel* summary_ = nullptr;
};

}  // namespace snapwarden
