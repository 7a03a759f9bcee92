// Reading one directory in batches: getdents64 until about half a buffer is read or the
// directory ends (so its end is seen as soon as it comes and the descriptor can close), each
// entry but a subdirectory sized with fstatat, links never followed.
//
// Invariants: nothing here is shared; a batch holds complete entries only, in directory
// order; `pos.offset` is always the position just after the last entry kept, so a reader that
// stops early leaves the directory where the next reader must start.
#include "dir_read.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "call_latency.h"
#include "dir_job.h"
#include "dos_services.h"
#include "host_fd.h"

namespace {

constexpr size_t dents_buffer_size = 32 * 1024;
constexpr size_t smallest_record = 24;  // a dirent64 with a name of up to four bytes
// The entries timed before a while_fast reader decides whether they waited.
constexpr uint64_t probe_entries = 8;

bool is_dot(const char* name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

struct dirent_view {
    const char* name;
    size_t len;  // of name: less than the record's 16-bit length
    unsigned char type;
    int64_t next_offset;
};

// Looks up "." as sizing an entry would: the search permission of a directory none of whose
// entries was sized (it listed only subdirectories, which need no lstat, or its reader left
// them all for later); 0, or why the look-up failed.
int search_failure(int fd)
{
    struct stat st;
    return unless_interrupted([&] { return fstatat(fd, ".", &st, AT_SYMLINK_NOFOLLOW); }) != 0 ? errno : 0;
}

// Appends one entry; false with `out` set when the caller must stop at it.
bool add_entry(int fd, const dirent_view& d, chunk& out, read_position& pos, reader who,
               read_outcome& stop, bool later)
{
    bool is_dir = d.type == DT_DIR;
    uint64_t size = 0;
    if (!is_dir && later) {
        out.entries.push_back({0, static_cast<uint32_t>(out.names.size()), no_child, attr_unsized,
                               static_cast<uint16_t>(d.len)});
        out.names.insert(out.names.end(), d.name, d.name + d.len + 1);
        pos.offset = d.next_offset;
        return true;
    }
    if (!is_dir) {
        // A directory's own size is never counted, so directories need no call at all.
        struct stat st;
        if (unless_interrupted([&] { return fstatat(fd, d.name, &st, AT_SYMLINK_NOFOLLOW); }) != 0) {
            int err = errno;
            if (err == EACCES && !pos.searchable) {
                stop = {read_end::not_searchable, err};
                return false;
            }
            if (who == reader::worker && err != ENOENT) {
                stop = {read_end::trouble, err};
                return false;
            }
            if (who == reader::walk && err == ENOMEM) {
                stop = {read_end::trouble, err};
                return false;
            }
            pos.offset = d.next_offset;
            return true;  // gone since it was listed
        }
        pos.searchable = true;
        is_dir = S_ISDIR(st.st_mode);
        if (!is_dir) size = static_cast<uint64_t>(st.st_size);
    }
    out.entries.push_back({size, static_cast<uint32_t>(out.names.size()), no_child,
                           is_dir ? attr_directory : attr_archive, static_cast<uint16_t>(d.len)});
    out.names.insert(out.names.end(), d.name, d.name + d.len + 1);
    pos.offset = d.next_offset;
    return true;
}

// What one read_batch carries from one getdents64 buffer to the next.
struct batch_read {
    int fd;
    chunk& out;
    read_position& pos;
    reader who;
    size_now mode;
    bool deferred = false;  // some entry was left unsized
    // A while_fast reader times its first sized entries; `slow` says they waited.
    bool slow = false;
    uint64_t probed = 0;
    std::optional<call_clock> probe;  // from before the first read
    uint64_t stats_from = 0;          // its wall time as the first of them was sized
};

// Takes the records of one buffer into the batch. False when it stopped early: `stop` says
// why, and the directory and the batch are left as the next reader needs them.
inline bool take_records(batch_read& r, const char* dents, ssize_t got, read_outcome& stop)
{
    // Room for the rest of the buffer's records is made at the first that is kept, so
    // that a directory holding nothing but "." and ".." costs no allocation.
    bool room_made = false;
    for (ssize_t at = 0; at < got;) {
        auto* rec = reinterpret_cast<const dirent64*>(dents + at);
        if (is_dot(rec->d_name)) {
            at += rec->d_reclen;
            r.pos.offset = rec->d_off;
            continue;
        }
        if (!room_made) {
            size_t rest = static_cast<size_t>(got - at);
            r.out.entries.reserve(r.out.entries.size() + rest / smallest_record);
            r.out.names.reserve(r.out.names.size() + rest);
            room_made = true;
        }
        at += rec->d_reclen;
        dirent_view d{rec->d_name, strlen(rec->d_name), rec->d_type, rec->d_off};
        bool later = r.mode == size_now::none || (r.pos.searchable && (r.mode == size_now::first || r.slow));
        bool probing = r.mode == size_now::while_fast && !r.slow && d.type != DT_DIR && r.probed < probe_entries;
        if (probing && r.probed == 0) r.stats_from = r.probe->wall_so_far();
        if (!add_entry(r.fd, d, r.out, r.pos, r.who, stop, later)) {
            if (stop.end == read_end::not_searchable) {
                r.out = chunk();
                return false;
            }
            // Stopped before this entry: the next reader starts there.
            lseek(r.fd, r.pos.offset, SEEK_SET);
            if (r.deferred) r.out.state = chunk::sizing::unsized;
            return false;
        }
        if (later && d.type != DT_DIR) r.deferred = true;
        if (probing) {
            // Decided on probe_entries with the read before them, as ever; or sooner, once the
            // stats alone take longer than all of them may (a network file system's first stat
            // does): the rest cannot bring the verdict back, and each would be one more round
            // trip the workers wait for. (The read is left out of that only: a local disk takes
            // some hundreds of microseconds of CPU to read a large directory, and that verdict
            // spreads a huge local directory's stats over the workers, which suits it.)
            ++r.probed;
            bool past = r.probe->wall_so_far() - r.stats_from > call_sample::suspect_ns * probe_entries;
            if (r.probed == probe_entries || past) r.slow = r.probe->stop(probe_entries).waited();
            if (r.slow) call_clock::every_thread(true);
        }
    }
    return true;
}

}  // namespace

size_t chunk::bytes() const
{
    // Each of the three arrays is one allocation, with the allocator's own header.
    constexpr size_t header = 16;
    return entries.capacity() * sizeof(listed_entry) + names.capacity() +
           children.capacity() * sizeof(std::shared_ptr<dir_job>) + 3 * header + child_bytes;
}

read_outcome read_batch(int fd, chunk& out, read_position& pos, reader who, size_now mode,
                        size_t limit)
{
    // getdents64 records are 8-byte aligned within the buffer; so must the buffer be.
    alignas(8) thread_local char dents[dents_buffer_size];
    // What one byte of records may grow to in the batch, every entry a subdirectory with a
    // job of its own: most for the shortest records (a name of up to 13 bytes, held inside
    // its string; a longer name costs less than its record). A smaller limit reads with a
    // smaller buffer, so that two reads always fit it.
    static const size_t per_entry = sizeof(listed_entry) + sizeof(std::shared_ptr<dir_job>) + job_bytes(0);
    size_t per_byte = per_entry / smallest_record + 2;
    size_t buffer = limit / (2 * per_byte) / 8 * 8;
    if (buffer > dents_buffer_size) buffer = dents_buffer_size;
    if (buffer < 1024) buffer = 1024;
    size_t read = 0;
    const read_position start = pos;
    read_outcome outcome{read_end::end, 0};
    batch_read r{fd, out, pos, who, mode, false, false, 0, std::nullopt, 0};
    // Only a while_fast reader reads the clock.
    if (mode == size_now::while_fast) r.probe.emplace();
    for (;;) {
        // One more buffer could add its records, all subdirectories, to what the batch holds.
        size_t grown = out.bytes() + out.entries.size() * per_entry + buffer * per_byte;
        if (read > 0 && grown > limit) {
            outcome = {read_end::more, 0};
            break;
        }
        ssize_t got = unless_interrupted([&] { return getdents64(fd, dents, buffer); });
        if (got < 0) {
            int err = errno;
            // A directory removed while open reads as ended; the walk judges anything else
            // but a shortage of memory the same way, a worker nothing.
            if (who == reader::worker || err == ENOMEM) outcome = {read_end::trouble, err};
            break;
        }
        if (got == 0) break;
        read_outcome stop{};
        if (!take_records(r, dents, got, stop)) return stop;
        read += static_cast<size_t>(got);
        if (read >= buffer / 2 || mode == size_now::none) {
            outcome = {read_end::more, 0};
            break;
        }
    }
    if (outcome.end == read_end::trouble && who == reader::worker) lseek(fd, pos.offset, SEEK_SET);
    if (!pos.searchable && !out.entries.empty()) {
        int err = search_failure(fd);
        if (err == EACCES) {
            out = chunk();
            return {read_end::not_searchable, EACCES};
        }
        if (err == 0) pos.searchable = true;
        // Unknown, and nothing was sized to tell: a worker leaves the batch to the walk,
        // which reads it again and sizes its first entry itself.
        if (err != 0 && mode == size_now::none && who == reader::worker) {
            out = chunk();
            pos = start;
            lseek(fd, start.offset, SEEK_SET);
            return {read_end::trouble, err};
        }
    }
    if (r.deferred) out.state = chunk::sizing::unsized;
    return outcome;
}

std::vector<chunk> split_batch(chunk& whole, size_t per_piece)
{
    std::vector<chunk> pieces;
    size_t count = whole.entries.size();
    pieces.reserve((count + per_piece - 1) / per_piece);
    for (size_t from = 0; from < count; from += per_piece) {
        size_t to = from + per_piece < count ? from + per_piece : count;
        pieces.emplace_back();
        chunk& piece = pieces.back();
        piece.state = whole.state;
        size_t names = 0, dirs = 0;
        for (size_t i = from; i < to; ++i) {
            const listed_entry& e = whole.entries[i];
            names += strlen(whole.names.data() + e.name_offset) + 1;
            dirs += e.child != no_child;
        }
        piece.entries.reserve(to - from);
        piece.names.reserve(names);
        piece.children.reserve(dirs);
        for (size_t i = from; i < to; ++i) {
            listed_entry e = whole.entries[i];
            const char* name = whole.names.data() + e.name_offset;
            e.name_offset = static_cast<uint32_t>(piece.names.size());
            piece.names.insert(piece.names.end(), name, name + strlen(name) + 1);
            if (e.child != no_child) {
                std::shared_ptr<dir_job>& child = whole.children[e.child];
                piece.child_bytes += job_bytes(child->name.size());
                e.child = static_cast<uint32_t>(piece.children.size());
                piece.children.push_back(std::move(child));
            }
            piece.entries.push_back(e);
        }
    }
    whole = chunk();
    return pieces;
}

uint64_t calls_of(const chunk& batch)
{
    uint64_t calls = 1;
    for (const listed_entry& e : batch.entries) calls += e.attrib != attr_unsized && e.attrib != attr_directory;
    return calls;
}

size_t unsized_entries(const chunk& batch)
{
    size_t n = 0;
    for (const listed_entry& e : batch.entries) n += e.attrib == attr_unsized;
    return n;
}

read_outcome size_batch(int fd, chunk& listed, reader who)
{
    read_outcome outcome{read_end::end, 0};
    size_t kept = 0;
    for (size_t i = 0; i < listed.entries.size(); ++i) {
        listed_entry entry = listed.entries[i];
        if (entry.attrib == attr_unsized && outcome.end != read_end::trouble) {
            struct stat st;
            const char* name = listed.names.data() + entry.name_offset;
            if (unless_interrupted([&] { return fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW); }) != 0) {
                int err = errno;
                if (err == ENOENT || (who == reader::walk && err != ENOMEM)) continue;
                outcome = {read_end::trouble, err};  // the rest stays unsized
            } else if (S_ISDIR(st.st_mode)) {
                entry.attrib = attr_directory;
            } else {
                entry.attrib = attr_archive;
                entry.size = static_cast<uint64_t>(st.st_size);
            }
        }
        listed.entries[kept++] = entry;
    }
    listed.entries.resize(kept);
    listed.state = outcome.end == read_end::trouble ? chunk::sizing::unsized : chunk::sizing::sized;
    return outcome;
}

size_t batch_bound(size_t limit)
{
    // A read is started only while what the batch holds, grown by a whole buffer of the
    // smallest records, all subdirectories, stays within the limit; the first read of a batch
    // always fits, since the buffer is sized so that two of them do.
    return limit < 64 * 1024 ? 64 * 1024 : limit;
}
