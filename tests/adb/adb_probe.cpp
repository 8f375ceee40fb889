// Runs the core's clean-up of the bridge from wherever this program is copied
// to, so that a test can place it beside an adb of its own. Prints the adb
// path that the core found.
#include <cstdio>

#include "kova_server_core_adb.h"

int main() {
    printf("%s\n", kova_server_core_adb_get_path().c_str());
    kova_server_core_adb_close_adb_process();
    return 0;
}
