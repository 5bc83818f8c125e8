#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

namespace snapwarden {

// One Snapwarden per user: the first run listens on a user-only local socket
// in $XDG_RUNTIME_DIR; a second launch sends the fixed reopen message and
// ends, and the first run brings its window to the front. Connections from
// another user and any other message are ignored.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    explicit SingleInstance(QObject* parent = nullptr);

    static QString defaultSocketPath();
    // True when a running instance took the message.
    static bool tellRunningInstance(const QString& path);
    // Starts listening; false when the socket cannot be made.
    bool listen(const QString& path);
    // Stops listening and removes the socket file.
    void stop();

    static constexpr const char* reopenMessage = "reopen\n";

signals:
    void reopenRequested();

private:
    void accept();

    QLocalServer* server_ = nullptr;
};

}  // namespace snapwarden
