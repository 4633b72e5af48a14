// Loads of a text held in memory, for the checks and fuzzers: a byte source
// over memory, and the load of it on the calling thread alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "table/engine/columns/columns.h"
#include "table/engine/load/byte_source.h"
#include "table/engine/load/load_pipeline.h"

namespace varnel_check {

// A byte source over memory that the caller keeps alive.
class MemorySource final : public varnel::ByteSource {
public:
    explicit MemorySource(std::string_view bytes) : bytes_(bytes), size_(bytes.size()) {}

    std::size_t read(char* destination, std::size_t capacity) override {
        const std::size_t count = capacity < bytes_.size() ? capacity : bytes_.size();
        if (count != 0) std::memcpy(destination, bytes_.data(), count);
        bytes_.remove_prefix(count);
        return count;
    }

    std::uint64_t size_hint() const override { return size_; }

private:
    std::string_view bytes_;  // the part not read yet
    std::uint64_t size_;
};

// Replaces `order` and `columns` with the table read from `source`, and says
// how the load ended: load_blocks with no workers and a cancel of its own.
// After a load that stopped (out of range, or a throw) the table holds the new
// header's names, an entry for each, and every value stored before the failing
// cell; nothing of its earlier contents.
inline varnel::LoadEnd load_csv(varnel::ByteSource& source, varnel::ColumnOrder& order,
                                varnel::ColumnMap& columns, const varnel::LoadConsumer& consumer) {
    varnel::LoadCancel cancel;
    return varnel::load_blocks({source, order, columns, 0, cancel, consumer});
}

}  // namespace varnel_check
