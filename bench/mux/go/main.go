// The reference numbers: hashicorp/yamux client and server sessions over loopback TCP in one
// process, measured exactly as bench/mux/mux_bench.cpp measures ours.
package main

import (
	"fmt"
	"io"
	"net"
	"os"
	"runtime"
	"sync"
	"sync/atomic"
	"time"

	"github.com/hashicorp/yamux"
)

const total = 1 << 30
const chunk = 256 * 1024

func connect() (*yamux.Session, *yamux.Session) {
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		panic(err)
	}
	defer ln.Close()
	accepted := make(chan net.Conn)
	go func() {
		c, err := ln.Accept()
		if err != nil {
			panic(err)
		}
		accepted <- c
	}()
	dialed, err := net.Dial("tcp", ln.Addr().String())
	if err != nil {
		panic(err)
	}
	client, _ := yamux.Client(dialed, nil)
	server, _ := yamux.Server(<-accepted, nil)
	return client, server
}

func throughput(streams int) float64 {
	client, server := connect()
	defer client.Close()
	defer server.Close()
	var received int64
	var wg sync.WaitGroup
	wg.Add(streams)
	go func() {
		for {
			s, err := server.Accept()
			if err != nil {
				return
			}
			go func() {
				defer wg.Done()
				buf := make([]byte, chunk)
				for {
					n, err := s.Read(buf)
					atomic.AddInt64(&received, int64(n))
					if err != nil {
						break
					}
				}
				s.Close()
			}()
		}
	}()
	start := time.Now()
	for i := 0; i < streams; i++ {
		go func() {
			s, err := client.Open()
			if err != nil {
				panic(err)
			}
			buf := make([]byte, chunk)
			for sent := 0; sent < total/streams; sent += chunk {
				n := chunk
				if total/streams-sent < n {
					n = total/streams - sent
				}
				if _, err := s.Write(buf[:n]); err != nil {
					panic(err)
				}
			}
			s.Close()
		}()
	}
	wg.Wait()
	return float64(total) / (1024 * 1024) / time.Since(start).Seconds()
}

func roundTrip(rounds int) float64 {
	client, server := connect()
	defer client.Close()
	defer server.Close()
	go func() {
		s, err := server.Accept()
		if err != nil {
			return
		}
		buf := make([]byte, 4096)
		for {
			n, err := s.Read(buf)
			if err != nil {
				return
			}
			if _, err := s.Write(buf[:n]); err != nil {
				return
			}
		}
	}()
	s, err := client.Open()
	if err != nil {
		panic(err)
	}
	msg := make([]byte, 64)
	buf := make([]byte, 64)
	once := func() {
		s.Write(msg)
		if _, err := io.ReadFull(s, buf); err != nil {
			panic(err)
		}
	}
	for i := 0; i < 200; i++ {
		once()
	}
	start := time.Now()
	for i := 0; i < rounds; i++ {
		once()
	}
	return float64(time.Since(start).Microseconds()) / float64(rounds)
}

func main() {
	only := ""
	if len(os.Args) > 1 {
		only = os.Args[1]
	}
	fmt.Fprintf(os.Stderr, "go yamux reference, GOMAXPROCS=%d\n", runtime.GOMAXPROCS(0))
	if only == "" || only == "bulk" {
		fmt.Printf("bulk_MBps %.1f\n", throughput(1))
	}
	if only == "" || only == "streams64" {
		fmt.Printf("streams64_MBps %.1f\n", throughput(64))
	}
	if only == "" || only == "rtt" {
		fmt.Printf("rtt_us %.2f\n", roundTrip(20000))
	}
}
