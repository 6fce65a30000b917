#include "app/run.h"
#include "app/standard_streams.h"

int main(int argc, char** argv) {
    // Before any file is opened or anything read: no file of the run may
    // take a standard descriptor's number, and the dialogue must leave what
    // follows its answers on standard input.
    open_closed_standard_descriptors();
    read_standard_input_unbuffered();
    return run_converter(argc, argv);
}
