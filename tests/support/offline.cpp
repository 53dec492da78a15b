// Tests reach nothing beyond this machine: a request that is not for a
// loopback server goes to a proxy address where nothing listens, so a code
// path that would reach the internet fails at once instead.

#include <cstdlib>

namespace {

struct Offline {
    Offline() {
        ::setenv("https_proxy", "http://127.0.0.1:9", 1);
        ::setenv("http_proxy", "http://127.0.0.1:9", 1);
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    }
} const g_offline;

} // namespace
