/*
 * Passes the arguments unchanged to WyrMain, whose result becomes the exit status.
 */
#include "qelwyr/service/ProgramEntry.h"

int main(int argc, char** argv) { return WyrMain(argc, argv); }
