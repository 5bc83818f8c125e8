/*
 * Keeps a single running copy per user over a local socket. `listen` either takes the socket path
 * or finds a live instance there. A second launch calls `tellRunningInstance`, which writes the
 * fixed message and waits up to a second at each step. `accept` checks each peer's user id through
 * SO_PEERCRED and aborts foreign connections. It then reads exactly one message and emits
 * `reopenRequested` only on an exact match.
 */
#include "app/views/SingleInstance.h"

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstring>

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>

namespace snapwarden {

SingleInstance::SingleInstance(QObject* parent) : QObject(parent), server_(new QLocalServer(this)) {
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::accept);
}

QString SingleInstance::defaultSocketPath() {
    QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // Falls back to the temp directory when the runtime directory is unset or missing. The user id
    // in the name gives each user a separate path.
    if (dir.isEmpty() || !QDir(dir).exists()) dir = QDir::tempPath();
    return dir + QStringLiteral("/snapwarden-%1.socket").arg(::getuid());
}

bool SingleInstance::tellRunningInstance(const QString& path) {
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(1000)) return false;
    socket.write(reopenMessage);
    const bool written = socket.waitForBytesWritten(1000);
    socket.disconnectFromServer();
    return written;
}

bool SingleInstance::listen(const QString& path) {
    // If listening fails, a live instance may own the path. Only when no instance answers is the
    // file removed and listening retried.
    if (server_->listen(path)) return true;
    // A socket left by a run that ended without removing it: nobody answers.
    if (tellRunningInstance(path)) return false;
    QLocalServer::removeServer(path);
    return server_->listen(path);
}

void SingleInstance::stop() { server_->close(); }

void SingleInstance::accept() {
    // Drains every pending connection; each socket deletes itself once it disconnects.
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        struct ucred peer {};
        socklen_t size = sizeof peer;
        // A failed credential query is treated like a different user: the connection is aborted.
        if (::getsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
            peer.uid != ::getuid()) {
            socket->abort();
            continue;
        }
        QPointer<QLocalSocket> held(socket);
        connect(socket, &QLocalSocket::readyRead, this, [this, held] {
            if (!held) return;
            const qsizetype expected = static_cast<qsizetype>(std::strlen(reopenMessage));
            // Waits until at least a whole message has arrived; later readyRead signals retry.
            if (held->bytesAvailable() < expected) return;
            // Reads one byte more than the message, so longer input differs from it and is
            // rejected. Either way the connection is then aborted.
            const QByteArray message = held->read(expected + 1);
            if (message == reopenMessage) emit reopenRequested();
            held->abort();
        });
    }
}

}  // namespace snapwarden
