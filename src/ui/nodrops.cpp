/*
 * Swallows drag-enter, drag-move and drop events aimed at the window or any widget inside it;
 * every other event passes on.
 */
#include "ui/nodrops.h"

#include <QEvent>

namespace ui {

NoDrops::NoDrops(QWidget* window) : QObject(window), window_(window) {}

bool NoDrops::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
      // Widgets inside the web view count through isAncestorOf.
      if (auto* w = qobject_cast<QWidget*>(watched); w && (w == window_ || window_->isAncestorOf(w))) {
        event->ignore();
        return true;
      }
      break;
    default:
      break;
  }
  return false;
}

}  // namespace ui
