// Whole-table and single-column copies handed to Python, built straight into
// Python objects: each list is created at its final size and filled in place.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "module/loop_pace.h"
#include "table/engine/columns/columns.h"
#include "table/engine/load/load_pipeline.h"
#include "table/engine/warming/load_warming.h"
#include "table/engine/warming/page_warmer.h"

namespace varnel {

// A new list holding one float per value, NaN and infinities as they are;
// Python code that runs while it is filled (signal handlers, other threads in
// their turns, see loop_pace.h) cannot reach it.
pybind11::list to_float_list(const Column& values, LoopPace& pace);

// The floats of a table's snapshot, made while the load runs (while the
// workers parse and store ahead) straight into the lists the snapshot hands
// out, a column run at a time: each column's floats lie together in the
// interpreter's memory, as if the lists had been made one after the other, so
// that using and freeing them later runs through memory in order. By distinct
// column (see distinct_columns). Each list is made as long as its column's
// capacity, its unfilled slots empty (null), and cut to its values when taken;
// it never reaches Python before that: until then the collector does not track
// it, so that gc.get_objects() cannot hand it out (see new_list in snapshot.cpp).
//
// While a load with workers runs, the slots of each large list still to be
// filled are given to the load's page warmer, so that its workers take the
// first-touch page faults of the lists instead of this thread; each list is
// withdrawn from it before it is freed or handed out. With no workers,
// nothing is warmed and this thread takes its own faults.
class SnapshotFloats final : public ColumnRunSink, public WarmingOffer {
public:
    explicit SnapshotFloats(LoopPace& pace) : pace_(pace) {}
    SnapshotFloats(const SnapshotFloats&) = delete;
    SnapshotFloats& operator=(const SnapshotFloats&) = delete;
    ~SnapshotFloats();

    // Appends a float of each of `values` to the list of `column`, at the
    // pace of `pace` (other threads' turns, signal handlers): the load's
    // column runs.
    void column_run(std::size_t column, const double* values, std::size_t count,
                    std::uint64_t capacity) override;

    // A list of the floats of `column`, which must hold `values`; made from
    // the values when the floats do not match them.
    pybind11::list take_list(std::size_t column, const Column& values);

    // What the load's workers may warm for the floats.
    //
    // They warm 7 bytes for each value parsed: seven eighths of the slot (a
    // pointer) that each fills in a list. The warming starts where this
    // thread is and passes over the pages it has filled already, so it stays
    // ahead of it; and it adds up to less than the values fill, so it never
    // runs into capacity that no value fills, however far off the capacities
    // are. With workers to spare, the floats' arenas are warmed too: they
    // take four times the memory of the slots.
    std::size_t page_bytes_per_value() const override;
    ArenaPool* arena_pool() override;
    void warming(LoadWarming* warming) noexcept override;
    LoopPace& pace() { return pace_; }

private:
    struct Floats {
        PyObject* list = nullptr;    // owned, untracked; slots from `filled` on are null
        PyObject** slots = nullptr;  // of `list`
        std::size_t room = 0;        // its length
        std::size_t filled = 0;
        PageWarmer::Range warmed = PageWarmer::kNoRange;  // its empty slots
    };
    // Makes `floats.list` at least `size` slots long, keeping its floats.
    void make_room(Floats& floats, std::size_t size);
    // Takes the slots of `floats` back from the load's warmer, if they were given.
    void withdraw(Floats& floats);

    LoopPace& pace_;
    LoadWarming* warming_ = nullptr;
    std::vector<Floats> columns_;
};

// As make_snapshot below, with the value lists taken from `floats`.
pybind11::dict make_snapshot(const ColumnOrder& order, const ColumnMap& columns, SnapshotFloats& floats);

// {"columns": names in header order, "data": {name: list of floats} in byte
// order of the names}, at the pace of `pace`. Names decode as strict UTF-8;
// the names of `order` are converted first, so a bad name fails before any
// values are converted.
pybind11::dict make_snapshot(const ColumnOrder& order, const ColumnMap& columns, LoopPace& pace);

}  // namespace varnel
