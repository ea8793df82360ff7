// The console companion. Its subcommands arrive with the console issue; for
// now it sets up the same panic hook and logger as the window program.

#include "foundation/run.hpp"

int main() {
    kelno::prepare_process();
    return 0;
}
