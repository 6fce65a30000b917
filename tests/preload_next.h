// For the libraries the tests preload into the binary: the definition that a
// replaced function forwards to (the C library's, or a sanitizer's
// interceptor in front of it).
//
// Each library looks its functions up once, from a constructor, as it is
// loaded, and not at each call: a sanitizer's report opens files through
// these same functions while it symbolizes the stacks, and a dlsym there
// frees dlerror's buffer through the report's own allocator, which stops
// ThreadSanitizer's runtime in an endless spin; the run then hangs where it
// should end with the report. The lookup at the call remains for a call made
// before the constructor has run, when no thread but the first exists.
//
// Each library has a copy of its own (internal linkage): with two of them
// preloaded, one shared, exported copy would make the lookup "next after the
// first library" for both, and the second would find itself.
#pragma once

#include <dlfcn.h>

namespace {

template <typename Fn>
struct NextFunction {
    const char* name;
    Fn found;

    Fn get() {
        if (!found) found = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
        return found;
    }
};

}  // namespace
