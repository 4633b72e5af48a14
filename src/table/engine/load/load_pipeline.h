// The CSV load in chunks: the input is cut into chunks of whole lines in file
// order, each chunk is split and converted into a block of values, the blocks
// are stored in the columns in file order, and a consumer takes them in file
// order and tells the calling thread of them. Workers (threads of their own) cut, parse
// and store chunks side by side while the consumer works on the calling thread
// (and parses a chunk of a regular file when it would wait); or the calling
// thread does it all in turn. Either way the table, the reports and every
// error come out the same: when the consumer stops the load, the columns are
// cut back to the values it had taken.
//
// A block holds the values of its chunk in file order, each unconvertible cell
// among them (reported just before the missing value that stands for it is
// stored), and how it ended: after the whole chunk, at a number out of range
// (the load stops), at an exception of the source (a read error, a failed
// check), or at the end of the input. Whatever stops the load leaves exactly
// the values before the failing cell stored, earlier cells of the same line in
// other columns included.
//
// The format read is the README's "CSV and missing values"; chunk_parser.h and csv_format.h rely on it.
//
// Nothing here calls into an interpreter: a native program drives it alone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "table/engine/columns/columns.h"
#include "table/engine/load/byte_source.h"
#include "table/engine/load/file_reader.h"
#include "table/engine/load/load_cancel.h"
#include "table/engine/load/load_consumer.h"

namespace varnel {

// What a load reads, into what, on how many threads, and whom it tells.
struct LoadRequest {
    ByteSource& source;
    // Replaced by the table read: the header's names, an entry for each.
    ColumnOrder& order;
    ColumnMap& columns;
    // Worker threads (0: everything on the calling thread). With workers the
    // source is read on the workers only, one at a time, and must throw
    // LoadCancelled (or anything) once `cancel` is cancelled: give a
    // FileReader `cancel` as its interrupt check and wake_on its descriptor.
    // Workers that cannot be started leave the load to those that were; with
    // none, the source is told read_on_calling_thread before its first read.
    unsigned workers;
    LoadCancel& cancel;
    const LoadConsumer& consumer;
};

// Loads the request's source into its order and columns as load_csv does,
// with the same result, reports and errors. The workers block every signal,
// and are cancelled and joined before this returns or throws. Whatever throws
// on the calling thread (a report, a stop, a run) leaves the columns with the values of the
// blocks taken before it (and of the block being taken, those before the cell
// whose report threw).
LoadEnd load_blocks(const LoadRequest& request);

// Loads the opened `file` as load_blocks does, wired for it: with one worker
// for each usable CPU beyond the first (the calling thread makes the floats),
// or none for a regular file that one read takes whole; the
// workers read it, cancelled through the load's own LoadCancel; on the calling
// thread alone, a wait for a pipe or FIFO runs between the consumer's wait hooks
// and checks the reader's interrupt check every slice.
LoadEnd load_file(FileReader& file, ColumnOrder& order, ColumnMap& columns, const LoadConsumer& consumer);

// The workers that load_file starts for an input of `size_hint` bytes (0: a
// pipe or FIFO), unless it cannot make the descriptor that cancels them.
unsigned load_file_workers(std::uint64_t size_hint);

}  // namespace varnel
