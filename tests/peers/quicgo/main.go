// quicgo: an independent QUIC peer (quic-go) for interoperability tests and benchmarks.
//
//	quicgo server -listen 127.0.0.1:0 -cert C -key K [-alpn quorvan]
//	    Echo server: every bidirectional stream of every connection is echoed back; the
//	    write side is closed when the peer's FIN arrives. A stream whose first byte is 'R'
//	    is instead answered with "partial" and a RESET_STREAM (code 7). Prints
//	    "addr=HOST:PORT" once listening, "conn-closed=<error>" when a connection ends.
//	    Runs until stdin closes.
//	quicgo client -addr A (-ca F | -insecure) [-alpn quorvan] [-streams N] [-size S] [-version 1|2|21]
//	    Opens N streams concurrently, writes S pattern bytes on each, closes the write
//	    side, reads the echo back and checks it. Then closes the connection with code 0.
//	    Prints "ok" and exits 0, or prints "error=<text>" and exits 1.
//	quicgo bench [-size S]
//	    quic-go to quic-go over loopback, one stream of S bytes; prints "bytes=N seconds=F".
package main

import (
	"bytes"
	"context"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"errors"
	"flag"
	"fmt"
	"io"
	"math/big"
	"net"
	"os"
	"sync"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

func config() *quic.Config {
	return &quic.Config{
		MaxIdleTimeout:                 60 * time.Second,
		KeepAlivePeriod:                20 * time.Second,
		HandshakeIdleTimeout:           5 * time.Second,
		InitialStreamReceiveWindow:     524288,
		MaxStreamReceiveWindow:         6291456,
		InitialConnectionReceiveWindow: 786432,
		MaxConnectionReceiveWindow:     15728640,
		MaxIncomingStreams:             100,
		MaxIncomingUniStreams:          100,
		Versions:                       []quic.VersionNumber{quic.Version1, quic.Version2},
	}
}

func pattern(stream, i int) byte { return byte((i*7 + stream*13 + i/251) & 0xff) }

func fail(err error) {
	fmt.Printf("error=%v\n", err)
	os.Exit(1)
}

func runServer(args []string) {
	fs := flag.NewFlagSet("server", flag.ExitOnError)
	listen := fs.String("listen", "127.0.0.1:0", "")
	cert := fs.String("cert", "", "")
	key := fs.String("key", "", "")
	alpn := fs.String("alpn", "quorvan", "")
	fs.Parse(args)
	pair, err := tls.LoadX509KeyPair(*cert, *key)
	if err != nil {
		fail(err)
	}
	tlsConf := &tls.Config{Certificates: []tls.Certificate{pair}, NextProtos: []string{*alpn}}
	ln, err := quic.ListenAddr(*listen, tlsConf, config())
	if err != nil {
		fail(err)
	}
	fmt.Printf("addr=%s\n", ln.Addr().String())
	go func() {
		io.Copy(io.Discard, os.Stdin)
		os.Exit(0)
	}()
	for {
		conn, err := ln.Accept(context.Background())
		if err != nil {
			fail(err)
		}
		go func() {
			for {
				s, err := conn.AcceptStream(context.Background())
				if err != nil {
					fmt.Printf("conn-closed=%v\n", err)
					return
				}
				go func() {
					first := make([]byte, 1)
					if _, err := io.ReadFull(s, first); err != nil {
						s.Close()
						return
					}
					if first[0] == 'R' {
						s.Write([]byte("partial"))
						time.Sleep(50 * time.Millisecond)
						s.CancelWrite(7)
						return
					}
					if _, err := s.Write(first); err != nil {
						return
					}
					io.Copy(s, s)
					s.Close()
				}()
			}
		}()
	}
}

func exchange(conn quic.Connection, id, size int) error {
	s, err := conn.OpenStreamSync(context.Background())
	if err != nil {
		return err
	}
	want := make([]byte, size)
	for i := range want {
		want[i] = pattern(id, i)
	}
	errc := make(chan error, 1)
	go func() {
		_, err := s.Write(want)
		if err == nil {
			err = s.Close()
		}
		errc <- err
	}()
	got, err := io.ReadAll(s)
	if err != nil {
		return err
	}
	if err := <-errc; err != nil {
		return err
	}
	if !bytes.Equal(got, want) {
		return fmt.Errorf("stream %d: echo mismatch (%d bytes back of %d)", id, len(got), size)
	}
	return nil
}

func runClient(args []string) {
	fs := flag.NewFlagSet("client", flag.ExitOnError)
	addr := fs.String("addr", "", "")
	ca := fs.String("ca", "", "")
	insecure := fs.Bool("insecure", false, "")
	alpn := fs.String("alpn", "quorvan", "")
	streams := fs.Int("streams", 1, "")
	size := fs.Int("size", 1<<20, "")
	version := fs.Int("version", 1, "")
	fs.Parse(args)
	conf := config()
	switch *version {
	case 2:
		conf.Versions = []quic.VersionNumber{quic.Version2}
	case 21: // starts on version 2, falls back to 1 on version negotiation
		conf.Versions = []quic.VersionNumber{quic.Version2, quic.Version1}
	}
	tlsConf := &tls.Config{NextProtos: []string{*alpn}, InsecureSkipVerify: *insecure,
		ServerName: "localhost"}
	if *ca != "" {
		pem, err := os.ReadFile(*ca)
		if err != nil {
			fail(err)
		}
		pool := x509.NewCertPool()
		pool.AppendCertsFromPEM(pem)
		tlsConf.RootCAs = pool
	}
	ctx, cancel := context.WithTimeout(context.Background(), 60*time.Second)
	defer cancel()
	conn, err := quic.DialAddrContext(ctx, *addr, tlsConf, conf)
	if err != nil {
		fail(err)
	}
	var wg sync.WaitGroup
	errs := make(chan error, *streams)
	for i := 0; i < *streams; i++ {
		wg.Add(1)
		go func(id int) {
			defer wg.Done()
			if err := exchange(conn, id, *size); err != nil {
				errs <- err
			}
		}(i)
	}
	wg.Wait()
	close(errs)
	for err := range errs {
		fail(err)
	}
	conn.CloseWithError(0, "bye")
	fmt.Println("ok")
}

func selfSigned() tls.Certificate {
	key, _ := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	tmpl := &x509.Certificate{
		SerialNumber: big.NewInt(1), Subject: pkix.Name{CommonName: "localhost"},
		NotBefore: time.Now().Add(-time.Hour), NotAfter: time.Now().Add(time.Hour),
		IPAddresses: []net.IP{net.ParseIP("127.0.0.1")}, DNSNames: []string{"localhost"},
	}
	der, _ := x509.CreateCertificate(rand.Reader, tmpl, tmpl, &key.PublicKey, key)
	return tls.Certificate{Certificate: [][]byte{der}, PrivateKey: key}
}

func runBench(args []string) {
	fs := flag.NewFlagSet("bench", flag.ExitOnError)
	size := fs.Int64("size", 256<<20, "")
	fs.Parse(args)
	ln, err := quic.ListenAddr("127.0.0.1:0", &tls.Config{
		Certificates: []tls.Certificate{selfSigned()}, NextProtos: []string{"quorvan"}}, config())
	if err != nil {
		fail(err)
	}
	done := make(chan int64, 1)
	go func() {
		conn, err := ln.Accept(context.Background())
		if err != nil {
			fail(err)
		}
		s, err := conn.AcceptStream(context.Background())
		if err != nil {
			fail(err)
		}
		n, _ := io.Copy(io.Discard, s)
		s.Write([]byte{1})
		s.Close()
		done <- n
	}()
	conn, err := quic.DialAddr(ln.Addr().String(), &tls.Config{InsecureSkipVerify: true,
		NextProtos: []string{"quorvan"}}, config())
	if err != nil {
		fail(err)
	}
	s, err := conn.OpenStreamSync(context.Background())
	if err != nil {
		fail(err)
	}
	buf := make([]byte, 64<<10)
	start := time.Now()
	for left := *size; left > 0; {
		n := int64(len(buf))
		if n > left {
			n = left
		}
		if _, err := s.Write(buf[:n]); err != nil {
			fail(err)
		}
		left -= n
	}
	s.Close()
	if _, err := io.ReadAll(s); err != nil && !errors.Is(err, io.EOF) {
		fail(err)
	}
	elapsed := time.Since(start).Seconds()
	got := <-done
	if got != *size {
		fail(fmt.Errorf("received %d of %d bytes", got, *size))
	}
	conn.CloseWithError(0, "bye")
	fmt.Printf("bytes=%d seconds=%f\n", got, elapsed)
}

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: quicgo server|client|bench [flags]")
		os.Exit(2)
	}
	switch os.Args[1] {
	case "server":
		runServer(os.Args[2:])
	case "client":
		runClient(os.Args[2:])
	case "bench":
		runBench(os.Args[2:])
	default:
		fmt.Fprintln(os.Stderr, "unknown mode", os.Args[1])
		os.Exit(2)
	}
}
