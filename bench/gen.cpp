// Deterministic synthetic tree generator for the benchmark.
// The whole layout is planned from a seeded PRNG before anything touches the
// disk, so the tree is identical on every machine and every run.  Regular
// files are created on several threads, but each directory by one thread in
// plan order, so even the directories' own sizes (which depend on the order
// of insertion) come out the same.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Bump whenever the layout changes, so old trees are regenerated.
static const char* kVersion = "dt-bench-gen 2";

namespace {

struct Rng {  // splitmix64: tiny, fast, and the same everywhere
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed) {}
    uint64_t next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint64_t below(uint64_t n) { return n ? next() % n : 0; }
    double unit() { return (next() >> 11) * (1.0 / 9007199254740992.0); }
};

struct Preset {
    const char* name;
    uint32_t dirs;
    uint32_t files;
    uint64_t seed;
};

const Preset kPresets[] = {
    {"tiny", 200, 2000, 0x7e57},
    {"slow", 1000, 20000, 0x510f},  // the slow file system's broad tree
    {"small", 20000, 200000, 0x5a11},
    {"large", 100000, 1000000, 0x1a59e},
};

const int kMaxDepth = 8;

struct Dir {
    uint32_t parent;
    int depth;
    std::string path;  // relative to the tree root, "" for the root
    uint32_t nchildren = 0;
};

enum Kind : uint8_t { kFile, kHardLink, kLinkToFile, kLinkToDir, kDangling };

struct Entry {
    uint32_t dir;
    Kind kind;
    uint32_t target;  // file index or dir index, depending on kind
    uint64_t size;
    std::string name;
};

