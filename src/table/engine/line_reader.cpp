/*
 * Finds lines by searching a reused buffer for '\n', and reads more behind the unfinished tail
 * when none is left. Both ways of asking for a line share scan_, so searched bytes are not
 * searched again. The views handed out point into the buffer, which a later read may shift or
 * replace.
 */
#include "table/engine/line_reader.h"

#include <algorithm>
#include <cstring>

namespace varnel {

LineReader::LineReader(ByteSource& source)
    : source_(source), buffer_(new char[kBlockSize]), capacity_(kBlockSize) {}

std::size_t LineReader::find_carriage_return(std::size_t from) const {
    const char* const data = buffer_.get();
    const void* found = std::memchr(data + from, '\r', end_ - from);
    return found != nullptr ? static_cast<std::size_t>(static_cast<const char*>(found) - data) : end_;
}

bool LineReader::read_more() {
    if (end_of_input_) return false;
    if (begin_ != 0) {
        // Keep the unfinished line, moved to the front of the buffer.
        std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
        // The positions are offsets and shift with the bytes; none lies before begin_, so no
        // subtraction wraps.
        end_ -= begin_;
        scan_ -= begin_;
        carriage_return_ -= begin_;
        begin_ = 0;
    }
    // A shift above would have left room, so a full buffer here starts with the unfinished line.
    if (end_ == capacity_) {
        // A line longer than the buffer: grow it to hold the line.
        std::unique_ptr<char[]> larger(new char[capacity_ * 2]);
        std::memcpy(larger.get(), buffer_.get(), end_);
        buffer_ = std::move(larger);
        capacity_ *= 2;
    }
    const std::size_t count = source_.read(buffer_.get() + end_, capacity_ - end_);
    if (count == 0) {
        end_of_input_ = true;
        return false;
    }
    const std::size_t old_end = end_;
    end_ += count;
    // Equal to the old end means none was found yet, so only the new bytes are searched; an
    // earlier find still stands.
    if (carriage_return_ == old_end) carriage_return_ = find_carriage_return(old_end);
    return true;
}

std::string_view LineReader::take_line(std::size_t line_end, std::size_t next_begin) {
    char* const first = buffer_.get() + begin_;
    char* last = buffer_.get() + line_end;
    if (carriage_return_ < line_end) {
        // Rare: remove every '\r' of the line, then find the next one after it.
        last = std::remove(buffer_.get() + carriage_return_, last, '\r');
        carriage_return_ = find_carriage_return(next_begin);
    }
    consumed_ += next_begin - begin_;
    begin_ = scan_ = next_begin;
    return {first, static_cast<std::size_t>(last - first)};
}

bool LineReader::next_buffered(std::string_view& line) {
    // Once the input has ended, next reads nothing more and can hand out a last line without a
    // newline.
    if (end_of_input_) return next(line);
    char* const data = buffer_.get();
    char* newline = static_cast<char*>(std::memchr(data + scan_, '\n', end_ - scan_));
    if (newline == nullptr) {
        scan_ = end_;
        return false;
    }
    const std::size_t line_end = static_cast<std::size_t>(newline - data);
    line = take_line(line_end, line_end + 1);
    return true;
}

bool LineReader::next(std::string_view& line) {
    for (;;) {
        char* const data = buffer_.get();
        char* newline = static_cast<char*>(std::memchr(data + scan_, '\n', end_ - scan_));
        if (newline != nullptr) {
            const std::size_t line_end = static_cast<std::size_t>(newline - data);
            line = take_line(line_end, line_end + 1);
            return true;
        }
        scan_ = end_;
        if (!read_more()) {
            // Input that ended in a newline leaves nothing over, so no extra empty line follows.
            if (begin_ == end_) return false;
            // The last line, without a newline after it.
            line = take_line(end_, end_);
            return true;
        }
    }
}

}  // namespace varnel
