// The three standard streams, made safe before the run opens any file.
//
// A descriptor 0, 1 or 2 that the caller left closed would be taken by the
// next file opened, the grid or the image, and the prompts or the messages
// would then be written into it. Opening /dev/null on each closed one first
// keeps those numbers taken: a closed standard input then reads as empty, and
// what would go to a closed standard output or error is dropped.
//
// The dialogue's answers are read from standard input without read-ahead, so
// that whatever follows them in the stream (a grid given as /dev/stdin) is
// still there for the next reader, from the first byte after the answers.
//
// Offers open_closed_standard_descriptors and read_standard_input_unbuffered,
// both for the start of the process, before the run.
#pragma once

// Opens /dev/null on every standard descriptor that is closed. Returns false
// when one of them could not be filled.
bool open_closed_standard_descriptors();

// Makes stdin unbuffered; call before anything reads from it.
void read_standard_input_unbuffered();
