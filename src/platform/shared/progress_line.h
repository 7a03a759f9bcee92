// The progress line on a terminal or console, alike on the host and on Windows: which text
// goes on the row and when, cut to the window's width in screen cells and padded over what
// the row showed before. The backend owns the stream: it writes the rows this gives it, and
// runs the thread (the shower) that writes a text whose turn comes later.
//
// Why: a walk enters tens of thousands of directories a second, and a terminal write per
// directory (with a size query each) made a redirected run half again as slow. The row is
// written at most every `refresh`; a text that comes sooner waits, and the shower writes the
// latest waiting one when its turn comes, so the row names the directory being entered even
// while the walk stays long in one directory.
//
// Invariants, all under the line's one lock (no other lock is taken while it is held):
//  - `waiting` is the latest progress text not yet on the row (its padding and "\r" left
//    off), when has_waiting; older ones are dropped unseen;
//  - every cell of the row after the first shown_cells is blank;
//  - the rows this gives out are written by the backend before it lets the lock go, so the
//    stream holds them in the order they were made;
//  - before any other text on the stream (before_text) a waiting text goes out, so the
//    stream keeps the core's order, and the row is blanked unless the text opens a new row,
//    so that nothing of a path stays beside it.
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

class progress_line {
public:
    using clock = std::chrono::steady_clock;
    static constexpr clock::duration refresh = std::chrono::milliseconds(50);

    // The line's lock as one thread holds it. The holder is known, so that a text written
    // while the lock is held by the same thread (the "Out of memory" message, when an
    // allocation made under the lock fails) goes out as it stands instead of waiting on it.
    class lock_type {
    public:
        explicit lock_type(progress_line& line) : lock(line.lock_), owner(line.owner_)
        {
            owner.store(std::this_thread::get_id());
        }
        ~lock_type() { owner.store(std::thread::id()); }
        lock_type(const lock_type&) = delete;
        lock_type& operator=(const lock_type&) = delete;
        std::unique_lock<std::mutex> lock;

    private:
        std::atomic<std::thread::id>& owner;
    };

    // The one lock of the line; every call below is made holding it.
    lock_type hold() { return lock_type(*this); }

    // Whether the calling thread holds the lock now (its holder's write is under way).
    bool held_here() const { return owner_.load() == std::this_thread::get_id(); }

    // Whether a shower writes the texts that wait. Without one (no thread could start), every
    // text is due at once. Set before the first text.
    void set_shower(const lock_type&, bool running) { shower_ = running; }

    // A progress text from the core. Its trailing blanks and "\r" are dropped: the core pads
    // to its own last text, which may never have reached the row, while the row is padded to
    // what it really shows. True when the text is due now: the caller writes take_row() at
    // once. Otherwise it waits, in place of any older one, and the shower is woken.
    bool offer(const lock_type&, std::string_view text);

    // For the shower: returns once a text waits and its turn has come (the lock let go
    // meanwhile); the shower then writes take_row().
    void wait_due(lock_type& held);

    // The row for the waiting text, which is then the one shown: its last characters that fit
    // `columns` less one (so that the row never wraps before its "\r"; 0 or 1 column, a width
    // not known, cuts nothing), blanks over the rest of what the row showed, and "\r".
    const std::string& take_row(const lock_type&, uint16_t columns);

    // What goes on the stream before a text of the core's other than a progress text: the
    // waiting text's row, then a blank row when the row shows something and `text` does not
    // open a row of its own (begin with "\n"); empty when nothing must.
    const std::string& before_text(const lock_type&, uint16_t columns, std::string_view text);

private:
    void render(std::string_view content, uint16_t columns);

    std::mutex lock_;
    std::atomic<std::thread::id> owner_{};
    std::condition_variable text_waits_;
    bool shower_ = false;
    bool has_waiting_ = false;
    std::string waiting_;
    size_t shown_cells_ = 0;
    clock::time_point last_shown_ = clock::time_point::min();
    std::string row_;
    std::string before_;
};

// The line of this process, for its whole life: never destroyed, so that a shower still
// waiting when the process ends never meets a destroyed lock.
progress_line& the_progress_line();
