#include "table/snapshot.h"

#include <Python.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "module/interrupts.h"
#include "module/loop_pace.h"
#include "table/arena_warming.h"
#include "table/engine/load/load_pipeline.h"
#include "table/engine/speed_switches.h"

namespace varnel {
namespace {

// Decodes strictly: a name that is not valid UTF-8 raises the Python error instead of being
// altered.
pybind11::str decode_name(const std::string& name) {
    PyObject* text = PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), nullptr);
    if (text == nullptr) throw pybind11::error_already_set();
    return pybind11::reinterpret_steal<pybind11::str>(text);
}

// The least a list's empty slots must span to be warmed.
constexpr std::size_t kLeastWarmedBytes = std::size_t{64} << 10;
// Of each value parsed, the bytes of list slots warmed (see page_bytes_per_value); a
// build with the switch off gives the warmer no list.
constexpr bool kWarmListSlots = speed::kListSlotWarming;
constexpr std::size_t kWarmedSlotBytesPerValue = sizeof(PyObject*) - 1;

// Every list filled in place is made by new_list and untracked by the
// collector at once, and tracked again by whole() once every slot is set, just
// before it reaches Python. While it is filled, Python code runs (a report, a
// signal handler, a collection with its callbacks and finalizers, another
// thread while the lock is given up), and gc.get_objects() would otherwise
// hand out the list with its empty slots: reading one crashes, changing the
// list frees or moves memory still being filled. Nothing else refers to such a
// list, and it holds only floats or names (strings), so the collector loses
// nothing meanwhile.
PyObject* new_list(std::size_t size) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(size));  // tracked, every slot null
    if (list == nullptr) throw pybind11::error_already_set();
    PyObject_GC_UnTrack(list);
    return list;
}

// Takes the reference of a list of new_list whose slots are all set, and
// tracks it again: exactly once (tracking a tracked object is a fatal error).
pybind11::list whole(PyObject* list) {
    PyObject_GC_Track(list);
    return pybind11::reinterpret_steal<pybind11::list>(list);
}

// Owns a list of new_list until it is whole; a list that is never finished is
// freed untracked, its null slots skipped.
class UnfinishedList {
public:
    explicit UnfinishedList(std::size_t size) : list_(new_list(size)) {}
    UnfinishedList(const UnfinishedList&) = delete;
    UnfinishedList& operator=(const UnfinishedList&) = delete;
    ~UnfinishedList() { Py_XDECREF(list_); }

    void set(std::size_t i, PyObject* item) { PyList_SET_ITEM(list_, static_cast<Py_ssize_t>(i), item); }
    pybind11::list finish() {
        PyObject* const list = list_;
        list_ = nullptr;
        return whole(list);
    }

private:
    PyObject* list_;
};

}  // namespace

pybind11::list to_float_list(const Column& values, LoopPace& pace) {
    UnfinishedList list(values.size());
    for (std::size_t i = 0; i < values.size();) {
        const std::size_t step = std::min(values.size() - i, pace.room());
        for (const std::size_t last = i + step; i < last; ++i) {
            PyObject* item = PyFloat_FromDouble(values[i]);
            if (item == nullptr) throw pybind11::error_already_set();
            list.set(i, item);  // steals the reference
        }
        pace.handled(step);
    }
    return list.finish();
}

SnapshotFloats::~SnapshotFloats() {
    // A list frees every slot it is long, null or not: cut to its floats
    // first, a stopped load's list reads none of the empty slots, whose
    // untouched pages would each fault in only to be unmapped.
    for (Floats& floats : columns_) {
        withdraw(floats);
        if (floats.list == nullptr) continue;
        Py_SET_SIZE(floats.list, static_cast<Py_ssize_t>(floats.filled));
        Py_DECREF(floats.list);
    }
}

std::size_t SnapshotFloats::page_bytes_per_value() const {
    return kWarmListSlots ? kWarmedSlotBytesPerValue : 0;
}

ArenaPool* SnapshotFloats::arena_pool() { return floats_arena_pool(); }

void SnapshotFloats::warming(LoadWarming* warming) noexcept {
    // Once the warming is over its ranges are gone with it: none to withdraw.
    if (warming == nullptr)
        for (Floats& floats : columns_) floats.warmed = PageWarmer::kNoRange;
    warming_ = warming;
}

void SnapshotFloats::withdraw(Floats& floats) {
    if (warming_ != nullptr) warming_->pages().withdraw(floats.warmed);
    floats.warmed = PageWarmer::kNoRange;
}

