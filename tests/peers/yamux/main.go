// yamuxpeer: an independent implementation (hashicorp/yamux) for wire-compatibility tests.
//
// It listens or dials one TCP connection, wraps it in a yamux session of the given role and
// serves the streams the other side opens. The first byte of each stream says what it is:
// 'E' streams echo everything back and half-close at end of input; a 'C' stream takes line
// commands:
//
//	open N SIZE   open N streams at once, send SIZE bytes on each, half-close, expect them echoed
//	ping          one yamux ping
//	goaway        send a go-away (normal): no new streams from the other side
//	bye           close the session and exit
//
// Each command is answered by "ok" or "fail <reason>". The exit status is 0 when every check
// passed and the session ended.
package main

import (
	"bufio"
	"bytes"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"strconv"
	"strings"
	"sync"
	"time"

	"github.com/hashicorp/yamux"
)

var failed int32
var failMu sync.Mutex

func fail(format string, args ...interface{}) {
	failMu.Lock()
	failed++
	failMu.Unlock()
	fmt.Fprintf(os.Stderr, "yamuxpeer: "+format+"\n", args...)
}

func pattern(size int, seed int) []byte {
	out := make([]byte, size)
	x := uint32(seed)*2654435761 + 1
	for i := range out {
		x = x*1664525 + 1013904223
		out[i] = byte(x >> 24)
	}
	return out
}

func echo(s net.Conn) {
	defer s.Close()
	buf := make([]byte, 64*1024)
	for {
		n, err := s.Read(buf)
		if n > 0 {
			if _, werr := s.Write(buf[:n]); werr != nil {
				fail("echo write: %v", werr)
				return
			}
		}
		if err == io.EOF {
			return
		}
		if err != nil {
			fail("echo read: %v", err)
			return
		}
	}
}

// exchange opens a stream, sends size bytes while reading the echo, and compares. This
// version of the library ends reads once its own side is closed, so it reads the whole echo
// before closing; the other side's echo then sees end of stream and closes in turn.
func exchange(sess *yamux.Session, size, seed int) error {
	s, err := sess.Open()
	if err != nil {
		return fmt.Errorf("open: %v", err)
	}
	defer s.Close()
	data := pattern(size, seed)
	werr := make(chan error, 1)
	go func() {
		for at := 0; at < len(data); at += 50000 {
			end := at + 50000
			if end > len(data) {
				end = len(data)
			}
			if _, err := s.Write(data[at:end]); err != nil {
				werr <- err
				return
			}
		}
		werr <- nil
	}()
	back := make([]byte, len(data))
	if _, err := io.ReadFull(s, back); err != nil {
		return fmt.Errorf("read: %v", err)
	}
	if err := <-werr; err != nil {
		return fmt.Errorf("write: %v", err)
	}
	if !bytes.Equal(back, data) {
		return fmt.Errorf("echo of %d bytes came back different", size)
	}
	if err := s.Close(); err != nil {
		return fmt.Errorf("close: %v", err)
	}
	// After both FINs the other side's echo has ended too: nothing more arrives.
	var extra [1]byte
	if n, err := s.Read(extra[:]); n != 0 || err != io.EOF {
		return fmt.Errorf("after close: %d bytes, %v", n, err)
	}
	return nil
}

func control(sess *yamux.Session, s net.Conn, done chan struct{}) {
	defer s.Close()
	r := bufio.NewReader(s)
	for {
		line, err := r.ReadString('\n')
		if err != nil {
			return
		}
		f := strings.Fields(line)
		reply := "ok"
		switch {
		case len(f) == 3 && f[0] == "open":
			n, _ := strconv.Atoi(f[1])
			size, _ := strconv.Atoi(f[2])
			var wg sync.WaitGroup
			errs := make(chan error, n)
			for i := 0; i < n; i++ {
				wg.Add(1)
				go func(i int) {
					defer wg.Done()
					if err := exchange(sess, size+i*977, i); err != nil {
						errs <- err
					}
				}(i)
			}
			wg.Wait()
			close(errs)
			for err := range errs {
				reply = "fail " + err.Error()
			}
		case len(f) == 1 && f[0] == "ping":
			if _, err := sess.Ping(); err != nil {
				reply = "fail " + err.Error()
			}
		case len(f) == 1 && f[0] == "goaway":
			if err := sess.GoAway(); err != nil {
				reply = "fail " + err.Error()
			}
		case len(f) == 1 && f[0] == "bye":
			s.Write([]byte("ok\n"))
			close(done)
			return
		default:
			reply = "fail unknown command " + strings.TrimSpace(line)
		}
		if strings.HasPrefix(reply, "fail") {
			fail("%s: %s", strings.TrimSpace(line), reply)
		}
		if _, err := s.Write([]byte(reply + "\n")); err != nil {
			return
		}
	}
}

func main() {
	listen := flag.String("listen", "", "listen on this TCP address and serve one connection")
	dial := flag.String("dial", "", "dial this TCP address")
	role := flag.String("role", "server", "yamux role: client or server")
	keepalive := flag.Duration("keepalive", 0, "keepalive interval (0: the library's default config)")
	flag.Parse()

	var conn net.Conn
	var err error
	if *listen != "" {
		ln, lerr := net.Listen("tcp", *listen)
		if lerr != nil {
			fmt.Fprintln(os.Stderr, lerr)
			os.Exit(2)
		}
		fmt.Printf("listening %s\n", ln.Addr())
		conn, err = ln.Accept()
		ln.Close()
	} else {
		conn, err = net.DialTimeout("tcp", *dial, 10*time.Second)
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}

	cfg := yamux.DefaultConfig()
	if *keepalive > 0 {
		cfg.KeepAliveInterval = *keepalive
	}
	var sess *yamux.Session
	if *role == "client" {
		sess, err = yamux.Client(conn, cfg)
	} else {
		sess, err = yamux.Server(conn, cfg)
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}

	done := make(chan struct{})
	go func() {
		for {
			s, err := sess.Accept()
			if err != nil {
				return
			}
			go func() {
				var tag [1]byte
				if _, err := io.ReadFull(s, tag[:]); err != nil {
					fail("stream tag: %v", err)
					s.Close()
					return
				}
				switch tag[0] {
				case 'E':
					echo(s)
				case 'C':
					control(sess, s, done)
				default:
					fail("unknown stream tag %q", tag[0])
					s.Close()
				}
			}()
		}
	}()

	select {
	case <-done:
	case <-sess.CloseChan():
		fail("session ended before bye")
	}
	// Give the "ok" of bye time to leave before the connection goes.
	time.Sleep(50 * time.Millisecond)
	sess.Close()
	failMu.Lock()
	defer failMu.Unlock()
	if failed > 0 {
		os.Exit(1)
	}
}
