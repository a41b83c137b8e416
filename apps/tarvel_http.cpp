// tarvel-http: the static file server.
#include "server.h"

int main(int argc, char **argv) {
    return server_main(argc, argv);
}
