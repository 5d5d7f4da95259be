// boltcheck makes and inspects store files for the tests of the C++ store,
// using an independent implementation of the format.
//
//	boltcheck create <path> <page-size> <variant>
//	boltcheck apply <path> <page-size>   (operations on standard input, then check)
//	boltcheck check <path>
//	boltcheck leaves <path> <bucket>
//	boltcheck dump <path>
//	boltcheck hold <path> <seconds>
//
// A bucket is named by its path from the top: the hex of each name, joined
// by "/". apply reads one operation a line, all in one transaction:
//
//	put <bucket> <key-hex> <value-hex>   (creates the buckets on the way)
//	del <bucket> <key-hex>
//
// check asks the library's own consistency check and then looks at what that
// check leaves out but the library's writers rely on: keys in order, and each
// branch naming its child by the child's first key, without empty pages and
// without lone children. leaves prints the keys of each leaf page of a
// bucket, one page a line, in key order.
package main

import (
	"bufio"
	"bytes"
	"encoding/binary"
	"encoding/hex"
	"fmt"
	"os"
	"sort"
	"strconv"
	"strings"
	"time"

	bolt "go.etcd.io/bbolt"
)

func fail(err error) {
	fmt.Fprintln(os.Stderr, err)
	os.Exit(1)
}

func fill(b *bolt.Bucket, n int, valueSize int) error {
	for i := 0; i < n; i++ {
		k := fmt.Sprintf("group-%05d", i)
		v := fmt.Sprintf("member-%05d", i)
		if valueSize > 0 {
			v = v + string(bytes.Repeat([]byte{'x'}, valueSize))
		}
		if err := b.Put([]byte(k), []byte(v)); err != nil {
			return err
		}
	}
	return nil
}

func create(path string, pageSize int, variant string) error {
	opts := &bolt.Options{PageSize: pageSize, NoFreelistSync: variant == "nofreelist"}
	db, err := bolt.Open(path, 0600, opts)
	if err != nil {
		return err
	}
	defer db.Close()
	return db.Update(func(tx *bolt.Tx) error {
		// Neighbours that must survive untouched.
		other, err := tx.CreateBucket([]byte("clash_mode"))
		if err != nil {
			return err
		}
		if err := other.Put([]byte("mode"), []byte("Rule")); err != nil {
			return err
		}
		parent := tx.Bucket([]byte{})
		_ = parent
		var sel *bolt.Bucket
		switch variant {
		case "cacheid":
			top, err := tx.CreateBucket(append([]byte{0}, []byte("work")...))
			if err != nil {
				return err
			}
			if sel, err = top.CreateBucket([]byte("selected")); err != nil {
				return err
			}
			// A root-level "selected" of another namespace.
			root, err := tx.CreateBucket([]byte("selected"))
			if err != nil {
				return err
			}
			if err := root.Put([]byte("proxy"), []byte("root-choice")); err != nil {
				return err
			}
		default:
			if sel, err = tx.CreateBucket([]byte("selected")); err != nil {
				return err
			}
		}
		if err := sel.Put([]byte("proxy"), []byte("hk-01")); err != nil {
			return err
		}
		if err := sel.Put([]byte("auto"), []byte("jp-01")); err != nil {
			return err
		}
		switch variant {
		case "inline", "cacheid":
			return nil
		case "overflow":
			return fill(sel, 50, 3*pageSize)
		default: // "paged", "nofreelist"
			return fill(sel, 40000, 0)
		}
	})
}

func dumpBucket(prefix string, b *bolt.Bucket, out *[]string) {
	b.ForEach(func(k, v []byte) error {
		name := prefix + "/" + hex.EncodeToString(k)
		if v == nil {
			*out = append(*out, name+" (bucket)")
			dumpBucket(name, b.Bucket(k), out)
			return nil
		}
		*out = append(*out, name+" = "+hex.EncodeToString(v))
		return nil
	})
}

func bucketPath(spec string) ([][]byte, error) {
	var names [][]byte
	if spec == "" || spec == "-" {
		return names, nil
	}
	for _, part := range strings.Split(spec, "/") {
		name, err := hex.DecodeString(part)
		if err != nil {
			return nil, err
		}
		names = append(names, name)
	}
	return names, nil
}

func openBucket(tx *bolt.Tx, names [][]byte, create bool) (*bolt.Bucket, error) {
	if len(names) == 0 {
		return nil, fmt.Errorf("no bucket named")
	}
	var b *bolt.Bucket
	for i, name := range names {
		var next *bolt.Bucket
		var err error
		switch {
		case i == 0 && create:
			next, err = tx.CreateBucketIfNotExists(name)
		case i == 0:
			next = tx.Bucket(name)
		case create:
			next, err = b.CreateBucketIfNotExists(name)
		default:
			next = b.Bucket(name)
		}
		if err != nil {
			return nil, err
		}
		if next == nil {
			return nil, fmt.Errorf("bucket %x not found", name)
		}
		b = next
	}
	return b, nil
}