void SnapshotFloats::make_room(Floats& floats, std::size_t size) {
    if (floats.room >= size) return;
    PyObject* larger = new_list(size);
    if (floats.list != nullptr) {
        // The larger list takes over the references; the old one, cut to
        // nothing first, releases none of them.
        if (floats.filled != 0)
            std::memcpy(&PyList_GET_ITEM(larger, 0), floats.slots, floats.filled * sizeof(PyObject*));
        withdraw(floats);
        Py_SET_SIZE(floats.list, 0);
        Py_DECREF(floats.list);
    }
    floats.list = larger;
    floats.slots = &PyList_GET_ITEM(larger, 0);
    floats.room = size;
    // A few pages are not worth a range of their own: a table of a million
    // short columns would spend more on adding and withdrawing them.
    const std::size_t empty_bytes = (size - floats.filled) * sizeof(PyObject*);
    if (warming_ != nullptr && kWarmListSlots && empty_bytes >= kLeastWarmedBytes)
        floats.warmed = warming_->pages().add(floats.slots + floats.filled, empty_bytes);
}

void SnapshotFloats::column_run(std::size_t column, const double* values, std::size_t count,
                                std::uint64_t capacity) {
    if (columns_.size() <= column) columns_.resize(column + 1);
    Floats& floats = columns_[column];
    if (warming_ != nullptr && warming_->arenas() != nullptr) warming_->arenas()->values_made(count);
    if (floats.room - floats.filled < count)
        make_room(floats, std::max(floats.filled + count, static_cast<std::size_t>(capacity)));
    // `filled` counts each float as it is made: whatever stops the run, the
    // list owns exactly the floats before its empty slots.
    for (std::size_t i = 0; i < count;) {
        const std::size_t step = std::min(count - i, pace_.room());
        for (const std::size_t last = i + step; i < last; ++i) {
            PyObject* item = PyFloat_FromDouble(values[i]);
            if (item == nullptr) throw pybind11::error_already_set();
            floats.slots[floats.filled++] = item;
        }
        pace_.handled(step);
    }
}

pybind11::list SnapshotFloats::take_list(std::size_t column, const Column& values) {
    if (column >= columns_.size() || columns_[column].filled != values.size())
        return to_float_list(values, pace_);
    Floats& floats = columns_[column];
    if (floats.list == nullptr) return whole(new_list(0));
    withdraw(floats);
    const Py_ssize_t filled = static_cast<Py_ssize_t>(floats.filled);
    // Cutting off the empty slots (which runs no Python code: they hold
    // nothing to release); the list keeps its floats.
    if (PyList_GET_SIZE(floats.list) != filled &&
        PyList_SetSlice(floats.list, filled, PyList_GET_SIZE(floats.list), nullptr) != 0)
        throw pybind11::error_already_set();
    pybind11::list list = whole(floats.list);
    floats = Floats{};
    return list;
}

namespace {

// A name or a column counts as a value of `pace`: a table of a million
// columns gives turns too.
template <typename ValuesOf>
pybind11::dict build_snapshot(const ColumnOrder& order, const ColumnMap& columns, LoopPace& pace,
                              ValuesOf&& values_of) {
    pybind11::dict snapshot;
    UnfinishedList names(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        names.set(i, decode_name(order[i]).release().ptr());
        pace.handled(1);
    }
    snapshot["columns"] = names.finish();
    // Each list enters `data` whole: Python code that finds the dict before
    // it is complete (in gc.get_objects()) sees fewer columns, never part of one.
    pybind11::dict data;
    for (const auto& [name, column] : columns) {
        data[decode_name(name)] = values_of(name, column.values());
        pace.handled(1);
    }
    snapshot["data"] = data;
    return snapshot;
}

}  // namespace

pybind11::dict make_snapshot(const ColumnOrder& order, const ColumnMap& columns, LoopPace& pace) {
    return build_snapshot(order, columns, pace, [&](const std::string&, const Column& values) {
        return to_float_list(values, pace);
    });
}

pybind11::dict make_snapshot(const ColumnOrder& order, const ColumnMap& columns, SnapshotFloats& floats) {
    const DistinctColumns distinct = distinct_columns(order);
    std::unordered_map<std::string_view, std::size_t> index;
    index.reserve(distinct.count());
    for (std::size_t column = 0; column < distinct.count(); ++column)
        index.emplace(order[distinct.first_position[column]], column);
    pybind11::dict snapshot =
        build_snapshot(order, columns, floats.pace(), [&](const std::string& name, const Column& values) {
            pybind11::list list = floats.take_list(index.at(name), values);
            check_for_signals();
            return list;
        });
    return snapshot;
}

}  // namespace varnel
