// The progress line's texts, timing, cut and padding, for the host's terminal and Windows'
// console alike (see progress_line.h for its invariants).
#include "progress_line.h"

#include <new>

#include "text_cells.h"

namespace {

bool is_due(progress_line::clock::time_point last_shown)
{
    // `last_shown` starts at the clock's earliest point: the first text is always due.
    auto now = progress_line::clock::now();
    return last_shown == progress_line::clock::time_point::min() || now - last_shown >= progress_line::refresh;
}

}  // namespace

bool progress_line::offer(const lock_type&, std::string_view text)
{
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    waiting_.assign(text);
    if (!shower_ || (!has_waiting_ && is_due(last_shown_))) {
        has_waiting_ = true;
        return true;
    }
    if (!has_waiting_) {
        has_waiting_ = true;
        text_waits_.notify_one();
    }
    return false;
}

void progress_line::wait_due(lock_type& held)
{
    // A wait lets the lock go, and others hold it meanwhile: the holder is this thread again
    // each time a wait returns.
    for (;;) {
        text_waits_.wait(held.lock, [this] { return has_waiting_; });
        owner_.store(std::this_thread::get_id());
        if (is_due(last_shown_)) return;
        text_waits_.wait_until(held.lock, last_shown_ + refresh);
        owner_.store(std::this_thread::get_id());
    }
}

const std::string& progress_line::take_row(const lock_type&, uint16_t columns)
{
    render(has_waiting_ ? std::string_view(waiting_) : std::string_view(), columns);
    has_waiting_ = false;
    return row_;
}

const std::string& progress_line::before_text(const lock_type& held, uint16_t columns, std::string_view text)
{
    before_.clear();
    if (has_waiting_) before_ = take_row(held, columns);
    // A message that opens a row of its own leaves the last directory shown above it; any
    // other text starts on the progress row and may be shorter than what the row shows (the
    // closing notice is padded to 79 columns only), so the row is blanked first.
    if (shown_cells_ > 0 && (text.empty() || text[0] != '\n')) {
        render(std::string_view(), columns);
        before_ += row_;
    }
    return before_;
}

void progress_line::render(std::string_view content, uint16_t columns)
{
    size_t room = columns > 1 ? columns - 1u : SIZE_MAX;
    size_t cells = text_cells(content);
    if (cells > room) {
        // Keep the end of the path: drop whole characters from the front until the rest
        // fits, and a mark left at the front with no character to join.
        size_t from = 0;
        while (from < content.size() && cells > room) {
            utf8_char c = next_utf8_char(content, from);
            cells -= char_cells(c.code_point);
            from += c.length;
        }
        while (from < content.size()) {
            utf8_char c = next_utf8_char(content, from);
            if (char_cells(c.code_point) != 0) break;
            from += c.length;
        }
        content.remove_prefix(from);
    }
    size_t pad_to = shown_cells_ < room ? shown_cells_ : room;
    row_.assign(content);
    if (cells < pad_to) row_.append(pad_to - cells, ' ');
    row_ += '\r';
    shown_cells_ = cells;
    last_shown_ = clock::now();
}

progress_line& the_progress_line()
{
    // Built in place on first use and never destroyed (see the header).
    alignas(progress_line) static unsigned char storage[sizeof(progress_line)];
    static progress_line* line = new (storage) progress_line();
    return *line;
}
