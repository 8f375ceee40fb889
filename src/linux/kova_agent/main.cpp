// kova_agent: the tray application a desktop user starts. It starts the
// server daemon, follows the tablet from the tray and stops the daemon and
// the display helper when it quits.
#include <cstdio>
#include <cstring>

#include <QApplication>

#include "kova_agent_app.h"
#include "kova_agent_daemon.h"
#include "kova_logger.h"
#include "kova_single_instance.h"

namespace {

const char* const kUsage =
    "Usage: kova_agent [--help | --version]\n"
    "\n"
    "Slatework's tray application: starts the Slatework server (kova_server_daemon,\n"
    "found beside this program), shows the connected tablet in the system tray,\n"
    "lets you choose the display the tablet shows, and stops the server when it quits.\n"
    "One runs per desktop session. Logs go to kova_agent-0.log and kova_agent-1.log\n"
    "in the data folder.\n"
    "\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n";

// Answers --help and --version before any display is needed; -1 to go on.
int answer_command_line(int argc, char** argv) {
    if (argc < 2) return -1;
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("kova_agent %s\n", KOVA_AGENT_VERSION);
        return 0;
    }
    std::fprintf(stderr, "kova_agent: unknown argument '%s'\n\n%s", argv[1], kUsage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int answered = answer_command_line(argc, argv);
    if (answered >= 0) return answered;

    QApplication application(argc, argv);
    QApplication::setApplicationName("kova_agent");
    QApplication::setApplicationVersion(KOVA_AGENT_VERSION);
    QApplication::setDesktopFileName("kova_agent");
    // The tray application lives on without windows.
    QApplication::setQuitOnLastWindowClosed(false);

    kova_single_instance instance;
    if (!instance.claim()) {
        KOVA_LOG(KOVA_DEBUG_LEVEL_ERROR, KOVA_DEBUG_AREA_GENERAL, "kova_agent already runs in this session, exit");
        std::fprintf(stderr, "kova_agent already runs in this session\n");
        return 255;
    }

    kova_agent_app app(QString::fromStdString(kova_agent_resource_dir()));
    app.launch();
    int status = QApplication::exec();
    KOVA_LOG(KOVA_DEBUG_LEVEL_INFO, KOVA_DEBUG_AREA_GENERAL, "exit: %d", status);
    return status;
}
