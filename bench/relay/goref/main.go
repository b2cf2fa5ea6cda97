// goref: a reference tunnel written the way a Go developer would write one, built only from
// Debian's Go packages, so the relay benchmark can put ours beside an independent stack doing
// the same work: the same control handshake (length-prefixed JSON: hello, auth, register),
// one multiplexed stream per public connection, the request written onto the stream and then
// raw bytes copied both ways.
//
//	goref server -public ADDR -tcp ADDR -quic ADDR -cert F -key F -ca F -domain D
//	    Public HTTP (and the WebSocket tunnel path "/tunnel") on -public, TCP+mTLS tunnels on
//	    -tcp, QUIC tunnels on -quic. Any token is accepted. Prints "listening" when ready.
//	goref client -transport ws|quic|tcp -server ADDR -local ADDR -subdomain S
//	             [-ca F] [-cert F -key F]
//	    Registers S, prints "tunnel ready", then serves every stream by dialling -local.
//
// Transports: yamux (hashicorp) over TCP+mTLS and over a gorilla WebSocket (one binary
// message per write); native quic-go streams for QUIC, with the same ALPN and windows as ours.
package main

import (
	"bufio"
	"context"
	"crypto/tls"
	"crypto/x509"
	"encoding/binary"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"os"
	"strings"
	"sync"
	"time"

	"github.com/gorilla/websocket"
	"github.com/hashicorp/yamux"
	quic "github.com/lucas-clemente/quic-go"
)

// ---- the session abstraction: yamux or QUIC ----

type session interface {
	Open() (net.Conn, error)
	Accept() (net.Conn, error)
	Close() error
}

type yamuxSession struct{ *yamux.Session }

func (s yamuxSession) Open() (net.Conn, error)   { return s.Session.Open() }
func (s yamuxSession) Accept() (net.Conn, error) { return s.Session.Accept() }

func yamuxConfig() *yamux.Config {
	c := yamux.DefaultConfig()
	c.LogOutput = io.Discard
	return c
}

type quicSession struct{ c quic.Connection }

type quicStream struct {
	quic.Stream
	c quic.Connection
}

func (s quicStream) LocalAddr() net.Addr  { return s.c.LocalAddr() }
func (s quicStream) RemoteAddr() net.Addr { return s.c.RemoteAddr() }

func (s quicStream) Close() error {
	s.Stream.CancelRead(0)
	return s.Stream.Close()
}

func (s quicSession) Open() (net.Conn, error) {
	st, err := s.c.OpenStreamSync(context.Background())
	if err != nil {
		return nil, err
	}
	return quicStream{st, s.c}, nil
}
func (s quicSession) Accept() (net.Conn, error) {
	st, err := s.c.AcceptStream(context.Background())
	if err != nil {
		return nil, err
	}
	return quicStream{st, s.c}, nil
}
func (s quicSession) Close() error { return s.c.CloseWithError(0, "bye") }

func quicConfig() *quic.Config {
	return &quic.Config{
		MaxIdleTimeout:                 60 * time.Second,
		KeepAlivePeriod:                20 * time.Second,
		InitialStreamReceiveWindow:     524288,
		MaxStreamReceiveWindow:         6291456,
		InitialConnectionReceiveWindow: 786432,
		MaxConnectionReceiveWindow:     15728640,
		MaxIncomingStreams:             100,
	}
}

// ---- WebSocket as a byte stream ----

type wsConn struct {
	*websocket.Conn
	rmu, wmu sync.Mutex
	r        io.Reader
}

func (c *wsConn) Read(p []byte) (int, error) {
	c.rmu.Lock()
	defer c.rmu.Unlock()
	for {
		if c.r == nil {
			kind, r, err := c.NextReader()
			if err != nil {
				return 0, err
			}
			if kind != websocket.BinaryMessage {
				return 0, errors.New("text message")
			}
			c.r = r
		}
		n, err := c.r.Read(p)
		if err == io.EOF {
			c.r = nil
			if n > 0 {
				return n, nil
			}
			continue
		}
		return n, err
	}
}

func (c *wsConn) Write(p []byte) (int, error) {
	c.wmu.Lock()
	defer c.wmu.Unlock()
	if err := c.WriteMessage(websocket.BinaryMessage, p); err != nil {
		return 0, err
	}
	return len(p), nil
}

func (c *wsConn) SetDeadline(t time.Time) error {
	c.SetReadDeadline(t)
	return c.SetWriteDeadline(t)
}

// ---- control frames ----

func send(w io.Writer, kind string, data any) error {
	env := map[string]any{"type": kind}
	if data != nil {
		env["data"] = data
	}
	body, err := json.Marshal(env)
	if err != nil {
		return err
	}
	var n [4]byte
	binary.BigEndian.PutUint32(n[:], uint32(len(body)))
	if _, err := w.Write(n[:]); err != nil {
		return err
	}
	_, err = w.Write(body)
	return err
}

type envelope struct {
	Type string          `json:"type"`
	Data json.RawMessage `json:"data"`
}

