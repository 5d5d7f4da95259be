#include "internal/boltdb/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "internal/base/text.h"

namespace boltdb {

namespace {

constexpr uint32_t kMagic = 0xED0CDAED;
constexpr uint32_t kVersion = 2;
constexpr uint16_t kBranchPage = 0x01;
constexpr uint16_t kLeafPage = 0x02;
constexpr uint16_t kMetaPage = 0x04;
constexpr uint16_t kFreelistPage = 0x10;
constexpr uint32_t kBucketLeaf = 0x01;
constexpr uint64_t kNoFreelist = ~uint64_t{0};
constexpr size_t kPageHeader = 16;
constexpr size_t kElemSize = 16;
constexpr size_t kBucketHeader = 16;
constexpr size_t kMetaSize = 64;
constexpr int kMaxDepth = 64;

template <typename T>
T Load(const std::string& b, size_t off) {
  T v;
  std::memcpy(&v, b.data() + off, sizeof v);
  return v;
}
template <typename T>
void Put(std::string& b, size_t off, T v) {
  std::memcpy(b.data() + off, &v, sizeof v);
}

base::Error Invalid(std::string what) {
  return base::Error::New(std::string(kCodeInvalid), "invalid store file: " + what);
}

uint64_t Fnv1a64(const char* p, size_t n) {
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < n; i++) {
    h ^= static_cast<unsigned char>(p[i]);
    h *= 1099511628211ull;
  }
  return h;
}

struct Meta {
  uint32_t page_size = 0;
  uint32_t flags = 0;
  uint64_t root = 0;
  uint64_t sequence = 0;
  uint64_t freelist = 0;
  uint64_t pgid = 0;  // high-water mark: first page id never used
  uint64_t txid = 0;
};

// Decodes a meta record starting at `off` of `b`; nullopt when invalid.
std::optional<Meta> DecodeMeta(const std::string& b, size_t off) {
  if (off + kMetaSize > b.size()) return std::nullopt;
  if (Load<uint32_t>(b, off) != kMagic || Load<uint32_t>(b, off + 4) != kVersion)
    return std::nullopt;
  if (Load<uint64_t>(b, off + 56) != Fnv1a64(b.data() + off, 56)) return std::nullopt;
  Meta m;
  m.page_size = Load<uint32_t>(b, off + 8);
  m.flags = Load<uint32_t>(b, off + 12);
  m.root = Load<uint64_t>(b, off + 16);
  m.sequence = Load<uint64_t>(b, off + 24);
  m.freelist = Load<uint64_t>(b, off + 32);
  m.pgid = Load<uint64_t>(b, off + 40);
  m.txid = Load<uint64_t>(b, off + 48);
  return m;
}

void EncodeMeta(std::string& b, size_t off, const Meta& m) {
  Put<uint32_t>(b, off, kMagic);
  Put<uint32_t>(b, off + 4, kVersion);
  Put<uint32_t>(b, off + 8, m.page_size);
  Put<uint32_t>(b, off + 12, m.flags);
  Put<uint64_t>(b, off + 16, m.root);
  Put<uint64_t>(b, off + 24, m.sequence);
  Put<uint64_t>(b, off + 32, m.freelist);
  Put<uint64_t>(b, off + 40, m.pgid);
  Put<uint64_t>(b, off + 48, m.txid);
  Put<uint64_t>(b, off + 56, Fnv1a64(b.data() + off, 56));
}

struct Elem {
  uint32_t flags = 0;  // leaf: kBucketLeaf for a nested bucket
  std::string key;
  std::string value;   // leaf only
  uint64_t child = 0;  // branch only
};

struct Node {
  bool leaf = true;
  std::vector<Elem> elems;
};

// Decodes the page whose bytes start at `off` of `b` and end at `end`.
base::Result<Node> DecodeNode(const std::string& b, size_t off, size_t end) {
  if (off + kPageHeader > end || end > b.size()) return Invalid("page header out of bounds");
  uint16_t flags = Load<uint16_t>(b, off + 8);
  uint16_t count = Load<uint16_t>(b, off + 10);
  Node n;
  if (flags & kLeafPage) {
    n.leaf = true;
  } else if (flags & kBranchPage) {
    n.leaf = false;
  } else {
    return Invalid("unexpected page type");
  }
  if (off + kPageHeader + size_t{count} * kElemSize > end) return Invalid("elements out of bounds");
  n.elems.reserve(count);
  for (size_t i = 0; i < count; i++) {
    size_t e = off + kPageHeader + i * kElemSize;
    Elem el;
    uint64_t pos, ksize, vsize = 0;
    if (n.leaf) {
      el.flags = Load<uint32_t>(b, e);
      pos = Load<uint32_t>(b, e + 4);
      ksize = Load<uint32_t>(b, e + 8);
      vsize = Load<uint32_t>(b, e + 12);
    } else {
      pos = Load<uint32_t>(b, e);
      ksize = Load<uint32_t>(b, e + 4);
      el.child = Load<uint64_t>(b, e + 8);
    }
    uint64_t start = e + pos;
    if (start + ksize + vsize > end) return Invalid("key or value out of bounds");
    el.key.assign(b, start, ksize);
    if (n.leaf) el.value.assign(b, start + ksize, vsize);
    n.elems.push_back(std::move(el));
  }
  return n;
}

// The bytes of `n` as one page: header, elements, keys and values.
size_t NodeSize(const Node& n) {
  size_t size = kPageHeader + n.elems.size() * kElemSize;
  for (const Elem& e : n.elems) size += e.key.size() + (n.leaf ? e.value.size() : 0);
  return size;
}

// Encodes `n` into a page image of whole pages (page_size > 0) or of its exact
// size (page_size == 0, for an inline bucket).
std::string EncodeNode(const Node& n, uint64_t pgid, uint32_t page_size, uint32_t* overflow) {
  size_t size = NodeSize(n);
  size_t pages = 1;
  if (page_size) pages = (size + page_size - 1) / page_size;
  std::string b(page_size ? pages * page_size : size, '\0');
  *overflow = static_cast<uint32_t>(pages - 1);
  Put<uint64_t>(b, 0, pgid);
  Put<uint16_t>(b, 8, n.leaf ? kLeafPage : kBranchPage);
  Put<uint16_t>(b, 10, static_cast<uint16_t>(n.elems.size()));
  Put<uint32_t>(b, 12, *overflow);
  size_t data = kPageHeader + n.elems.size() * kElemSize;
  for (size_t i = 0; i < n.elems.size(); i++) {
    const Elem& el = n.elems[i];
    size_t e = kPageHeader + i * kElemSize;
    uint32_t pos = static_cast<uint32_t>(data - e);
    if (n.leaf) {
      Put<uint32_t>(b, e, el.flags);
      Put<uint32_t>(b, e + 4, pos);
      Put<uint32_t>(b, e + 8, static_cast<uint32_t>(el.key.size()));
      Put<uint32_t>(b, e + 12, static_cast<uint32_t>(el.value.size()));
    } else {
      Put<uint32_t>(b, e, pos);
      Put<uint32_t>(b, e + 4, static_cast<uint32_t>(el.key.size()));
      Put<uint64_t>(b, e + 8, el.child);
    }
    std::memcpy(b.data() + data, el.key.data(), el.key.size());
    data += el.key.size();
    if (n.leaf) {
      std::memcpy(b.data() + data, el.value.data(), el.value.size());
      data += el.value.size();
    }
  }
  return b;
}

// A bucket: paged (root != 0) or inline (its leaf page inside the value).
struct BucketRef {
  uint64_t root = 0;
  uint64_t sequence = 0;
  std::string inline_page;
};

base::Result<BucketRef> DecodeBucketValue(const std::string& v) {
  if (v.size() < kBucketHeader) return Invalid("bucket header out of bounds");
  BucketRef r;
  r.root = Load<uint64_t>(v, 0);
  r.sequence = Load<uint64_t>(v, 8);
  if (r.root == 0) r.inline_page = v.substr(kBucketHeader);
  return r;
}

std::string EncodeBucketValue(const BucketRef& r) {
  std::string v(kBucketHeader, '\0');
  Put<uint64_t>(v, 0, r.root);
  Put<uint64_t>(v, 8, r.sequence);
  if (r.root == 0) v += r.inline_page;
  return v;
}

// Index of the child to follow in a branch for `key`: the last element whose
// key is not greater than `key` (the first when all are greater).
size_t BranchIndex(const Node& n, const std::string& key) {
  size_t i = 0;
  while (i + 1 < n.elems.size() && n.elems[i + 1].key <= key) i++;
  return i;
}

std::optional<size_t> LeafIndex(const Node& n, const std::string& key) {
  auto it = std::lower_bound(n.elems.begin(), n.elems.end(), key,
                             [](const Elem& e, const std::string& k) { return e.key < k; });
  if (it == n.elems.end() || it->key != key) return std::nullopt;
  return static_cast<size_t>(it - n.elems.begin());
}

}  // namespace

