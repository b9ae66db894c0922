// The window's Qt pieces on Qt's offscreen display: the native question shows its
// texts as written (a name from the tablet or a bundle that looks like markup is
// not rendered) and answers with the label of the button pressed; drops over the
// window are turned away.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDragEnterEvent>
#include <QMimeData>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <optional>
#include <thread>

#include "app/shell.h"
#include "ui/nodrops.h"
#include "ui/qtshell.h"

namespace {

QApplication& qapp() {
  static int argc = 1;
  static char name[] = "qtshell_test";
  static char* argv[] = {name, nullptr};
  static QApplication* a = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  return *a;
}

struct Seen {
  QString text;
  Qt::TextFormat labelFormat = Qt::AutoText;
  QString defaultButton;
};

// Asks q from a worker thread, as the page's calls do, and presses `press` in
// the dialog once it shows; returns what the dialog showed and the answer.
std::pair<std::optional<Seen>, core::Result<std::string>> ask(const app::QuestionDialog& q, const QString& press) {
  QWidget window;
  window.show();
  ui::QtShell shell(&window, nullptr);
  std::optional<Seen> seen;
  QTimer poll;
  poll.setInterval(20);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    for (auto* w : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(w);
      if (!box || !box->isVisible() || seen) continue;
      Seen s;
      s.text = box->text();
      if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) s.labelFormat = label->textFormat();
      if (box->defaultButton()) s.defaultButton = box->defaultButton()->text();
      seen = s;
      for (auto* b : box->buttons())
        if (b->text() == press) b->click();
    }
  });
  poll.start();
  std::atomic<bool> done{false};
  core::Result<std::string> answer = std::string();
  std::thread t([&] {
    answer = shell.question(q);
    done = true;
  });
  QElapsedTimer timer;
  timer.start();
  while (!done && timer.elapsed() < 20000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  if (!done) {
    shell.close();
    for (auto* w : QApplication::topLevelWidgets())
      if (auto* box = qobject_cast<QMessageBox*>(w)) box->reject();
  }
  t.join();
  return {seen, answer};
}

}  // namespace

TEST(QtShell, QuestionsShowTextAsWrittenAndAnswerWithTheButtonPressed) {
  qapp();
  const app::QuestionDialog q{"<b>Install</b>", "Model <b>rM</b> <img src=\"file:///etc/x\"> & more",
                              {"Install", "Cancel"}, "Install", "Cancel"};
  for (const char* press : {"Install", "Cancel"}) {
    auto [seen, answer] = ask(q, QString::fromUtf8(press));
    ASSERT_TRUE(seen) << "no dialog showed";
    EXPECT_EQ(seen->text.toStdString(), q.message);
    EXPECT_EQ(seen->labelFormat, Qt::PlainText);
    EXPECT_EQ(seen->defaultButton, QStringLiteral("Install"));
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(*answer, press);
  }
}

namespace {
// A widget that would take any drop, and counts what reaches it.
struct DropTarget : QWidget {
  using QWidget::QWidget;
  int seen = 0;
  void dragEnterEvent(QDragEnterEvent* e) override { seen++; e->acceptProposedAction(); }
  void dragMoveEvent(QDragMoveEvent* e) override { seen++; e->acceptProposedAction(); }
  void dropEvent(QDropEvent* e) override { seen++; e->acceptProposedAction(); }
};
}  // namespace

// A file dragged over the window (at any depth of its widgets, as the web view's
// own child) is refused; a widget elsewhere is left alone.
TEST(NoDrops, DragsOverTheWindowAreRefused) {
  qapp();
  QWidget window;
  auto* inner = new DropTarget(new QWidget(&window));
  inner->setAcceptDrops(true);
  DropTarget elsewhere;
  elsewhere.setAcceptDrops(true);
  auto* filter = new ui::NoDrops(&window);
  qapp().installEventFilter(filter);
  QMimeData data;
  data.setUrls({QUrl::fromLocalFile(QStringLiteral("/home/user/secret.txt"))});
  for (auto* target : {&window, static_cast<QWidget*>(inner)}) {
    QDragEnterEvent enter(QPoint(1, 1), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &enter);
    EXPECT_FALSE(enter.isAccepted());
    QDropEvent drop(QPointF(1, 1), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &drop);
    EXPECT_FALSE(drop.isAccepted());
  }
  EXPECT_EQ(inner->seen, 0);
  QDragEnterEvent enter(QPoint(1, 1), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&elsewhere, &enter);
  EXPECT_TRUE(enter.isAccepted());
  EXPECT_EQ(elsewhere.seen, 1);
  qapp().removeEventFilter(filter);
}