const char kAlnum[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
const char kPunct[] = "-_.+~ ";

// Names of mixed length and case, some hidden; the counter suffix keeps them
// unique inside their directory without any bookkeeping.
std::string make_name(Rng& r, uint32_t serial, bool is_dir) {
    std::string n;
    if (r.below(100) < 8) n += '.';
    double u = r.unit();
    int len = u < 0.5 ? 1 + (int)r.below(8) : u < 0.9 ? 8 + (int)r.below(24) : 32 + (int)r.below(180);
    bool upper = r.below(100) < 30;
    for (int i = 0; i < len; ++i) {
        char c;
        if (i > 0 && r.below(100) < 4)
            c = kPunct[r.below(sizeof kPunct - 1)];
        else if (upper)
            c = kAlnum[r.below(sizeof kAlnum - 1)];
        else
            c = kAlnum[r.below(26)];
        n += c;
    }
    // Trailing spaces and dots are legal but make reports hard to eyeball.
    while (!n.empty() && (n.back() == ' ' || n.back() == '.')) n.pop_back();
    char suf[16];
    snprintf(suf, sizeof suf, "%s%x", is_dir ? "_" : "~", serial);
    n += suf;
    if (r.below(100) < 20 && !is_dir) {
        static const char* ext[] = {".txt", ".c", ".H", ".tar.gz", ".JPG", ".o", ".log", ".json"};
        n += ext[r.below(8)];
    }
    return n;
}

// Mostly small files, a long tail of big ones; sparse, so the tail is free.
uint64_t make_size(Rng& r) {
    uint64_t p = r.below(1000);
    if (p < 40) return 0;
    if (p < 600) return r.below(4096) + 1;
    if (p < 900) return r.below(64 * 1024);
    if (p < 990) return r.below(8ull << 20);
    if (p < 999) return r.below(1ull << 30);
    return r.below(16ull << 30);
}

void die(const char* what, const std::string& path) {
    fprintf(stderr, "gen: %s %s: %s\n", what, path.c_str(), strerror(errno));
    exit(1);
}

std::string rel_path(const std::vector<Dir>& dirs, uint32_t from, const std::string& to) {
    // Symlink targets are relative so the tree can be moved as a whole.
    std::string up;
    for (int i = 0; i < dirs[from].depth; ++i) up += "../";
    return up.empty() ? (to.empty() ? "." : to) : up + to;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: gen tiny|slow|small|large OUTDIR\n");
        return 2;
    }
    const Preset* ps = nullptr;
    for (const auto& p : kPresets)
        if (!strcmp(p.name, argv[1])) ps = &p;
    if (!ps) {
        fprintf(stderr, "gen: unknown preset %s\n", argv[1]);
        return 2;
    }
    std::string out = argv[2];
    std::string stamp = out + ".stamp";
    std::string tmp = out + ".partial";
    char want[256];
    snprintf(want, sizeof want, "%s %s %u %u %llx\n", kVersion, ps->name, ps->dirs, ps->files,
             (unsigned long long)ps->seed);
    if (FILE* f = fopen(stamp.c_str(), "r")) {
        char have[256] = {0};
        size_t n = fread(have, 1, sizeof have - 1, f);
        fclose(f);
        have[n] = 0;
        struct stat st;
        if (!strcmp(have, want) && stat(out.c_str(), &st) == 0) {
            printf("gen: %s is up to date\n", out.c_str());
            return 0;
        }
    }
    struct stat st;
    if (lstat(out.c_str(), &st) == 0) {
        // Exit 3 tells the caller the tree is stale and may be removed.
        fprintf(stderr, "gen: %s exists without a matching stamp\n", out.c_str());
        return 3;
    }

    Rng r(ps->seed);

    // Directories: a mix of deep chains (recent parent), broad hubs (a few
    // favoured parents) and uniform picks, capped at kMaxDepth.
    std::vector<Dir> dirs;
    dirs.reserve(ps->dirs);
    dirs.push_back({0, 0, ""});
    std::vector<uint32_t> hubs = {0};
    for (uint32_t i = 1; i < ps->dirs; ++i) {
        uint32_t parent;
        for (;;) {
            uint64_t p = r.below(100);
            if (p < 35)
                parent = i - 1 - (uint32_t)r.below(std::min<uint32_t>(i, 8));
            else if (p < 60)
                parent = hubs[r.below(hubs.size())];
            else
                parent = (uint32_t)r.below(i);
            if (dirs[parent].depth < kMaxDepth) break;
        }
        Dir d{parent, dirs[parent].depth + 1, ""};
        std::string name = make_name(r, dirs[parent].nchildren++, true);
        d.path = dirs[parent].path.empty() ? name : dirs[parent].path + "/" + name;
        dirs.push_back(std::move(d));
        if (r.below(1000) < 3 && dirs.back().depth < kMaxDepth) hubs.push_back(i);
    }

    // Entries: about 97% regular files, the rest hard links and symlinks.
    // Files favour a minority of "busy" directories so fan-out is uneven.
    std::vector<uint32_t> busy;
    for (uint32_t i = 0; i < ps->dirs / 50 + 1; ++i) busy.push_back((uint32_t)r.below(ps->dirs));
    std::vector<Entry> ents;
    ents.reserve(ps->files);
    std::vector<uint32_t> regular;  // indices into ents of real files
    std::vector<uint32_t> fileno_in_dir(ps->dirs, 0);
    for (uint32_t i = 0; i < ps->files; ++i) {
        Entry e;
        e.dir = r.below(100) < 30 ? busy[r.below(busy.size())] : (uint32_t)r.below(ps->dirs);
        uint64_t p = r.below(1000);
        e.target = 0;
        e.size = 0;
        if (p < 12 && !regular.empty()) {
            e.kind = kHardLink;
            e.target = regular[r.below(regular.size())];
        } else if (p < 22 && !regular.empty()) {
            e.kind = kLinkToFile;
            e.target = regular[r.below(regular.size())];
        } else if (p < 28) {
            e.kind = kLinkToDir;
            e.target = (uint32_t)r.below(ps->dirs);
        } else if (p < 30) {
            e.kind = kDangling;
        } else {
            e.kind = kFile;
            e.size = make_size(r);
        }
        e.name = make_name(r, fileno_in_dir[e.dir]++, false);
        if (e.kind == kFile) regular.push_back(i);
        ents.push_back(std::move(e));
    }

    if (lstat(tmp.c_str(), &st) == 0) {
        fprintf(stderr, "gen: leftover %s from an interrupted run\n", tmp.c_str());
        return 3;
    }
    if (mkdir(tmp.c_str(), 0755) != 0) die("mkdir", tmp);
    // Parents always precede children, so one pass suffices.
    for (uint32_t i = 1; i < dirs.size(); ++i) {
        std::string p = tmp + "/" + dirs[i].path;
        if (mkdir(p.c_str(), 0755) != 0) die("mkdir", p);
    }

    auto full = [&](const Entry& e) {
        const std::string& dp = dirs[e.dir].path;
        return dp.empty() ? tmp + "/" + e.name : tmp + "/" + dp + "/" + e.name;
    };
    auto tree_rel = [&](const Entry& e) {
        const std::string& dp = dirs[e.dir].path;
        return dp.empty() ? e.name : dp + "/" + e.name;
    };

    // Regular files in parallel, one directory at a time per thread.
    std::vector<std::vector<uint32_t>> by_dir(dirs.size());
    for (uint32_t i = 0; i < ents.size(); ++i)
        if (ents[i].kind == kFile) by_dir[ents[i].dir].push_back(i);
    unsigned nthreads = std::max(1u, std::min(16u, std::thread::hardware_concurrency()));
    std::atomic<uint32_t> cursor{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < nthreads; ++t)
        pool.emplace_back([&] {
            for (;;) {
                uint32_t d = cursor.fetch_add(1);
                if (d >= by_dir.size()) return;
                for (uint32_t i : by_dir[d]) {
                    const Entry& e = ents[i];
                    std::string p = full(e);
                    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                    if (fd < 0) die("create", p);
                    if (e.size && ftruncate(fd, (off_t)e.size) != 0) die("truncate", p);
                    close(fd);
                }
            }
        });
    for (auto& th : pool) th.join();

    // Links last and in plan order: their targets exist by now.
    for (const Entry& e : ents) {
        std::string p = full(e);
        switch (e.kind) {
            case kFile:
                break;
            case kHardLink:
                if (link(full(ents[e.target]).c_str(), p.c_str()) != 0) die("link", p);
                break;
            case kLinkToFile:
                if (symlink(rel_path(dirs, e.dir, tree_rel(ents[e.target])).c_str(), p.c_str()) != 0)
                    die("symlink", p);
                break;
            case kLinkToDir:
                if (symlink(rel_path(dirs, e.dir, dirs[e.target].path).c_str(), p.c_str()) != 0)
                    die("symlink", p);
                break;
            case kDangling:
                if (symlink("no-such-target", p.c_str()) != 0) die("symlink", p);
                break;
        }
    }

    if (rename(tmp.c_str(), out.c_str()) != 0) die("rename", tmp);
    FILE* f = fopen(stamp.c_str(), "w");
    if (!f || fputs(want, f) < 0 || fclose(f) != 0) die("write", stamp);
    printf("gen: made %s: %zu dirs (incl. root), %zu entries\n", out.c_str(), dirs.size(), ents.size());
    return 0;
}
