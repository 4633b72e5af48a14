/*
 * Hands out the lines of a byte source as views into one buffer, copying none of them out. Bytes
 * from begin_ to end_ are read but not yet returned, and scan_ is how far the newline search has
 * come. When the search runs dry, the buffer is compacted, doubled if still full, and refilled. A
 * view therefore holds only until the following call of next.
 */
#include "table/line_reader.h"

#include <algorithm>
#include <cstring>

namespace varnel {
namespace {

// Removes '\r' anywhere in the line, in place: "a\rb\r" becomes "ab".
std::string_view without_carriage_returns(char* first, char* last) {
    char* carriage_return = static_cast<char*>(std::memchr(first, '\r', last - first));
    if (carriage_return != nullptr) last = std::remove(carriage_return, last, '\r');
    return {first, static_cast<std::size_t>(last - first)};
}

}  // namespace

LineReader::LineReader(ByteSource& source)
    : source_(source), buffer_(new char[kBlockSize]), capacity_(kBlockSize) {}

bool LineReader::read_more() {
    if (end_of_input_) return false;
    if (begin_ != 0) {
        // Keep the unfinished line, moved to the front of the buffer.
        std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        scan_ -= begin_;
        begin_ = 0;
    }
    if (end_ == capacity_) {
        // A line longer than the buffer: grow it to hold the line.
        std::unique_ptr<char[]> larger(new char[capacity_ * 2]);
        std::memcpy(larger.get(), buffer_.get(), end_);
        buffer_ = std::move(larger);
        capacity_ *= 2;
    }
    // There is room for at least one byte here, so a count of 0 means the end of input and not a
    // full buffer.
    const std::size_t count = source_.read(buffer_.get() + end_, capacity_ - end_);
    if (count == 0) {
        end_of_input_ = true;
        return false;
    }
    end_ += count;
    return true;
}

bool LineReader::next(std::string_view& line) {
    for (;;) {
        char* const data = buffer_.get();
        char* newline = static_cast<char*>(std::memchr(data + scan_, '\n', end_ - scan_));
        if (newline != nullptr) {
            const std::size_t next_begin = static_cast<std::size_t>(newline - data) + 1;
            line = without_carriage_returns(data + begin_, newline);
            // Counts raw input bytes, with the newline and any removed '\r'.
            consumed_ += next_begin - begin_;
            begin_ = scan_ = next_begin;
            return true;
        }
        // The search resumes here after a read, so a long line is not searched again from its
        // start.
        scan_ = end_;
        if (!read_more()) {
            if (begin_ == end_) return false;
            // The last line, without a newline after it.
            char* const last_data = buffer_.get();
            // Even a read_more that returns false may have moved the line or replaced the buffer,
            // so the pointer is fetched anew.
            line = without_carriage_returns(last_data + begin_, last_data + end_);
            consumed_ += end_ - begin_;
            begin_ = scan_ = end_;
            return true;
        }
    }
}

}  // namespace varnel
