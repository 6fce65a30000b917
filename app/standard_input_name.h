// A grid named as the process's standard input, when that is a regular file
// that holds the dialogue's answers first.
#pragma once

#include <string>

#include "app/run_state.h"

// A grid named as standard input ("/dev/stdin", in any spelling) that is a
// regular file holding the dialogue's answers first: opening the name starts
// a new read position at 0, so the grid is taken to begin where the dialogue
// stopped reading (standard input is unbuffered, so that is right after the
// answers), as it does on a pipe.
void skip_answers_before_the_grid(const std::string& name, const RunStreams& io, InputFacts& input);
