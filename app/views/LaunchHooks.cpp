/*
 * Turns SIGTERM, SIGINT and SIGHUP into a quitRequested signal on the event loop. The handler
 * writes one byte into a socket pair, and a QSocketNotifier on the other end wakes the loop. It
 * can also set up the temporary storage at launch, and ends that session when the program
 * terminates.
 */
#include "app/views/LaunchHooks.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include "photo-engine/disk/SnapwardenTemporaryFiles.h"

namespace snapwarden {

namespace {
int signalPipe[2] = {-1, -1};

// Does only a single write, which is safe in a signal handler. It saves and restores errno so the
// code it interrupted sees its own value.
void onSignal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}
}  // namespace

LaunchHooks::LaunchHooks(bool prepareTemporaryStorage, QObject* parent) : QObject(parent) {
    // With the ends non-blocking, a full buffer makes the handler's write fail instead of hanging.
    // If socketpair fails, no handlers are installed.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) == 0) {
        auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, &LaunchHooks::signalArrived);
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
    }
    if (prepareTemporaryStorage) SnapwardenTemporaryFiles::prepareAtLaunch(SnapwardenTemporaryFiles::folderName);
}

LaunchHooks::~LaunchHooks() = default;

void LaunchHooks::signalArrived() {
    char buffer[16];
    // Drains every pending byte, so several signals that arrive before the loop wakes give one
    // quitRequested.
    while (::read(signalPipe[0], buffer, sizeof buffer) > 0) {
    }
    emit quitRequested();
}

void LaunchHooks::atTermination() { SnapwardenTemporaryFiles::endSession(); }

}  // namespace snapwarden
