/*
 * Passes the program's arguments to quillvane_main and exits with whatever it returns.
 */
#include "main/startup.h"

int main(int argc, char **argv) {
    return quillvane_main(argc, argv);
}
