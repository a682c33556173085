// Prints what this build of Orbellina is and where it keeps its files.
#include <cstdio>

int main() {
    std::printf("Orbellina %s\n", ORB_VERSION);
    std::printf("Scanning is not available yet: it arrives with the headless scan road.\n");
    return 0;
}
