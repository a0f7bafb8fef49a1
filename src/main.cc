// SPDX-License-Identifier: MIT
#include "run.h"

// Passes the command line to run, whose result becomes the exit status.
int main(int argc, char** argv) { return rpzgen::run(argc, argv); }
