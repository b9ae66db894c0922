#pragma once
// Installed on the application: drags over the window's widgets are turned away,
// so nothing dropped reaches the page or makes it navigate.
#include <QObject>
#include <QWidget>

namespace ui {

class NoDrops : public QObject {
 public:
  explicit NoDrops(QWidget* window);
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* window_;
};

}  // namespace ui
