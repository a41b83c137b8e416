// tarvel-gateway: static files, the reverse proxy and the health checker.
#include "server.h"

int main(int argc, char **argv) {
    return server_main(argc, argv);
}
