// A test program: a StatusNotifierWatcher with one host registered, on the
// session bus it is given, as a desktop panel provides it. Reports on
// descriptor 3 "watching" once it owns its name, then "item SERVICE" for each
// item that registers.
//
//   ui-fake-sni-watcher

#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>

namespace {

void report(const QString& line) {
  const QByteArray bytes = (line + "\n").toUtf8();
  (void)!::write(3, bytes.constData(), static_cast<size_t>(bytes.size()));
}

class Watcher : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
  Q_PROPERTY(int ProtocolVersion READ protocolVersion)

 public:
  QStringList items() const { return items_; }
  bool hostRegistered() const { return true; }
  int protocolVersion() const { return 0; }

 public Q_SLOTS:
  void RegisterStatusNotifierItem(const QString& service, const QDBusMessage& message) {
    // An item gives its bus name or its object path.
    const QString item = service.startsWith('/') ? message.service() + service : service;
    items_ << item;
    report("item " + item);
    Q_EMIT StatusNotifierItemRegistered(item);
  }
  void RegisterStatusNotifierHost(const QString&) {}

 Q_SIGNALS:
  void StatusNotifierItemRegistered(const QString& service);
  void StatusNotifierItemUnregistered(const QString& service);
  void StatusNotifierHostRegistered();

 private:
  QStringList items_;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QDBusConnection bus = QDBusConnection::sessionBus();
  Watcher watcher;
  if (!bus.registerObject("/StatusNotifierWatcher", &watcher,
                          QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                              QDBusConnection::ExportAllProperties)) {
    return 1;
  }
  if (!bus.registerService("org.kde.StatusNotifierWatcher")) return 1;
  report("watching");
  return QCoreApplication::exec();
}

#include "FakeStatusNotifierWatcher.moc"
