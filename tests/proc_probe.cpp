// Test helper, copied under unique names by the process tests.
//   probe sleep             sleep until signalled
//   probe running NAME      print 1 if another process is named NAME, else 0
//   probe close NAME        print 1 if others named NAME were signalled, else 0
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "kova_server_core_proc_helper.h"

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "sleep") == 0) {
        for (;;) pause();
    }
    if (argc == 3 && std::strcmp(argv[1], "running") == 0) {
        std::printf("%d\n", is_process_running(argv[2]) ? 1 : 0);
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "close") == 0) {
        std::printf("%d\n", close_process_using_filename(argv[2]) ? 1 : 0);
        return 0;
    }
    return 2;
}
