// The window interface's native question, on Qt's offscreen display: the texts
// show as written (a name from the tablet or a bundle that looks like markup is
// not rendered), and the answer is the label of the button pressed.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <optional>
#include <thread>

#include "app/shell.h"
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
