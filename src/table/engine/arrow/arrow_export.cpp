#include "table/engine/arrow/arrow_export.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace varnel::arrow {
namespace {

// ---- Schema ---------------------------------------------------------------
// Every field owns its name, so that a consumer may move a field out of the
// struct and release it on its own, as the interface allows.

struct FieldSchemaData {
    std::string name;
};

void release_field_schema(ArrowSchema* schema) {
    delete static_cast<FieldSchemaData*>(schema->private_data);
    schema->release = nullptr;
}

struct StructSchemaData {
    std::vector<ArrowSchema> fields;
    std::vector<ArrowSchema*> field_pointers;
};

void release_struct_schema(ArrowSchema* schema) {
    auto* data = static_cast<StructSchemaData*>(schema->private_data);
    for (ArrowSchema& field : data->fields) {
        if (field.release != nullptr) field.release(&field);  // not moved out
    }
    delete data;
    schema->release = nullptr;
}

// ---- Arrays ---------------------------------------------------------------

// Bit i set: value i is present (not NaN).
using Bitmap = std::vector<std::uint8_t>;

struct ColumnState {
    std::shared_ptr<const Column> values;
    std::shared_ptr<const Bitmap> validity;  // null when the column holds no NaN
    // Nulls among the values before each row boundary that lies within the column.
    std::vector<std::int64_t> nulls_before;
};

struct StreamData {
    std::vector<std::string> names;
    std::vector<ColumnState> columns;
    // Every distinct column length and 0, ascending: batch k holds the rows
    // [boundaries[k], boundaries[k + 1]), so that within a batch each column
    // either has all its values or none.
    std::vector<std::int64_t> boundaries;
    // Zero bytes, both the data and the (all clear) validity bitmap of a column
    // in a batch past its end. Null when no column is shorter than the longest.
    std::shared_ptr<const void> zeros;
    std::size_t next_batch = 0;
    const char* last_error = nullptr;
};

struct FieldArrayData {
    const void* buffers[2] = {nullptr, nullptr};
    std::shared_ptr<const void> data_owner;
    std::shared_ptr<const void> validity_owner;
};

void release_field_array(ArrowArray* array) {
    delete static_cast<FieldArrayData*>(array->private_data);
    array->release = nullptr;
}

struct BatchData {
    const void* buffers[1] = {nullptr};  // the struct itself has no nulls
    std::vector<ArrowArray> fields;
    std::vector<ArrowArray*> field_pointers;
};

void release_batch(ArrowArray* array) {
    auto* data = static_cast<BatchData*>(array->private_data);
    for (ArrowArray& field : data->fields) {
        if (field.release != nullptr) field.release(&field);  // not moved out
    }
    delete data;
    array->release = nullptr;
}

std::int64_t count_set_bits(const Bitmap& bits, std::int64_t from, std::int64_t to) {
    std::int64_t count = 0;
    for (; from < to && (from & 7) != 0; ++from) count += (bits[from >> 3] >> (from & 7)) & 1;
    for (; from + 64 <= to; from += 64) {
        std::uint64_t word;
        std::memcpy(&word, bits.data() + (from >> 3), sizeof word);
        count += __builtin_popcountll(word);
    }
    for (; from + 8 <= to; from += 8) count += __builtin_popcount(bits[from >> 3]);
    for (; from < to; ++from) count += (bits[from >> 3] >> (from & 7)) & 1;
    return count;
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "bitmap words are stored as little-endian bytes");

// Bit i of the result set: values[i] is not NaN, for 64 values from `values`.
inline std::uint64_t presence_of_64(const double* values) {
    std::uint64_t word = 0;
#if defined(__SSE2__)
    // Two values a comparison: "ordered with itself" is false only for a NaN.
    for (unsigned j = 0; j < 64; j += 2) {
        const __m128d pair = _mm_loadu_pd(values + j);
        word |= static_cast<std::uint64_t>(_mm_movemask_pd(_mm_cmpord_pd(pair, pair))) << j;
    }
#else
    for (unsigned j = 0; j < 64; ++j) word |= static_cast<std::uint64_t>(values[j] == values[j]) << j;
#endif
    return word;
}

// The validity bitmap of `values` and the nulls before each boundary within it;
// no bitmap when the column holds no NaN after all.
void find_missing(ColumnState& column, const std::vector<std::int64_t>& boundaries) {
    const Column& values = *column.values;
    const std::size_t size = values.size();
    auto bits = std::make_shared<Bitmap>((size + 63) / 64 * 8);
    std::uint8_t* out = bits->data();
    std::size_t present = 0;
    std::size_t i = 0;
    for (; i + 64 <= size; i += 64) {
        const std::uint64_t word = presence_of_64(values.data() + i);
        present += static_cast<std::size_t>(__builtin_popcountll(word));
        std::memcpy(out + i / 8, &word, sizeof word);  // little-endian: bit i of byte i / 8
    }
    std::uint64_t last = 0;
    for (std::size_t j = 0; i + j < size; ++j)
        last |= static_cast<std::uint64_t>(values[i + j] == values[i + j]) << j;
    present += static_cast<std::size_t>(__builtin_popcountll(last));
    if (i < size) std::memcpy(out + i / 8, &last, sizeof last);
    if (present == size) return;  // no NaN: no bitmap

    const std::int64_t length = static_cast<std::int64_t>(size);
    std::int64_t nulls = 0;
    column.nulls_before.push_back(0);
    for (std::size_t k = 1; k < boundaries.size() && boundaries[k] <= length; ++k) {
        const std::int64_t span = boundaries[k] - boundaries[k - 1];
        nulls += span - count_set_bits(*bits, boundaries[k - 1], boundaries[k]);
        column.nulls_before.push_back(nulls);
    }
    column.validity = std::move(bits);
}

void make_batch(const StreamData& stream, std::size_t batch, ArrowArray* out) {
    const std::int64_t start = stream.boundaries[batch];
    const std::int64_t stop = stream.boundaries[batch + 1];
    const std::int64_t length = stop - start;
    const std::size_t count = stream.columns.size();

    auto data = std::make_unique<BatchData>();
    data->fields.resize(count);
    data->field_pointers.resize(count);
    std::vector<std::unique_ptr<FieldArrayData>> owned(count);
    for (std::size_t c = 0; c < count; ++c) owned[c] = std::make_unique<FieldArrayData>();

    // Nothing below allocates.
    for (std::size_t c = 0; c < count; ++c) {
        const ColumnState& column = stream.columns[c];
        FieldArrayData& field_data = *owned[c];
        ArrowArray& field = data->fields[c];
        std::memset(&field, 0, sizeof field);
        field.length = length;
        field.n_buffers = 2;
        if (static_cast<std::int64_t>(column.values->size()) >= stop) {
            // The column's own memory, from row `start` on.
            field_data.buffers[1] = column.values->data();
            field_data.data_owner = column.values;
            if (column.validity != nullptr) {
                field_data.buffers[0] = column.validity->data();
                field_data.validity_owner = column.validity;
                field.null_count = column.nulls_before[batch + 1] - column.nulls_before[batch];
            }
            field.offset = start;
        } else {
            // Past the column's end: all null.
            field_data.buffers[0] = stream.zeros.get();
            field_data.buffers[1] = stream.zeros.get();
            field_data.data_owner = stream.zeros;
            field.null_count = length;
        }
        field.buffers = field_data.buffers;
        field.release = release_field_array;
        field.private_data = owned[c].release();
        data->field_pointers[c] = &field;
    }

    std::memset(out, 0, sizeof *out);
    out->length = length;
    out->n_buffers = 1;
    out->n_children = static_cast<std::int64_t>(count);
    out->buffers = data->buffers;
    out->children = data->field_pointers.data();
    out->release = release_batch;
    out->private_data = data.release();
}

// ---- Stream callbacks: no interpreter, no table --------------------------

StreamData& stream_data(ArrowArrayStream* stream) { return *static_cast<StreamData*>(stream->private_data); }

int stream_get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
    StreamData& data = stream_data(stream);
    try {
        export_schema(data.names, out);
        return 0;
    } catch (const std::bad_alloc&) {
        data.last_error = "out of memory while exporting the schema";
        return ENOMEM;
    }
}

