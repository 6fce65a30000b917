// Calls of the message table that must not build, one per CASE, and one
// that must (CASE 0): the compile-check tests in tests/CMakeLists.txt build
// this file once per case and expect the compiler to refuse all but case 0,
// each with the words of the check that catches it (listed there).
#include <cstdint>
#include <cstdio>
#include <string>

#include "app/run_messages.h"

void call(std::FILE* err) {
#if CASE == 0
    // Right: a text for %s, narrower integers widen to int and int64.
    report(err, Message::input_open_failed, "g.dem");
    report(err, Message::coefficient, std::int16_t{3});
    report(err, Message::samples_clamped, 12, -500, 9000);
    report(err, Message::done);
#elif CASE == 1
    report(err, Message::input_open_failed, 42);  // a number for a text
#elif CASE == 2
    report(err, Message::input_open_failed);  // an argument missing
#elif CASE == 3
    report(err, Message::input_open_failed, "g.dem", "extra");  // one too many
#elif CASE == 4
    report(err, Message::input_open_failed, std::string("g.dem"));  // not a C string
#elif CASE == 5
    report(err, Message::coefficient, std::int64_t{3});  // narrowed to int
#elif CASE == 6
    report(err, Message::input_open_failed, 0);  // a null pointer constant
#elif CASE == 7
    report(err, Message::coefficient, 3.0);  // a floating-point number
#elif CASE == 8
    // A table entry whose format does not fit its arguments.
    constexpr MessageText<int> wrong{MessageKind::error, "Error %s\n"};
    report(err, wrong, 1);
#elif CASE == 9
    constexpr MessageText<const char*> too_few{MessageKind::error, "Error %s %s\n"};
    report(err, too_few, "a");
#endif
}
