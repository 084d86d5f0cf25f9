// The conditions that end the process instead of raising.
#pragma once

namespace rt {

// Prints the pending error, then aborts: the import machinery could not build a __spec__.
[[noreturn]] void fatal_print_and_abort();
// Prints the pending error, then exits with status 1: a start-up import failed.
[[noreturn]] void fatal_print_and_exit();
// Prints the message on standard output, then aborts: the constants blob cannot be read.
[[noreturn]] void fatal_constants(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace rt
