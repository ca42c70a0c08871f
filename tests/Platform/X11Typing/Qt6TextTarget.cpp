// A Qt 6 window with two line edits, the first focused, a read-only one
// holding "read only", one that takes at most 10 characters and a password
// field holding "hunter2", for the typing tests.
// Writes its X window id in decimal to descriptor 3 once shown, so the test
// can give it keyboard focus. With --text-edit it shows one focused
// multi-line QTextEdit instead ("qt6 text edit target"), with
// --plain-text-edit one QPlainTextEdit ("qt6 plain text edit target").
#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <unistd.h>

#include <string>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "--text-edit") {
    QTextEdit edit;
    edit.setWindowTitle("qt6 text edit target");
    edit.setAcceptRichText(false);
    edit.resize(400, 200);
    edit.show();
    edit.setFocus();
    return app.exec();
  }
  if (argc > 1 && std::string(argv[1]) == "--plain-text-edit") {
    QPlainTextEdit edit;
    edit.setWindowTitle("qt6 plain text edit target");
    edit.resize(400, 200);
    edit.show();
    edit.setFocus();
    return app.exec();
  }
  QWidget window;
  window.setWindowTitle("qt6 typing target");
  auto* layout = new QVBoxLayout(&window);
  auto* first = new QLineEdit(&window);
  auto* second = new QLineEdit(&window);
  first->setObjectName("first");
  second->setObjectName("second");
  auto* readOnly = new QLineEdit("read only", &window);
  readOnly->setReadOnly(true);
  auto* limited = new QLineEdit(&window);
  limited->setMaxLength(10);
  auto* password = new QLineEdit("hunter2", &window);
  password->setEchoMode(QLineEdit::Password);
  layout->addWidget(first);
  layout->addWidget(second);
  layout->addWidget(readOnly);
  layout->addWidget(limited);
  layout->addWidget(password);
  window.resize(400, 80);
  window.show();
  first->setFocus();
  QTimer::singleShot(0, [&window] {
    const std::string line = std::to_string(window.winId()) + "\n";
    if (::write(3, line.data(), line.size()) < 0) ::perror("write");
    ::close(3);
  });
  return app.exec();
}
