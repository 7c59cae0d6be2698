// The entry point where the command line arrives as bytes (Linux): the
// operands are handed on as they are.
#include "app/tool.h"

int main(int argc, char** argv) { return runTool(argc, argv); }
