// kova_agent_cli: the agent channel from the command line, for desktops
// without a tray and for tests.
#include <signal.h>

#include <iostream>

#include "agent_cli_commands.h"

int main(int argc, char** argv) {
    agent_cli_options options;
    std::string error;
    if (!agent_cli_parse(argc, argv, &options, &error)) {
        std::cerr << "kova_agent_cli: " << error << "\n";
        return AGENT_CLI_USAGE;
    }
    if (options.help) {
        std::cout << agent_cli_usage(argv[0]);
        return AGENT_CLI_OK;
    }
    // watch waits for these itself; blocked before any thread starts so that
    // every thread inherits the mask.
    if (options.command == "watch") {
        sigset_t stop_signals;
        sigemptyset(&stop_signals);
        sigaddset(&stop_signals, SIGINT);
        sigaddset(&stop_signals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    }
    // Log lines go to the log files only, so that stderr keeps the one-line reason.
    return agent_cli_run(options, std::cout, std::cerr);
}
