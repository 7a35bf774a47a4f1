/*
 * Hands the command line to RunTrackloomRead, whose result becomes the exit status.
 */
#include "app/read_driver.h"

int main(int argc, char** argv) { return RunTrackloomRead(argc, argv); }
