// VarnelDataFrame::read_csv: the loading core wired to a file and the console.
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <system_error>

#include "module/call_scope.h"
#include "module/console.h"
#include "module/interpreter_lock.h"
#include "table/data_frame.h"
#include "table/engine/load/file_reader.h"
#include "table/engine/load/load_pipeline.h"
#include "table/out_of_range_error.h"
#include "table/snapshot.h"

namespace varnel {
namespace {

// Reports on the console; the cell of a number out of range kept for the error.
class ConsoleLoadReports final : public LoadReports {
public:
    explicit ConsoleLoadReports(OutOfRangePlace& out_of_range) : out_of_range_(out_of_range) {}
    void unconvertible_cell(std::string_view cell) override { console::unconvertible_cell(cell); }
    void number_out_of_range(const OutOfRangeCell& cell) override { out_of_range_.keep(cell); }

private:
    OutOfRangePlace& out_of_range_;
};

// OSError (or the subclass that errno selects) naming the file, as open() would.
[[noreturn]] void raise_read_error(int error_number, const std::string& path) {
    PyObject* filename = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
    if (filename == nullptr) throw pybind11::error_already_set();
    errno = error_number;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename);
    Py_DECREF(filename);
    throw pybind11::error_already_set();
}

}  // namespace

pybind11::object VarnelDataFrame::read_csv(const std::string& path) {
    // The loader keeps pointers into the columns across reports, which run Python code.
    CallScope call(busy, CallAccess::kWriting);
    console::reading_file(path);
    // The load gives up the interpreter lock whenever it waits (see
    // interpreter_lock.h) and gives other threads their turn while it works
    // (lock_turns.h); everything that holds Python objects is made out here,
    // so that a load abandoned at shutdown (below) frees none of them.
    FileReader file(call);
    SnapshotFloats floats(call.pace());
    OutOfRangePlace out_of_range;
    LoadEnd end = LoadEnd::kComplete;
    try {
        const LockTurns::UnwindAtShutdown unwind(call.turns());
        if (!file.open(path, &call.turns())) {
            console::cannot_open_file();
            return pybind11::none();
        }
        // Workers parse and store while this thread reports and makes the
        // floats, and take the page faults of the floats' fresh memory, which
        // would otherwise stop this thread at every page it fills first. The
        // call's stops come between blocks and in the waits, which give up
        // the lock as its turns do.
        ConsoleLoadReports reports(out_of_range);
        const LoadConsumer consumer{reports, call, &call.turns(), &floats, &floats};
        end = load_file(file, column_order, column_map, consumer);
    } catch (const InterpreterFinalizing&) {
        // The workers are stopped; without the lock nothing more may run here.
        wait_for_process_exit();
    } catch (const std::system_error& error) {
        // Only the file reader throws this: a read error must not pass for a
        // successful, shorter load.
        raise_read_error(error.code().value(), path);
    }
    // The error of the standard throwing conversion, IndexError("stod"), raised
    // here rather than translated, to carry a note of where the cell stands.
    if (end == LoadEnd::kNumberOutOfRange) out_of_range.raise();
    // The row count of the summary comes from the first column in byte order.
    const std::size_t rows = column_map.empty() ? 0 : column_map.begin()->second.values().size();
    console::load_summary(rows, column_order.size());
    return make_snapshot(column_order, column_map, floats);
}

}  // namespace varnel