func apply(path string, pageSize int) error {
	db, err := bolt.Open(path, 0600, &bolt.Options{PageSize: pageSize, Timeout: time.Second, NoSync: true})
	if err != nil {
		return err
	}
	err = db.Update(func(tx *bolt.Tx) error {
		in := bufio.NewScanner(os.Stdin)
		in.Buffer(make([]byte, 1<<20), 1<<26)
		for in.Scan() {
			f := strings.Fields(in.Text())
			if len(f) == 0 {
				continue
			}
			names, err := bucketPath(f[1])
			if err != nil {
				return err
			}
			b, err := openBucket(tx, names, f[0] == "put")
			if err != nil {
				return err
			}
			key, err := hex.DecodeString(f[2])
			if err != nil {
				return err
			}
			switch f[0] {
			case "put":
				var value []byte
				if len(f) > 3 { // an empty value leaves its field empty
					if value, err = hex.DecodeString(f[3]); err != nil {
						return err
					}
				}
				if err := b.Put(key, value); err != nil {
					return err
				}
			case "del":
				if err := b.Delete(key); err != nil {
					return err
				}
			default:
				return fmt.Errorf("unknown operation %q", f[0])
			}
		}
		return in.Err()
	})
	if cerr := db.Close(); err == nil {
		err = cerr
	}
	if err != nil {
		return err
	}
	return check(path)
}

// A page of the file, read without the library.
type rawPage struct {
	leaf, branch bool
	keys         [][]byte
	children     []uint64
}

func readPage(data []byte, pageSize int, id uint64) (rawPage, error) {
	var p rawPage
	off := int(id) * pageSize
	if id < 2 || off+16 > len(data) {
		return p, fmt.Errorf("page %d: out of the file", id)
	}
	flags := binary.LittleEndian.Uint16(data[off+8:])
	count := int(binary.LittleEndian.Uint16(data[off+10:]))
	p.leaf = flags&0x02 != 0
	p.branch = flags&0x01 != 0
	if !p.leaf && !p.branch {
		return p, fmt.Errorf("page %d: neither leaf nor branch", id)
	}
	for i := 0; i < count; i++ {
		e := off + 16 + i*16
		if e+16 > len(data) {
			return p, fmt.Errorf("page %d: element %d out of the file", id, i)
		}
		var pos, ksize int
		if p.leaf {
			pos = int(binary.LittleEndian.Uint32(data[e+4:]))
			ksize = int(binary.LittleEndian.Uint32(data[e+8:]))
		} else {
			pos = int(binary.LittleEndian.Uint32(data[e:]))
			ksize = int(binary.LittleEndian.Uint32(data[e+4:]))
			p.children = append(p.children, binary.LittleEndian.Uint64(data[e+8:]))
		}
		if e+pos+ksize > len(data) {
			return p, fmt.Errorf("page %d: key %d out of the file", id, i)
		}
		p.keys = append(p.keys, data[e+pos:e+pos+ksize])
	}
	return p, nil
}

// walk visits the leaves of the tree at `id` in order and checks its shape;
// it returns the first key below `id` and the depth of its leaves.
func walk(data []byte, pageSize int, id uint64, root bool, leaf func([][]byte)) ([]byte, int, error) {
	p, err := readPage(data, pageSize, id)
	if err != nil {
		return nil, 0, err
	}
	for i := 1; i < len(p.keys); i++ {
		if bytes.Compare(p.keys[i-1], p.keys[i]) >= 0 {
			return nil, 0, fmt.Errorf("page %d: keys %x and %x out of order", id, p.keys[i-1], p.keys[i])
		}
	}
	if p.leaf {
		if len(p.keys) == 0 {
			if !root {
				return nil, 0, fmt.Errorf("page %d: empty leaf below a branch", id)
			}
			return nil, 0, nil
		}
		leaf(p.keys)
		return p.keys[0], 0, nil
	}
	if len(p.keys) < 2 {
		return nil, 0, fmt.Errorf("page %d: branch with %d children", id, len(p.keys))
	}
	depth := -1
	for i, child := range p.children {
		first, d, err := walk(data, pageSize, child, false, leaf)
		if err != nil {
			return nil, 0, err
		}
		if !bytes.Equal(first, p.keys[i]) {
			return nil, 0, fmt.Errorf("page %d: names child %d by %x, its first key is %x", id, child, p.keys[i], first)
		}
		if depth >= 0 && d != depth {
			return nil, 0, fmt.Errorf("page %d: leaves at depths %d and %d", id, depth, d)
		}
		depth = d
	}
	return p.keys[0], depth + 1, nil
}

