// WebSocket echo benchmark: the same client measures a direct TLS WebSocket
// to the PBX and the same WebSocket through quelt-client's /ws relay, in
// alternating rounds of one run, and prints the medians.
//
//	wsbench -pbx 127.0.0.1:PORT -fp SHA256HEX -local 127.0.0.1:PORT -token TOKEN
package main

import (
	"bufio"
	"crypto/rand"
	"crypto/sha256"
	"crypto/tls"
	"encoding/base64"
	"encoding/binary"
	"encoding/hex"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"sort"
	"strings"
	"time"
)

type conn struct {
	c net.Conn
	r *bufio.Reader
}

func upgrade(c net.Conn, host, target string) (*conn, error) {
	key := make([]byte, 16)
	rand.Read(key)
	req := "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n" +
		"Sec-WebSocket-Key: " + base64.StdEncoding.EncodeToString(key) + "\r\nSec-WebSocket-Version: 13\r\n" +
		"Sec-WebSocket-Protocol: sip\r\n\r\n"
	if _, err := io.WriteString(c, req); err != nil {
		return nil, err
	}
	r := bufio.NewReaderSize(c, 256<<10)
	resp, err := http.ReadResponse(r, nil)
	if err != nil {
		return nil, err
	}
	if resp.StatusCode != 101 {
		return nil, fmt.Errorf("upgrade answered %s", resp.Status)
	}
	return &conn{c, r}, nil
}

func dialDirect(addr, fp string) (*conn, error) {
	cfg := &tls.Config{
		// The PBX is self-signed: it is checked by its fingerprint instead.
		InsecureSkipVerify: true,
		VerifyConnection: func(cs tls.ConnectionState) error {
			if len(cs.PeerCertificates) == 0 {
				return errors.New("no certificate")
			}
			sum := sha256.Sum256(cs.PeerCertificates[0].Raw)
			if !strings.EqualFold(hex.EncodeToString(sum[:]), fp) {
				return errors.New("PBX certificate does not match the fingerprint")
			}
			return nil
		},
	}
	c, err := tls.Dial("tcp", addr, cfg)
	if err != nil {
		return nil, err
	}
	return upgrade(c, addr, "/pabx/ws")
}

func dialRelay(addr, token string) (*conn, error) {
	c, err := net.Dial("tcp", addr)
	if err != nil {
		return nil, err
	}
	return upgrade(c, addr, "/ws?token="+token)
}

// frame builds a masked binary frame around payload (a fresh slice).
func frame(payload []byte) []byte {
	var h [14]byte
	h[0] = 0x82
	n := len(payload)
	var hl int
	switch {
	case n < 126:
		h[1] = 0x80 | byte(n)
		hl = 2
	case n < 65536:
		h[1] = 0x80 | 126
		binary.BigEndian.PutUint16(h[2:], uint16(n))
		hl = 4
	default:
		h[1] = 0x80 | 127
		binary.BigEndian.PutUint64(h[2:], uint64(n))
		hl = 10
	}
	mask := [4]byte{0x12, 0x34, 0x56, 0x78}
	copy(h[hl:], mask[:])
	hl += 4
	out := make([]byte, hl+n)
	copy(out, h[:hl])
	for i, b := range payload {
		out[hl+i] = b ^ mask[i&3]
	}
	return out
}

// readFrame reads one unmasked server frame and returns its payload length.
func (c *conn) readFrame(buf []byte) (int, error) {
	var h [2]byte
	if _, err := io.ReadFull(c.r, h[:]); err != nil {
		return 0, err
	}
	n := int(h[1] & 0x7f)
	switch n {
	case 126:
		var e [2]byte
		if _, err := io.ReadFull(c.r, e[:]); err != nil {
			return 0, err
		}
		n = int(binary.BigEndian.Uint16(e[:]))
	case 127:
		var e [8]byte
		if _, err := io.ReadFull(c.r, e[:]); err != nil {
			return 0, err
		}
		n = int(binary.BigEndian.Uint64(e[:]))
	}
	if h[0]&0x0f != 0x2 {
		return 0, fmt.Errorf("unexpected opcode %d", h[0]&0x0f)
	}
	for left := n; left > 0; {
		k := left
		if k > len(buf) {
			k = len(buf)
		}
		if _, err := io.ReadFull(c.r, buf[:k]); err != nil {
			return 0, err
		}
		left -= k
	}
	return n, nil
}

// roundTrips returns the round-trip time of each of n small messages.
func (c *conn) roundTrips(n int, size int) ([]time.Duration, error) {
	msg := frame(make([]byte, size))
	buf := make([]byte, 64<<10)
	out := make([]time.Duration, 0, n)
	for i := 0; i < n; i++ {
		start := time.Now()
		if _, err := c.c.Write(msg); err != nil {
			return nil, err
		}
		if got, err := c.readFrame(buf); err != nil || got != size {
			return nil, fmt.Errorf("echo: %d bytes, %v", got, err)
		}
		out = append(out, time.Since(start))
	}
	return out, nil
}

