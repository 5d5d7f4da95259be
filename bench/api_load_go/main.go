// The second client of bench/api_bench: the same load as its own OpenSSL
// client, over Go's crypto/tls, so that the server's cost is measured with
// a TLS library other than its own. Built by api_bench when it runs (never
// by CMake), with the Go toolchain that scripts/setup installs.
//
// Usage: api_load_go ADDR CONNECTIONS REQUESTS_EACH NEW_CONNECTION(0|1)
// The request's bytes (they hold the secret) come on standard input; every
// answer must be 200. Exit status 0 when all were.
package main

import (
	"bufio"
	"crypto/tls"
	"fmt"
	"io"
	"net/textproto"
	"os"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
)

// readAnswer reads one answer with a Content-Length body and returns its
// status.
func readAnswer(r *bufio.Reader) (int, error) {
	tp := textproto.NewReader(r)
	line, err := tp.ReadLine()
	if err != nil {
		return 0, err
	}
	if len(line) < 12 {
		return 0, fmt.Errorf("status line %q", line)
	}
	status, err := strconv.Atoi(line[9:12])
	if err != nil {
		return 0, err
	}
	length := -1
	for {
		l, err := tp.ReadLine()
		if err != nil {
			return 0, err
		}
		if l == "" {
			break
		}
		if name, value, ok := strings.Cut(l, ":"); ok && strings.EqualFold(name, "Content-Length") {
			length, err = strconv.Atoi(strings.TrimSpace(value))
			if err != nil {
				return 0, err
			}
		}
	}
	if length < 0 {
		return 0, fmt.Errorf("answer without Content-Length")
	}
	if _, err := io.CopyN(io.Discard, r, int64(length)); err != nil {
		return 0, err
	}
	return status, nil
}

func main() {
	if len(os.Args) != 5 {
		fmt.Fprintln(os.Stderr, "usage: api_load_go ADDR CONNECTIONS REQUESTS_EACH NEW_CONNECTION")
		os.Exit(2)
	}
	addr := os.Args[1]
	connections, _ := strconv.Atoi(os.Args[2])
	each, _ := strconv.Atoi(os.Args[3])
	fresh := os.Args[4] == "1"
	request, err := io.ReadAll(os.Stdin)
	if err != nil || len(request) == 0 {
		fmt.Fprintln(os.Stderr, "api_load_go: no request on standard input")
		os.Exit(2)
	}
	// The certificate is self-signed and checked by neither client: the
	// figure is the server's.
	config := &tls.Config{InsecureSkipVerify: true}
	var failed atomic.Bool
	var wg sync.WaitGroup
	for i := 0; i < connections; i++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			var conn *tls.Conn
			var reader *bufio.Reader
			for n := 0; n < each && !failed.Load(); n++ {
				if conn == nil {
					c, err := tls.Dial("tcp", addr, config)
					if err != nil {
						fmt.Fprintln(os.Stderr, "api_load_go:", err)
						failed.Store(true)
						return
					}
					conn, reader = c, bufio.NewReader(c)
				}
				if _, err := conn.Write(request); err != nil {
					fmt.Fprintln(os.Stderr, "api_load_go:", err)
					failed.Store(true)
					return
				}
				status, err := readAnswer(reader)
				if err != nil || status != 200 {
					fmt.Fprintln(os.Stderr, "api_load_go: answer", status, err)
					failed.Store(true)
					return
				}
				if fresh {
					conn.Close()
					conn = nil
				}
			}
			if conn != nil {
				conn.Close()
			}
		}()
	}
	wg.Wait()
	if failed.Load() {
		os.Exit(1)
	}
}
