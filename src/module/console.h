// Console reports: every line the module shows the user, written to the
// interpreter's sys.stdout as print() would, so that reports interleave with
// the program's own output and follow any redirection of sys.stdout.
//
// Each report is one line, written as two calls of sys.stdout.write (the text,
// then "\n") as print() makes them; its pieces are converted with str() and
// joined with single spaces, so a literal that begins or ends with a space adds
// to the separator. A thread that the interpreter's shutdown ends inside a
// write is parked there (interpreter_lock.h). Byte-string
// pieces (paths, names, cell texts) are decoded as strict UTF-8 and raise
// UnicodeDecodeError when they are not valid. When sys.stdout is missing the line
// is dropped silently; when it is None or its write fails, the Python error
// propagates to the caller as pybind11::error_already_set.
#pragma once

#include <cstdint>
#include <string_view>

namespace varnel::console {

// The greeting of merhaba_varnel().
void greeting();

// read_csv
void reading_file(std::string_view path);
void cannot_open_file();
void unconvertible_cell(std::string_view cell);
void load_summary(std::uint64_t rows, std::uint64_t columns);

// get_column: the request, and a name it cannot find (unquoted).
void column_requested(std::string_view name);
void column_not_found(std::string_view name);

// count_nan and filter_by: a name they cannot find (quoted).
void quoted_column_not_found(std::string_view name);

// auto_preprocess
void preprocessing_started();
void column_mean(std::string_view name, double mean);
void cell_filled(std::string_view name);
void preprocessing_finished();

}  // namespace varnel::console
