/*
 * Holds off suspend and idle during long work over D-Bus. It tries the desktop portal on the
 * session bus first and logind on the system bus second. begin answers a handle owning a Held
 * record, whose destructor releases whichever inhibition was taken, so end only drops the
 * reference. If neither service answers, the handle holds nothing and releasing it does nothing.
 */
#include "app/shell/SleepInhibitor.h"

#include <unistd.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QVariantMap>

namespace snapwarden {

namespace {

// A bus that does not answer must not freeze the window for long.
constexpr int callTimeoutMs = 1500;

struct Held {
    QString portalRequest;  // the portal's request object, closed to release
    int logindFD = -1;      // logind's lock, closed to release

    // Closing the portal's request object ends that inhibition; closing the duplicated descriptor
    // ends logind's lock.
    ~Held() {
        if (!portalRequest.isEmpty()) {
            QDBusMessage close = QDBusMessage::createMethodCall(
                QStringLiteral("org.freedesktop.portal.Desktop"), portalRequest,
                QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Close"));
            QDBusConnection::sessionBus().call(close, QDBus::Block, callTimeoutMs);
        }
        if (logindFD >= 0) ::close(logindFD);
    }
};

bool hasService(const QDBusConnection& bus, const QString& name) {
    // A missing bus or bus interface counts as no service, so begin moves on without calling it.
    if (!bus.isConnected() || !bus.interface()) return false;
    const auto reply = bus.interface()->isServiceRegistered(name);
    return reply.isValid() && reply.value();
}

}  // namespace

std::shared_ptr<void> SleepInhibitor::begin(const QString& reason) {
    auto held = std::make_shared<Held>();

    QDBusConnection session = QDBusConnection::sessionBus();
    if (hasService(session, QStringLiteral("org.freedesktop.portal.Desktop"))) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
            QStringLiteral("org.freedesktop.portal.Inhibit"), QStringLiteral("Inhibit"));
        QVariantMap options;
        options.insert(QStringLiteral("reason"), reason);
        const uint suspendAndIdle = 4u | 8u;
        // The empty window identifier ties the request to no window; flags 4 and 8 are the
        // portal's suspend and idle.
        call << QString() << suspendAndIdle << options;
        const QDBusMessage reply = session.call(call, QDBus::Block, callTimeoutMs);
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            held->portalRequest = reply.arguments().first().value<QDBusObjectPath>().path();
            // A request path from the portal is enough. logind is tried only when the portal is
            // missing or did not answer with one.
            if (!held->portalRequest.isEmpty()) return held;
        }
    }

    QDBusConnection system = QDBusConnection::systemBus();
    if (hasService(system, QStringLiteral("org.freedesktop.login1"))) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
            QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
        // In block mode, logind holds off sleep and idle until the returned descriptor is closed.
        call << QStringLiteral("sleep:idle") << QStringLiteral("Snapwarden") << reason << QStringLiteral("block");
        const QDBusMessage reply = system.call(call, QDBus::Block, callTimeoutMs);
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            const auto fd = reply.arguments().first().value<QDBusUnixFileDescriptor>();
            // The reply's descriptor object closes its own copy, so a duplicate is kept to hold
            // the lock until Held is destroyed.
            if (fd.isValid()) held->logindFD = ::dup(fd.fileDescriptor());
        }
    }
    return held;
}

void SleepInhibitor::end(std::shared_ptr<void> handle) {
    // Releasing the last reference closes the portal request or the lock.
    handle.reset();
}

}  // namespace snapwarden