int stream_get_next(ArrowArrayStream* stream, ArrowArray* out) {
    StreamData& data = stream_data(stream);
    if (data.next_batch + 1 >= data.boundaries.size()) {
        std::memset(out, 0, sizeof *out);  // released: the end of the stream
        return 0;
    }
    try {
        make_batch(data, data.next_batch, out);
        ++data.next_batch;
        return 0;
    } catch (const std::bad_alloc&) {
        data.last_error = "out of memory while exporting a batch";
        return ENOMEM;
    }
}

const char* stream_get_last_error(ArrowArrayStream* stream) { return stream_data(stream).last_error; }

void release_stream(ArrowArrayStream* stream) {
    delete static_cast<StreamData*>(stream->private_data);
    stream->release = nullptr;
}

}  // namespace

void export_schema(const std::vector<std::string>& names, ArrowSchema* out) {
    auto data = std::make_unique<StructSchemaData>();
    data->fields.resize(names.size());
    data->field_pointers.resize(names.size());
    std::vector<std::unique_ptr<FieldSchemaData>> owned(names.size());
    for (std::size_t i = 0; i < names.size(); ++i)
        owned[i] = std::make_unique<FieldSchemaData>(FieldSchemaData{names[i]});

    // Nothing below allocates.
    for (std::size_t i = 0; i < names.size(); ++i) {
        ArrowSchema& field = data->fields[i];
        std::memset(&field, 0, sizeof field);
        field.format = "g";  // float64
        field.name = owned[i]->name.c_str();
        field.flags = ARROW_FLAG_NULLABLE;
        field.release = release_field_schema;
        field.private_data = owned[i].release();
        data->field_pointers[i] = &field;
    }
    std::memset(out, 0, sizeof *out);
    out->format = "+s";  // struct
    out->name = "";
    out->n_children = static_cast<std::int64_t>(names.size());
    out->children = data->field_pointers.data();
    out->release = release_struct_schema;
    out->private_data = data.release();
}

