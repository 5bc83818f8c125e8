#pragma once

#include <QPointer>

#include "app/model/AppServices.h"

#include <QLabel>

namespace snapwarden {

// Qt 6.4 has no announcement call: the text goes into a status label that is
// hidden from sight, and an accessible Alert event is posted for it, which
// screen readers on Linux read out (best effort).
class LabelAnnouncer final : public Announcer {
public:
    explicit LabelAnnouncer(QLabel* statusLabel) : label_(statusLabel) {}
    void announce(const QString& text) override;

private:
    QPointer<QLabel> label_;
};

}  // namespace snapwarden
