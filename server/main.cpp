/*
 * Hands the process arguments to server::main and returns its result.
 */
#include "server/startup.h"

int main(int argc, char** argv) { return server::main(argc, argv); }