void export_stream(std::vector<ColumnExport> columns, ArrowArrayStream* out) {
    auto data = std::make_unique<StreamData>();
    data->boundaries.push_back(0);
    std::int64_t shortest = -1;
    for (const ColumnExport& column : columns) {
        const auto size = static_cast<std::int64_t>(column.values->size());
        data->boundaries.push_back(size);
        shortest = shortest < 0 ? size : std::min(shortest, size);
    }
    std::sort(data->boundaries.begin(), data->boundaries.end());
    data->boundaries.erase(std::unique(data->boundaries.begin(), data->boundaries.end()),
                           data->boundaries.end());
    const std::int64_t longest = data->boundaries.back();

    data->names.reserve(columns.size());
    data->columns.resize(columns.size());
    for (std::size_t c = 0; c < columns.size(); ++c) {
        data->names.push_back(std::move(columns[c].name));
        ColumnState& state = data->columns[c];
        state.values = std::move(columns[c].values);
        if (columns[c].may_have_missing) find_missing(state, data->boundaries);
    }
    if (shortest >= 0 && shortest < longest) {
        // The longest run of padding; calloc leaves fresh pages untouched until read.
        const std::size_t bytes = static_cast<std::size_t>(longest - shortest) * sizeof(double);
        void* zeros = std::calloc(bytes, 1);
        if (zeros == nullptr) throw std::bad_alloc();
        data->zeros = std::shared_ptr<const void>(zeros, std::free);
    }

    std::memset(out, 0, sizeof *out);
    out->get_schema = stream_get_schema;
    out->get_next = stream_get_next;
    out->get_last_error = stream_get_last_error;
    out->release = release_stream;
    out->private_data = data.release();
}

}  // namespace varnel::arrow
