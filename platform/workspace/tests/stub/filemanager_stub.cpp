// A stand-in file manager on the session bus for tests: it owns
// org.freedesktop.FileManager1 and logs each ShowItems call as one line
// "ShowItems <uri> <uri>...". It writes "ready" once it owns the name and
// ends after 60 s or on SIGTERM.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <string>

namespace {

std::string g_log;

void logLine(const std::string& line) {
    if (std::FILE* f = std::fopen(g_log.c_str(), "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

class FileManager final : public QDBusVirtualObject {
  public:
    QString introspect(const QString&) const override {
        return "<interface name=\"org.freedesktop.FileManager1\"><method name=\"ShowItems\">"
               "<arg type=\"as\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/></method></interface>";
    }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.member() != "ShowItems" || message.arguments().size() != 2) return false;
        std::string line = "ShowItems";
        for (const QString& uri : message.arguments().at(0).toStringList()) line += " " + uri.toStdString();
        logLine(line);
        connection.send(message.createReply());
        return true;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    g_log = argv[1];
    QCoreApplication app(argc, argv);
    std::signal(SIGTERM, [](int) { std::_Exit(0); });
    FileManager fm;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.registerVirtualObject("/org/freedesktop/FileManager1", &fm) ||
        !bus.registerService("org.freedesktop.FileManager1")) {
        return 1;
    }
    logLine("ready");
    QTimer::singleShot(60000, &app, &QCoreApplication::quit);
    return app.exec();
}
