// Must not compile: client code cannot see the server's headers (see
// tests/layers/CMakeLists.txt).
#include "client/client_session.h"
#include "server/server.h"

int main() { return 0; }