struct Store::Impl {
  int fd = -1;
  std::string path;
  uint64_t file_size = 0;
  // A zero-length file is a store that was never initialised: it holds no
  // bucket, so there is nothing to read or delete and nothing is written.
  bool empty = false;
  Meta meta;

  // Pages of the transaction being built.
  uint64_t next_pgid = 0;
  std::map<uint64_t, std::string> dirty;
  std::vector<uint64_t> freed;

  base::Error ReadAt(std::string& buf, uint64_t off, size_t n) {
    buf.assign(n, '\0');
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(fd, buf.data() + done, n - done, static_cast<off_t>(off + done));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return base::OsError("read", path, errno);
      if (r == 0) return Invalid("unexpected end of file");
      done += static_cast<size_t>(r);
    }
    return {};
  }

  base::Error WriteAt(const std::string& buf, uint64_t off) {
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t r =
          ::pwrite(fd, buf.data() + done, buf.size() - done, static_cast<off_t>(off + done));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return base::OsError("write", path, errno);
      done += static_cast<size_t>(r);
    }
    return {};
  }

  // Reads page `pgid` with its overflow pages. Returns the bytes and its span.
  base::Result<std::string> ReadPage(uint64_t pgid, uint32_t* overflow) {
    uint64_t ps = meta.page_size;
    if (pgid < 2 || pgid >= meta.pgid || pgid > file_size / ps)
      return Invalid("page " + std::to_string(pgid) + " out of range");
    std::string head;
    if (base::Error e = ReadAt(head, pgid * ps, kPageHeader); !e.ok()) return e;
    uint32_t of = Load<uint32_t>(head, 12);
    if (Load<uint64_t>(head, 0) != pgid) return Invalid("page id mismatch");
    uint64_t pages = uint64_t{of} + 1;
    if (pgid + pages > meta.pgid || (pgid + pages) * ps > file_size)
      return Invalid("page " + std::to_string(pgid) + " overflows the file");
    std::string b;
    if (base::Error e = ReadAt(b, pgid * ps, pages * ps); !e.ok()) return e;
    *overflow = of;
    return b;
  }

  base::Result<Node> ReadNode(uint64_t pgid, uint32_t* overflow) {
    auto b = ReadPage(pgid, overflow);
    if (!b.ok()) return b.error();
    return DecodeNode(*b, 0, b->size());
  }

  void Free(uint64_t pgid, uint32_t overflow) {
    for (uint64_t i = 0; i <= overflow; i++) freed.push_back(pgid + i);
  }

  uint64_t WriteNode(const Node& n) {
    uint32_t overflow = 0;
    uint64_t pgid = next_pgid;
    std::string page = EncodeNode(n, pgid, meta.page_size, &overflow);
    next_pgid += uint64_t{overflow} + 1;
    dirty[pgid] = std::move(page);
    return pgid;
  }

  // One page on the path from a bucket's root to a leaf. `pgid` 0: a node
  // that has no page of its own yet.
  struct Level {
    uint64_t pgid = 0;
    uint32_t overflow = 0;
    Node node;
    size_t index = 0;  // branch: the element whose child is the next level
  };

  // Reads page `pgid` beside the nodes on `path`: it must lie outside the
  // path and, when `like` is given, be of the same kind.
  base::Result<Level> ReadSibling(uint64_t pgid, const std::vector<Level>& path, const Node* like) {
    Level s;
    s.pgid = pgid;
    auto n = ReadNode(pgid, &s.overflow);
    if (!n.ok()) return n.error();
    for (const Level& l : path) {
      if (l.pgid != 0 && pgid <= l.pgid + l.overflow && l.pgid <= pgid + s.overflow)
        return Invalid("page " + std::to_string(pgid) + " reached twice on one path");
    }
    if (like && n->leaf != like->leaf)
      return Invalid("page " + std::to_string(pgid) + " at the wrong depth");
    s.node = std::move(*n);
    return s;
  }

  // Rebalances the path after a deletion from its leaf, as the store's own
  // writers do, so that the tree stays one that they can keep writing: a
  // node that fell to a quarter of a page or to too few keys is merged into
  // a sibling (an empty one is dropped), the parent is then looked at in
  // turn, and a root branch left with one child gives way to that child.
  // Without this, a branch would keep the key or the page of a node that is
  // gone, and the next writer would insert beside it instead of replacing it.
  base::Error Rebalance(std::vector<Level>& path) {
    const size_t threshold = meta.page_size / 4;
    for (size_t i = path.size() - 1;; --i) {
      Node& n = path[i].node;
      const size_t min_keys = n.leaf ? 1 : 2;
      if (NodeSize(n) > threshold && n.elems.size() > min_keys) return {};
      if (i == 0) {
        std::vector<Level> above;  // the collapsed roots, never to be met again
        while (!path[0].node.leaf && path[0].node.elems.size() == 1) {
          if (above.size() > kMaxDepth) return Invalid("tree too deep");
          Free(path[0].pgid, path[0].overflow);
          if (path.size() > 1) {
            path.erase(path.begin());
            continue;
          }
          uint64_t only = path[0].node.elems[0].child;
          above.push_back(std::move(path[0]));
          auto child = ReadSibling(only, above, nullptr);
          if (!child.ok()) return child.error();
          path[0] = std::move(*child);
        }
        // A tree without keys is one empty leaf.
        if (!path[0].node.leaf && path[0].node.elems.empty()) path[0].node.leaf = true;
        return {};
      }
      Level& parent = path[i - 1];
      if (n.elems.empty()) {
        Free(path[i].pgid, path[i].overflow);
        parent.node.elems.erase(parent.node.elems.begin() +
                                static_cast<std::ptrdiff_t>(parent.index));
        path.resize(i);
        continue;
      }
      // A lone child has no sibling to merge with; writers never leave one.
      if (parent.node.elems.size() < 2) return {};
      if (parent.index == 0) {
        auto next = ReadSibling(parent.node.elems[1].child, path, &n);
        if (!next.ok()) return next.error();
        Free(next->pgid, next->overflow);
        n.elems.insert(n.elems.end(), std::make_move_iterator(next->node.elems.begin()),
                       std::make_move_iterator(next->node.elems.end()));
        parent.node.elems.erase(parent.node.elems.begin() + 1);
      } else {
        auto prev = ReadSibling(parent.node.elems[parent.index - 1].child, path, &n);
        if (!prev.ok()) return prev.error();
        Free(path[i].pgid, path[i].overflow);
        size_t shift = prev->node.elems.size();
        prev->node.elems.insert(prev->node.elems.end(), std::make_move_iterator(n.elems.begin()),
                                std::make_move_iterator(n.elems.end()));
        prev->index = path[i].index + shift;
        path[i] = std::move(*prev);
        parent.node.elems.erase(parent.node.elems.begin() +
                                static_cast<std::ptrdiff_t>(parent.index));
        parent.index--;
      }
    }
  }

  // Finds the leaf of `key` in a bucket, lets `edit` change it, and rewrites
  // the path copy-on-write. `edit` returns false to change nothing. Returns
  // the new bucket, or nullopt when nothing changed.
  using Edit = std::function<base::Result<bool>(Node& leaf)>;
  base::Result<std::optional<BucketRef>> Update(const BucketRef& b, const std::string& key,
                                                const Edit& edit) {
    if (b.root == 0) {
      auto n = DecodeNode(b.inline_page, 0, b.inline_page.size());
      if (!n.ok()) return n.error();
      if (!n->leaf) return Invalid("inline bucket is not a leaf");
      auto changed = edit(*n);
      if (!changed.ok()) return changed.error();
      if (!*changed) return std::optional<BucketRef>();
      uint32_t overflow;
      BucketRef out = b;
      out.inline_page = EncodeNode(*n, 0, 0, &overflow);
      return std::optional<BucketRef>(std::move(out));
    }
    std::vector<Level> path;
    uint64_t pgid = b.root;
    for (int depth = 0;; depth++) {
      if (depth > kMaxDepth) return Invalid("tree too deep");
      Level level;
      level.pgid = pgid;
      auto n = ReadNode(pgid, &level.overflow);
      if (!n.ok()) return n.error();
      // A damaged branch may point back into its own path; each page on a
      // path must be new there, so one walk reads no byte of the file twice.
      for (const Level& l : path) {
        if (pgid <= l.pgid + l.overflow && l.pgid <= pgid + level.overflow)
          return Invalid("page " + std::to_string(pgid) + " reached twice on one path");
      }
      level.node = std::move(*n);
      if (level.node.leaf) {
        size_t before = level.node.elems.size();
        auto changed = edit(level.node);
        if (!changed.ok()) return changed.error();
        if (!*changed) return std::optional<BucketRef>();
        path.push_back(std::move(level));
        if (path.back().node.elems.size() < before) {
          if (base::Error e = Rebalance(path); !e.ok()) return e;
        }
        uint64_t child = 0;
        for (size_t i = path.size(); i-- > 0;) {
          Level& l = path[i];
          if (i + 1 < path.size()) {
            Elem& e = l.node.elems[l.index];
            e.child = child;
            // A branch names each child by the child's first key.
            if (!path[i + 1].node.elems.empty()) e.key = path[i + 1].node.elems.front().key;
          }
          if (l.pgid != 0) Free(l.pgid, l.overflow);
          child = WriteNode(l.node);
        }
        BucketRef out = b;
        out.root = child;
        return std::optional<BucketRef>(std::move(out));
      }
      if (level.node.elems.empty()) return Invalid("empty branch page");
      level.index = BranchIndex(level.node, key);
      pgid = level.node.elems[level.index].child;
      path.push_back(std::move(level));
    }
  }

  // Looks `key` up in a bucket without changing anything.
  base::Result<std::optional<Elem>> Find(const BucketRef& b, const std::string& key) {
    std::optional<Elem> found;
    auto r = Update(b, key, [&](Node& leaf) -> base::Result<bool> {
      if (auto i = LeafIndex(leaf, key)) found = leaf.elems[*i];
      return false;
    });
    if (!r.ok()) return r.error();
    return found;
  }

  // The bucket at the end of `path`, or nullopt when one is missing.
  base::Result<std::optional<BucketRef>> Resolve(const std::vector<std::string>& path) {
    BucketRef b{meta.root, meta.sequence, {}};
    for (const std::string& name : path) {
      auto e = Find(b, name);
      if (!e.ok()) return e.error();
      if (!e->has_value() || !((*e)->flags & kBucketLeaf)) return std::optional<BucketRef>();
      auto child = DecodeBucketValue((*e)->value);
      if (!child.ok()) return child.error();
      b = std::move(*child);
    }
    return std::optional<BucketRef>(std::move(b));
  }

  // Deletes `key` below path[idx..] of bucket `b`; the new bucket or nullopt.
  base::Result<std::optional<BucketRef>> DeleteIn(const BucketRef& b,
                                                  const std::vector<std::string>& path, size_t idx,
                                                  const std::string& key) {
    if (idx == path.size()) {
      return Update(b, key, [&](Node& leaf) -> base::Result<bool> {
        auto i = LeafIndex(leaf, key);
        if (!i || (leaf.elems[*i].flags & kBucketLeaf)) return false;
        leaf.elems.erase(leaf.elems.begin() + static_cast<std::ptrdiff_t>(*i));
        return true;
      });
    }
    const std::string& name = path[idx];
    auto e = Find(b, name);
    if (!e.ok()) return e.error();
    if (!e->has_value() || !((*e)->flags & kBucketLeaf)) return std::optional<BucketRef>();
    auto child = DecodeBucketValue((*e)->value);
    if (!child.ok()) return child.error();
    auto updated = DeleteIn(*child, path, idx + 1, key);
    if (!updated.ok() || !updated->has_value()) return updated;
    std::string value = EncodeBucketValue(**updated);
    return Update(b, name, [&](Node& leaf) -> base::Result<bool> {
      auto i = LeafIndex(leaf, name);
      if (!i) return Invalid("bucket vanished during update");
      leaf.elems[*i].value = value;
      return true;
    });
  }

  base::Result<std::vector<uint64_t>> ReadFreelist(uint32_t* overflow) {
    std::vector<uint64_t> ids;
    auto b = ReadPage(meta.freelist, overflow);
    if (!b.ok()) return b.error();
    if (!(Load<uint16_t>(*b, 8) & kFreelistPage)) return Invalid("freelist page has wrong type");
    uint64_t count = Load<uint16_t>(*b, 10);
    size_t off = kPageHeader;
    if (count == 0xFFFF) {
      if (off + 8 > b->size()) return Invalid("freelist out of bounds");
      count = Load<uint64_t>(*b, off);
      off += 8;
    }
    if (count > (b->size() - off) / 8) return Invalid("freelist out of bounds");
    for (uint64_t i = 0; i < count; i++) ids.push_back(Load<uint64_t>(*b, off + i * 8));
    return ids;
  }
};

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& path, const OpenOptions& opts) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::OsError("open", path, errno);
  std::unique_ptr<Store> s(new Store());
  s->impl_ = std::make_unique<Impl>();
  Impl& im = *s->impl_;
  im.fd = fd;
  im.path = path;
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::OsError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Invalid(path + " is not a regular file");
  // The store's writers hold an exclusive flock for their whole session.
  auto deadline = std::chrono::steady_clock::now() + opts.lock_timeout;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return base::OsError("flock", path, errno);
    if (std::chrono::steady_clock::now() >= deadline)
      return base::Error::New(std::string(kCodeTimeout), "timeout waiting for the lock of " + path);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The size seen before the lock may predate the last writer's commit.
  if (::fstat(fd, &st) != 0) return base::OsError("stat", path, errno);
  im.file_size = static_cast<uint64_t>(st.st_size);
  if (im.file_size == 0) {
    im.empty = true;
    return s;
  }
  std::string first;
  size_t probe = static_cast<size_t>(std::min<uint64_t>(im.file_size, 4096));
  if (probe < kPageHeader + kMetaSize) return Invalid("file too small");
  if (base::Error e = im.ReadAt(first, 0, probe); !e.ok()) return e;
  std::optional<Meta> m0 = DecodeMeta(first, kPageHeader);
  std::optional<Meta> m1;
  // The second meta page sits one page in; its size comes from the first
  // meta page, or is guessed among the usual sizes when that one is damaged.
  std::vector<uint32_t> sizes;
  if (m0) sizes.push_back(m0->page_size);
  for (uint32_t ps : {4096u, 8192u, 16384u, 32768u, 65536u}) sizes.push_back(ps);
  for (uint32_t ps : sizes) {
    if (ps < 1024 || ps > (1u << 20) || (ps & (ps - 1)) != 0) continue;
    if (uint64_t{ps} + kPageHeader + kMetaSize > im.file_size) continue;
    std::string b;
    if (base::Error e = im.ReadAt(b, ps, kPageHeader + kMetaSize); !e.ok()) return e;
    m1 = DecodeMeta(b, kPageHeader);
    if (m1 && m1->page_size == ps) break;
    m1.reset();
  }
  if (m0 && (m0->page_size < 1024 || m0->page_size > (1u << 20) ||
             (m0->page_size & (m0->page_size - 1)) != 0))
    m0.reset();
  if (!m0 && !m1) return Invalid("no valid meta page");
  if (m0 && m1 && m0->page_size != m1->page_size) m1.reset();
  im.meta = (!m0 || (m1 && m1->txid > m0->txid)) ? *m1 : *m0;
  if (im.meta.pgid < 2 || im.meta.pgid > im.file_size / im.meta.page_size + 1)
    return Invalid("high-water mark out of range");
  return s;
}

