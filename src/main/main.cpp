/*
 * Hands the arguments to run_main, whose status becomes the process's exit status.
 */
#include "main/entry.h"

int main(int argc, char** argv) { return tessaly::cli::run_main(argc, argv); }
