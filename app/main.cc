/*
 * Hands the command line to RunTrackloom, whose result becomes the exit status.
 */
#include "app/driver.h"

int main(int argc, char** argv) { return RunTrackloom(argc, argv); }
