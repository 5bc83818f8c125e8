#include "app/views/ContentView.h"

#include <QLabel>
#include <QVBoxLayout>

namespace snapwarden {

ContentView::ContentView(AppModel* model, QWidget* parent) : QStackedWidget(parent), model_(model) {
    setObjectName(QStringLiteral("content"));
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    summary_ = new QLabel(page);
    summary_->setObjectName(QStringLiteral("screenSummary"));
    summary_->setWordWrap(true);
    summary_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    summary_->setTextFormat(Qt::PlainText);
    layout->addWidget(summary_);
    addWidget(page);
    connect(model, &AppModel::changed, this, &ContentView::refresh);
    connect(model, &AppModel::scanProgressChanged, this, &ContentView::refresh);
    refresh();
}

void ContentView::refresh() {
    if (!model_) return;
    QStringList lines;
    switch (model_->screen()) {
    case AppModel::Screen::onboarding: lines << QStringLiteral("Welcome to Snapwarden"); break;
    case AppModel::Screen::sources:
        lines << QStringLiteral("Photos libraries");
        if (model_->isFinding()) lines << QStringLiteral("Looking for libraries on your disks\u2026");
        for (const auto& library : model_->found().libraries)
            lines << toQString(library.name) + QStringLiteral(" \u00B7 ") + toQString(library.placeText());
        if (model_->scanError()) lines << toQString(*model_->scanError());
        break;
    case AppModel::Screen::scanning: lines << QStringLiteral("Scanning ") + toQString(model_->scanTitle()); break;
    case AppModel::Screen::results:
        if (model_->scan()) lines << toQString(model_->scan()->snapshot.name);
        break;
    }
    summary_->setText(lines.join(QLatin1Char('\n')));
}

}  // namespace snapwarden
