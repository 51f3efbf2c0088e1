// Pelkara: the windowed simulator. Started as "PelkaraE" (the same program under a second name) it
// uses the English texts.
//
// Ending: the event loop ends when the close procedure has closed the main window, that is after
// the simulation has stopped. SIGTERM, SIGINT and SIGHUP run the same procedure without asking
// (the handler only writes to a pipe that the window thread watches). Whatever is left when the loop
// has ended some other way is stopped here with the bridge closed, so that no core thread can wait
// for a window that is gone.
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <csignal>

#include "ZQGApp.h"
#include "ZQGBridge.h"
#include "ZQGFrame.h"
#include "ZQSAppSScr.h"

namespace {

int gSignalPipe[2] = {-1, -1};

void OnSignal(int) {
    const char c = 1;
    (void)!write(gSignalPipe[1], &c, 1);
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    QApplication app(argc, argv);
    ScrInstall();
    if (!GuiInit(argc, argv)) return 0;
    auto* frame = new MainFrame;
    frame->setWindowTitle(QString::asprintf("Pelkara SECS/HSMS Simulator (%dbit)", int(sizeof(void*) * 8)));

    if (pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        auto* notifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, frame);
        QObject::connect(notifier, &QSocketNotifier::activated, frame, [frame] {
            char buf[16];
            while (read(gSignalPipe[0], buf, sizeof buf) > 0) {
            }
            frame->Quit();
        });
        struct sigaction sa {};
        sa.sa_handler = OnSignal;
        sigemptyset(&sa.sa_mask);
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &sa, nullptr);
    }

    frame->show();
    const int rc = app.exec();
    BridgeClose();
    delete frame;
    if (SimStatus() == SIM_RUNNING && SimStop(SIM_STOP_QUIET, nullptr) == 0) SimWaitState(SIM_STOPPED, 30000);
    if (SimStatus() == SIM_STOPPING) SimWaitState(SIM_STOPPED, 30000);
    return rc;
}
