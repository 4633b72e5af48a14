// What the native check programs share besides check_support.h: doctest's
// macros, the sizes a run asks for on its command line, and mismatches
// reported into the running case. Every program links check_main.cpp.
#pragma once

#include <doctest/doctest.h>

#include <string>

namespace varnel_check {

// The number after `name` on the program's command line (`--documents 60`),
// or `fallback`; doctest's own options are left to doctest.
long option(const char* name, long fallback);

// A failed check of the running case, with `what` as its message. A case shows
// its first twenty and counts the rest, so that one broken rule met by
// thousands of generated inputs does not bury the others. Safe from any thread.
void report(const std::string& what);

}  // namespace varnel_check