func receive(r io.Reader) (envelope, error) {
	var n [4]byte
	if _, err := io.ReadFull(r, n[:]); err != nil {
		return envelope{}, err
	}
	size := binary.BigEndian.Uint32(n[:])
	if size == 0 || size > 1<<20 {
		return envelope{}, fmt.Errorf("invalid message size %d", size)
	}
	body := make([]byte, size)
	if _, err := io.ReadFull(r, body); err != nil {
		return envelope{}, err
	}
	var e envelope
	return e, json.Unmarshal(body, &e)
}

// ---- byte copying, the same for both ends ----


// pipe copies both ways and closes both ends once either direction ends, as ours does.
func pipe(a, b net.Conn) {
	done := make(chan struct{}, 2)
	cp := func(dst, src net.Conn) {
		io.Copy(dst, src)
		done <- struct{}{}
	}
	go cp(a, b)
	go cp(b, a)
	<-done
	a.Close()
	b.Close()
	<-done
}

// ---- server ----

type server struct {
	domain  string
	mu      sync.RWMutex
	tunnels map[string]session
}

func (s *server) control(sess session, transport string) {
	ctl, err := sess.Accept()
	if err != nil {
		sess.Close()
		return
	}
	ctl.SetDeadline(time.Now().Add(60 * time.Second))
	fail := func(kind, msg string) {
		send(ctl, kind, map[string]string{"message": msg})
		sess.Close()
	}
	if e, err := receive(ctl); err != nil || e.Type != "hello" {
		fail("error", "expected hello")
		return
	}
	if e, err := receive(ctl); err != nil || e.Type != "auth" {
		fail("auth_fail", "expected auth")
		return
	}
	if send(ctl, "auth_ok", nil) != nil {
		sess.Close()
		return
	}
	e, err := receive(ctl)
	if err != nil || e.Type != "register" {
		fail("error", "expected register")
		return
	}
	var reg struct{ Subdomain string }
	json.Unmarshal(e.Data, &reg)
	s.mu.Lock()
	s.tunnels[reg.Subdomain] = sess
	s.mu.Unlock()
	ctl.SetDeadline(time.Time{})
	send(ctl, "registered", map[string]string{"subdomain": reg.Subdomain,
		"url": "http://" + reg.Subdomain + "." + s.domain})
	// Pings until the control stream ends; then the tunnel goes.
	for {
		e, err := receive(ctl)
		if err != nil {
			break
		}
		if e.Type == "ping" {
			send(ctl, "pong", nil)
		}
	}
	s.mu.Lock()
	if s.tunnels[reg.Subdomain] == sess {
		delete(s.tunnels, reg.Subdomain)
	}
	s.mu.Unlock()
	sess.Close()
}

var upgrader = websocket.Upgrader{ReadBufferSize: 64 << 10, WriteBufferSize: 64 << 10}

func (s *server) ServeHTTP(w http.ResponseWriter, r *http.Request) {
	if r.URL.Path == "/tunnel" {
		c, err := upgrader.Upgrade(w, r, nil)
		if err != nil {
			return
		}
		ys, err := yamux.Server(&wsConn{Conn: c}, yamuxConfig())
		if err != nil {
			c.Close()
			return
		}
		s.control(yamuxSession{ys}, "ws")
		return
	}
	host := r.Host
	if i := strings.IndexByte(host, ':'); i >= 0 {
		host = host[:i]
	}
	label := strings.TrimSuffix(host, "."+s.domain)
	s.mu.RLock()
	sess := s.tunnels[label]
	s.mu.RUnlock()
	if sess == nil {
		http.Error(w, "no tunnel", http.StatusNotFound)
		return
	}
	st, err := sess.Open()
	if err != nil {
		http.Error(w, "open stream", http.StatusBadGateway)
		return
	}
	conn, buf, err := w.(http.Hijacker).Hijack()
	if err != nil {
		st.Close()
		return
	}
	if err := r.Write(st); err != nil {
		st.Close()
		conn.Close()
		return
	}
	if n := buf.Reader.Buffered(); n > 0 {
		pending, _ := buf.Reader.Peek(n)
		st.Write(pending)
	}
	pipe(st, conn)
}

func certPool(file string) *x509.CertPool {
	pem, err := os.ReadFile(file)
	if err != nil {
		log.Fatal(err)
	}
	pool := x509.NewCertPool()
	pool.AppendCertsFromPEM(pem)
	return pool
}

