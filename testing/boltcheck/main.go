// boltcheck makes and inspects store files for the tests of the C++ store,
// using an independent implementation of the format.
//
//	boltcheck create <path> <page-size> <variant>
//	boltcheck check <path>
//	boltcheck dump <path>
//	boltcheck hold <path> <seconds>
package main

import (
	"bytes"
	"encoding/hex"
	"fmt"
	"os"
	"sort"
	"strconv"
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

func main() {
	if len(os.Args) < 3 {
		fail(fmt.Errorf("usage: boltcheck create|check|dump|hold <path> ..."))
	}
	path := os.Args[2]
	switch os.Args[1] {
	case "create":
		ps, _ := strconv.Atoi(os.Args[3])
		if err := create(path, ps, os.Args[4]); err != nil {
			fail(err)
		}
	case "check":
		db, err := bolt.Open(path, 0600, &bolt.Options{ReadOnly: true, Timeout: time.Second})
		if err != nil {
			fail(err)
		}
		defer db.Close()
		err = db.View(func(tx *bolt.Tx) error {
			for e := range tx.Check() {
				return e
			}
			return nil
		})
		if err != nil {
			fail(err)
		}
		fmt.Println("ok")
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