// throughput echoes total bytes in messages of size and returns bytes per
// second of payload carried each way.
func (c *conn) throughput(total, size int) (float64, error) {
	msg := frame(make([]byte, size))
	count := total / size
	errc := make(chan error, 1)
	start := time.Now()
	go func() {
		for i := 0; i < count; i++ {
			if _, err := c.c.Write(msg); err != nil {
				errc <- err
				return
			}
		}
		errc <- nil
	}()
	buf := make([]byte, 256<<10)
	for i := 0; i < count; i++ {
		if got, err := c.readFrame(buf); err != nil || got != size {
			return 0, fmt.Errorf("echo: %d bytes, %v", got, err)
		}
	}
	if err := <-errc; err != nil {
		return 0, err
	}
	return float64(count*size) / time.Since(start).Seconds(), nil
}

func median(d []time.Duration) time.Duration {
	s := append([]time.Duration(nil), d...)
	sort.Slice(s, func(i, j int) bool { return s[i] < s[j] })
	return s[len(s)/2]
}

func medianF(f []float64) float64 {
	s := append([]float64(nil), f...)
	sort.Float64s(s)
	return s[len(s)/2]
}

func fail(err error) {
	fmt.Fprintln(os.Stderr, "wsbench:", err)
	os.Exit(1)
}

func main() {
	pbx := flag.String("pbx", "", "PBX address host:port")
	fp := flag.String("fp", "", "PBX certificate fingerprint (SHA-256 hex)")
	local := flag.String("local", "", "quelt-client address host:port")
	token := flag.String("token", "", "quelt-client token")
	rounds := flag.Int("rounds", 5, "alternating rounds")
	pings := flag.Int("pings", 1000, "round trips per round")
	pingSize := flag.Int("ping-size", 512, "bytes per round-trip message")
	bulk := flag.Int("bulk-mib", 64, "MiB echoed per throughput round")
	bulkSize := flag.Int("bulk-size", 64<<10, "bytes per throughput message")
	only := flag.String("only", "", "direct or relay: measure only that path's throughput (for profiling)")
	flag.Parse()
	if *pbx == "" || *fp == "" || *local == "" || *token == "" {
		flag.Usage()
		os.Exit(2)
	}

	if *only != "" {
		var c *conn
		var err error
		if *only == "direct" {
			c, err = dialDirect(*pbx, *fp)
		} else {
			c, err = dialRelay(*local, *token)
		}
		if err != nil {
			fail(err)
		}
		bps, err := c.throughput(*bulk<<20, *bulkSize)
		if err != nil {
			fail(err)
		}
		fmt.Printf("mbps_%s=%.1f\n", *only, bps/1e6)
		return
	}

	direct, err := dialDirect(*pbx, *fp)
	if err != nil {
		fail(fmt.Errorf("direct: %w", err))
	}
	relayed, err := dialRelay(*local, *token)
	if err != nil {
		fail(fmt.Errorf("relay: %w", err))
	}
	// Warm-up: connections, buffers and the scheduler settle.
	for _, c := range []*conn{direct, relayed} {
		if _, err := c.roundTrips(200, *pingSize); err != nil {
			fail(err)
		}
		if _, err := c.throughput(8<<20, *bulkSize); err != nil {
			fail(err)
		}
	}

	var rttD, rttR []time.Duration
	var bpsD, bpsR []float64
	for i := 0; i < *rounds; i++ {
		d, err := direct.roundTrips(*pings, *pingSize)
		if err != nil {
			fail(fmt.Errorf("direct: %w", err))
		}
		r, err := relayed.roundTrips(*pings, *pingSize)
		if err != nil {
			fail(fmt.Errorf("relay: %w", err))
		}
		rttD, rttR = append(rttD, d...), append(rttR, r...)
		bd, err := direct.throughput(*bulk<<20, *bulkSize)
		if err != nil {
			fail(fmt.Errorf("direct: %w", err))
		}
		br, err := relayed.throughput(*bulk<<20, *bulkSize)
		if err != nil {
			fail(fmt.Errorf("relay: %w", err))
		}
		bpsD, bpsR = append(bpsD, bd), append(bpsR, br)
	}
	md, mr := median(rttD), median(rttR)
	td, tr := medianF(bpsD), medianF(bpsR)
	us := func(d time.Duration) float64 { return float64(d.Nanoseconds()) / 1000 }
	fmt.Printf("rtt_direct_us=%.1f rtt_relay_us=%.1f rtt_added_us=%.1f\n", us(md), us(mr), us(mr)-us(md))
	fmt.Printf("mbps_direct=%.1f mbps_relay=%.1f ratio=%.2f\n", td/1e6, tr/1e6, tr/td)
}
