// Termination signals for a program's main loop: the handler only records the
// signal and wakes the loop; logging, cleanup and joins stay on the main thread.
#pragma once

// Installs the handler for SIGTERM, SIGABRT and SIGINT and marks the program
// running. `wake` (may be null) runs inside the handler, so it must be
// async-signal-safe, e.g. a write to a pipe the loop polls.
void kova_stop_signals_install(void (*wake)());

// False once a termination signal has arrived.
bool kova_stop_signals_running();

// The last termination signal received, 0 before any.
int kova_stop_signals_number();
