/*
 * Puts the text into the status label and its accessible name, then posts an Alert event. Does
 * nothing once the label is deleted.
 */
#include "app/views/Announcer.h"

#include <QAccessible>
#include <QAccessibleEvent>
#include <QLabel>

namespace snapwarden {

void LabelAnnouncer::announce(const QString& text) {
    if (!label_) return;
    label_->setText(text);
    label_->setAccessibleName(text);
    QAccessibleEvent event(label_.data(), QAccessible::Alert);
    QAccessible::updateAccessibility(&event);
}

}  // namespace snapwarden
