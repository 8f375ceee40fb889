#!/bin/sh
# Test launcher for the system-level tests (the daemon, the display helper, the
# device app's fixed port 51112): runs the test program in network, process
# and mount namespaces of its own, with a loopback of its own and a process
# table that holds only its own processes. Such a test neither sees nor
# disturbs a system running on the machine, and tests run side by side. When
# the program ends, every process it left behind ends with it.
#
#   in_namespaces.sh --check       exit 0 when namespaces can be had here
#   in_namespaces.sh --why         print why they cannot (nothing when they can)
#   in_namespaces.sh PROGRAM ARG…  run PROGRAM in namespaces of its own
#
# Namespaces need root and unshare(1). Without them the program runs as it is;
# while a kova_server_daemon or kova_server_proc runs on the machine it would
# meet that system, so the test is skipped (exit status 77) and says why.
# KOVA_TEST_NAMESPACES=0 turns namespaces off.
set -u

why_not() {
    if [ "${KOVA_TEST_NAMESPACES:-1}" = 0 ]; then echo "KOVA_TEST_NAMESPACES=0"; return; fi
    if [ "$(id -u)" != 0 ]; then echo "not running as root"; return; fi
    command -v unshare >/dev/null 2>&1 || { echo "no unshare(1)"; return; }
    command -v ip >/dev/null 2>&1 || { echo "no ip(8) to bring up the namespace's loopback"; return; }
    unshare -n -p -f --mount-proc true >/dev/null 2>&1 || echo "unshare -n -p -f --mount-proc is refused here"
}

case "${1:-}" in
    --check) [ -z "$(why_not)" ]; exit $? ;;
    --why) why_not; exit 0 ;;
esac

reason=$(why_not)
if [ -z "$reason" ]; then
    # --kill-child: a test stopped by its timeout takes its namespace's processes with it.
    exec unshare -n -p -f --mount-proc --kill-child /bin/sh -c 'ip link set lo up && exec "$@"' kova-test "$@"
fi

for argument in "$@"; do
    case "$argument" in --gtest_list_tests) exec "$@" ;; esac
done
for program in kova_server_daemon kova_server_proc; do
    # The kernel's process name is cut at 15 characters: match the command line.
    if pgrep -f "(^|/)$program( |\$)" >/dev/null 2>&1; then
        echo "SKIPPED: $program runs on this machine and this test cannot have namespaces of its own ($reason)"
        exit 77
    fi
done
exec "$@"
