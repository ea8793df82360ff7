#include "lib/run.hpp"

int main() {
    kelno::startup();
    return 0;
}
