/*
 * Runs a load as one call to load_blocks, with a cancel object of its own and an adapter that
 * passes reports on.
 */
#include "table/engine/csv_loading.h"

#include "table/engine/load_pipeline.h"

namespace varnel {
namespace {

class ForwardingObserver final : public BlockObserver {
public:
    explicit ForwardingObserver(LoadObserver& observer) : observer_(observer) {}
    // A throw from the caller's observer passes straight through here into load_blocks.
    void unconvertible_cell(std::string_view cell) override { observer_.unconvertible_cell(cell); }

private:
    LoadObserver& observer_;
};

}  // namespace

LoadEnd load_csv(ByteSource& source, ColumnOrder& order, ColumnMap& columns, LoadObserver& observer) {
    ForwardingObserver forwarding(observer);
    LoadCancel cancel;
    return load_blocks(source, order, columns, forwarding, 0, cancel);
}

}  // namespace varnel
