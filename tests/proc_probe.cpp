// Test helper, copied under unique names by the process tests.
//   probe sleep             sleep until signalled
//   probe running NAME      print 1 if another process is named NAME, else 0
//   probe close NAME        print 1 if others named NAME were signalled, else 0
//   probe listen PORT       listen on 127.0.0.1:PORT and hold every connection
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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
    if (argc == 3 && std::strcmp(argv[1], "listen") == 0) {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        int reuse = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener, 16) != 0)
            return 3;
        for (;;) accept(listener, nullptr, nullptr);  // held open until the probe ends
    }
    return 2;
}
