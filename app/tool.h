#pragma once

// The whole run of the tool, from the operands (UTF-8) to the exit: each
// system's entry point hands its command line here. The run ends the
// process itself; the status returned is never seen.
int runTool(int argc, char** argv);