func runServer(args []string) {
	fs := flag.NewFlagSet("server", flag.ExitOnError)
	public := fs.String("public", "127.0.0.1:0", "")
	tcpAddr := fs.String("tcp", "", "")
	quicAddr := fs.String("quic", "", "")
	cert := fs.String("cert", "", "")
	key := fs.String("key", "", "")
	ca := fs.String("ca", "", "")
	domain := fs.String("domain", "example.test", "")
	fs.Parse(args)
	s := &server{domain: *domain, tunnels: map[string]session{}}
	pair, err := tls.LoadX509KeyPair(*cert, *key)
	if err != nil {
		log.Fatal(err)
	}
	if *tcpAddr != "" {
		ln, err := tls.Listen("tcp", *tcpAddr, &tls.Config{Certificates: []tls.Certificate{pair},
			ClientAuth: tls.RequireAndVerifyClientCert, ClientCAs: certPool(*ca)})
		if err != nil {
			log.Fatal(err)
		}
		go func() {
			for {
				c, err := ln.Accept()
				if err != nil {
					log.Fatal(err)
				}
				go func() {
					ys, err := yamux.Server(c, yamuxConfig())
					if err != nil {
						c.Close()
						return
					}
					s.control(yamuxSession{ys}, "tcp")
				}()
			}
		}()
	}
	if *quicAddr != "" {
		ln, err := quic.ListenAddr(*quicAddr, &tls.Config{Certificates: []tls.Certificate{pair},
			NextProtos: []string{"quorvan"}}, quicConfig())
		if err != nil {
			log.Fatal(err)
		}
		go func() {
			for {
				c, err := ln.Accept(context.Background())
				if err != nil {
					log.Fatal(err)
				}
				go s.control(quicSession{c}, "quic")
			}
		}()
	}
	ln, err := net.Listen("tcp", *public)
	if err != nil {
		log.Fatal(err)
	}
	fmt.Println("listening")
	log.Fatal((&http.Server{Handler: s, ErrorLog: log.New(io.Discard, "", 0)}).Serve(ln))
}

// ---- client ----

func dial(transport, addr, ca, cert, key string) (session, error) {
	tlsConf := &tls.Config{}
	if ca != "" {
		tlsConf.RootCAs = certPool(ca)
		host, _, _ := net.SplitHostPort(addr)
		tlsConf.ServerName = host
	}
	if cert != "" {
		pair, err := tls.LoadX509KeyPair(cert, key)
		if err != nil {
			return nil, err
		}
		tlsConf.Certificates = []tls.Certificate{pair}
	}
	switch transport {
	case "ws":
		c, _, err := websocket.DefaultDialer.Dial("ws://"+addr+"/tunnel", nil)
		if err != nil {
			return nil, err
		}
		ys, err := yamux.Client(&wsConn{Conn: c}, yamuxConfig())
		return yamuxSession{ys}, err
	case "tcp":
		c, err := tls.Dial("tcp", addr, tlsConf)
		if err != nil {
			return nil, err
		}
		ys, err := yamux.Client(c, yamuxConfig())
		return yamuxSession{ys}, err
	case "quic":
		tlsConf.NextProtos = []string{"quorvan"}
		c, err := quic.DialAddr(addr, tlsConf, quicConfig())
		if err != nil {
			return nil, err
		}
		return quicSession{c}, nil
	}
	return nil, fmt.Errorf("unknown transport %q", transport)
}

func runClient(args []string) {
	fs := flag.NewFlagSet("client", flag.ExitOnError)
	transport := fs.String("transport", "tcp", "")
	addr := fs.String("server", "", "")
	local := fs.String("local", "", "")
	subdomain := fs.String("subdomain", "goref", "")
	ca := fs.String("ca", "", "")
	cert := fs.String("cert", "", "")
	key := fs.String("key", "", "")
	fs.Parse(args)
	sess, err := dial(*transport, *addr, *ca, *cert, *key)
	if err != nil {
		log.Fatal(err)
	}
	ctl, err := sess.Open()
	if err != nil {
		log.Fatal(err)
	}
	send(ctl, "hello", map[string]any{"version": 1, "transport": *transport})
	send(ctl, "auth", map[string]string{"token": "bench"})
	if e, err := receive(ctl); err != nil || e.Type != "auth_ok" {
		log.Fatalf("auth: %v %v", e.Type, err)
	}
	send(ctl, "register", map[string]string{"subdomain": *subdomain})
	if e, err := receive(ctl); err != nil || e.Type != "registered" {
		log.Fatalf("register: %v %v", e.Type, err)
	}
	fmt.Println("tunnel ready")
	go func() {
		for range time.Tick(20 * time.Second) {
			if send(ctl, "ping", nil) != nil {
				return
			}
		}
	}()
	go func() {
		r := bufio.NewReader(ctl)
		for {
			if _, err := receive(r); err != nil {
				log.Fatal("control stream ended")
			}
		}
	}()
	for {
		st, err := sess.Accept()
		if err != nil {
			log.Fatal(err)
		}
		go func() {
			c, err := net.Dial("tcp", *local)
			if err != nil {
				st.Close()
				return
			}
			pipe(st, c)
		}()
	}
}

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: goref server|client [flags]")
		os.Exit(2)
	}
	switch os.Args[1] {
	case "server":
		runServer(os.Args[2:])
	case "client":
		runClient(os.Args[2:])
	default:
		fmt.Fprintln(os.Stderr, "usage: goref server|client [flags]")
		os.Exit(2)
	}
}