Store::~Store() { (void)Close(); }

base::Error Store::Close() {
  if (!impl_ || impl_->fd < 0) return {};
  int fd = impl_->fd;
  impl_->fd = -1;
  ::flock(fd, LOCK_UN);
  if (::close(fd) != 0) return base::OsError("close", impl_->path, errno);
  return {};
}

base::Result<std::optional<std::string>> Store::Get(const std::vector<std::string>& bucket_path,
                                                    const std::string& key) {
  if (impl_->empty) return std::optional<std::string>();
  auto b = impl_->Resolve(bucket_path);
  if (!b.ok()) return b.error();
  if (!b->has_value()) return std::optional<std::string>();
  auto e = impl_->Find(**b, key);
  if (!e.ok()) return e.error();
  if (!e->has_value() || ((*e)->flags & kBucketLeaf)) return std::optional<std::string>();
  return std::optional<std::string>((*e)->value);
}

base::Result<bool> Store::Delete(const std::vector<std::string>& bucket_path,
                                 const std::string& key) {
  Impl& im = *impl_;
  if (im.fd < 0) return base::Error::New("store is closed");
  if (im.empty) return false;
  im.dirty.clear();
  im.freed.clear();
  im.next_pgid = im.meta.pgid;
  BucketRef root{im.meta.root, im.meta.sequence, {}};
  if (root.root == 0) return Invalid("root bucket has no page");
  auto updated = im.DeleteIn(root, bucket_path, 0, key);
  if (!updated.ok()) return updated.error();
  if (!updated->has_value()) return false;

  Meta next = im.meta;
  next.root = (*updated)->root;
  next.txid = im.meta.txid + 1;
  if (im.meta.freelist != kNoFreelist) {
    uint32_t overflow = 0;
    auto ids = im.ReadFreelist(&overflow);
    if (!ids.ok()) return ids.error();
    std::vector<uint64_t> all = std::move(*ids);
    im.Free(im.meta.freelist, overflow);
    all.insert(all.end(), im.freed.begin(), im.freed.end());
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    // The freelist page: a count above 0xFFFF moves into the first slot.
    size_t n = all.size();
    size_t size = kPageHeader + (n >= 0xFFFF ? 8 : 0) + n * 8;
    size_t pages = (size + im.meta.page_size - 1) / im.meta.page_size;
    std::string page(pages * im.meta.page_size, '\0');
    uint64_t pgid = im.next_pgid;
    im.next_pgid += pages;
    Put<uint64_t>(page, 0, pgid);
    Put<uint16_t>(page, 8, kFreelistPage);
    Put<uint32_t>(page, 12, static_cast<uint32_t>(pages - 1));
    size_t off = kPageHeader;
    if (n >= 0xFFFF) {
      Put<uint16_t>(page, 10, 0xFFFF);
      Put<uint64_t>(page, off, n);
      off += 8;
    } else {
      Put<uint16_t>(page, 10, static_cast<uint16_t>(n));
    }
    for (size_t i = 0; i < n; i++) Put<uint64_t>(page, off + i * 8, all[i]);
    im.dirty[pgid] = std::move(page);
    next.freelist = pgid;
  }
  next.pgid = im.next_pgid;

  for (const auto& [pgid, bytes] : im.dirty) {
    if (base::Error e = im.WriteAt(bytes, pgid * im.meta.page_size); !e.ok()) return e;
  }
  if (::fdatasync(im.fd) != 0) return base::OsError("sync", im.path, errno);
  if (before_meta_) before_meta_();
  std::string meta_page(im.meta.page_size, '\0');
  uint64_t meta_id = next.txid % 2;
  Put<uint64_t>(meta_page, 0, meta_id);
  Put<uint16_t>(meta_page, 8, kMetaPage);
  EncodeMeta(meta_page, kPageHeader, next);
  if (base::Error e = im.WriteAt(meta_page, meta_id * im.meta.page_size); !e.ok()) return e;
  if (::fdatasync(im.fd) != 0) return base::OsError("sync", im.path, errno);
  im.meta = next;
  im.file_size = std::max<uint64_t>(im.file_size, next.pgid * im.meta.page_size);
  return true;
}

}  // namespace boltdb
