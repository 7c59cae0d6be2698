// Stands in for libSystem's part of the Blocks runtime in the tests' Linux
// build of the macOS layer: the isa of a block without captures.
extern "C" {

void* _NSConcreteGlobalBlock[32] = {};
}
