#include "app/run_messages.h"

// Only ever reached while compiling, by a table entry whose format does not
// fit its arguments; never called when the tool runs.
void message_check::format_does_not_fit_its_arguments() {}