// checkShape walks every paged bucket below `b` (nil: the top level).
func checkShape(tx *bolt.Tx, data []byte, pageSize int, b *bolt.Bucket) error {
	visit := func(k []byte, child *bolt.Bucket) error {
		if child.Root() != 0 {
			if _, _, err := walk(data, pageSize, uint64(child.Root()), true, func([][]byte) {}); err != nil {
				return fmt.Errorf("bucket %x: %v", k, err)
			}
		}
		// Keys come in strict order, each once.
		var last []byte
		c := child.Cursor()
		for key, _ := c.First(); key != nil; key, _ = c.Next() {
			if last != nil && bytes.Compare(last, key) >= 0 {
				return fmt.Errorf("bucket %x: key %x after %x", k, key, last)
			}
			last = append([]byte(nil), key...)
		}
		return checkShape(tx, data, pageSize, child)
	}
	if b == nil {
		return tx.ForEach(func(name []byte, child *bolt.Bucket) error { return visit(name, child) })
	}
	return b.ForEach(func(k, v []byte) error {
		if v != nil {
			return nil
		}
		return visit(k, b.Bucket(k))
	})
}

// openRead opens the store for reading, with the file's bytes for the walk
// of its pages (read while the library holds its lock).
func openRead(path string) (*bolt.DB, []byte, error) {
	db, err := bolt.Open(path, 0600, &bolt.Options{ReadOnly: true, Timeout: time.Second})
	if err != nil {
		return nil, nil, err
	}
	data, err := os.ReadFile(path)
	if err != nil {
		db.Close()
		return nil, nil, err
	}
	return db, data, nil
}

func check(path string) error {
	db, data, err := openRead(path)
	if err != nil {
		return err
	}
	defer db.Close()
	return db.View(func(tx *bolt.Tx) error {
		for e := range tx.Check() {
			return e
		}
		return checkShape(tx, data, db.Info().PageSize, nil)
	})
}

func leaves(path, spec string) error {
	db, data, err := openRead(path)
	if err != nil {
		return err
	}
	defer db.Close()
	names, err := bucketPath(spec)
	if err != nil {
		return err
	}
	print := func(keys [][]byte) {
		var line []string
		for _, k := range keys {
			line = append(line, hex.EncodeToString(k))
		}
		fmt.Println(strings.Join(line, " "))
	}
	return db.View(func(tx *bolt.Tx) error {
		b, err := openBucket(tx, names, false)
		if err != nil {
			return err
		}
		if b.Root() == 0 {
			var keys [][]byte
			b.ForEach(func(k, _ []byte) error { keys = append(keys, k); return nil })
			print(keys)
			return nil
		}
		_, _, err = walk(data, db.Info().PageSize, uint64(b.Root()), true, print)
		return err
	})
}

func main() {
	if len(os.Args) < 3 {
		fail(fmt.Errorf("usage: boltcheck create|apply|check|leaves|dump|hold <path> ..."))
	}
	path := os.Args[2]
	switch os.Args[1] {
	case "create":
		ps, _ := strconv.Atoi(os.Args[3])
		if err := create(path, ps, os.Args[4]); err != nil {
			fail(err)
		}
	case "check":
		if err := check(path); err != nil {
			fail(err)
		}
		fmt.Println("ok")
	case "apply":
		ps, _ := strconv.Atoi(os.Args[3])
		if err := apply(path, ps); err != nil {
			fail(err)
		}
		fmt.Println("ok")
	case "leaves":
		if err := leaves(path, os.Args[3]); err != nil {
			fail(err)
		}
	case "dump":
		db, err := bolt.Open(path, 0600, &bolt.Options{ReadOnly: true, Timeout: time.Second})
		if err != nil {
			fail(err)
		}
		defer db.Close()
		var lines []string
		db.View(func(tx *bolt.Tx) error {
			return tx.ForEach(func(name []byte, b *bolt.Bucket) error {
				n := "/" + hex.EncodeToString(name)
				lines = append(lines, n+" (bucket)")
				dumpBucket(n, b, &lines)
				return nil
			})
		})
		sort.Strings(lines)
		for _, l := range lines {
			fmt.Println(l)
		}
	case "hold":
		// Holds the store's lock (a writer) for a while.
		secs, _ := strconv.Atoi(os.Args[3])
		db, err := bolt.Open(path, 0600, &bolt.Options{Timeout: time.Second})
		if err != nil {
			fail(err)
		}
		fmt.Println("held")
		time.Sleep(time.Duration(secs) * time.Second)
		db.Close()
	default:
		fail(fmt.Errorf("unknown command %q", os.Args[1]))
	}
}
