// Reference for the status benchmark: the same work (token check, JSON
// answer of a fixed snapshot) on Go's net/http.
package main

import (
	"crypto/rand"
	"crypto/subtle"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"net"
	"net/http"
	"os"
	"strings"
)

type snapshot struct {
	State     string  `json:"state"`
	Server    string  `json:"server"`
	Username  string  `json:"username"`
	IP        string  `json:"ip"`
	Error     string  `json:"error"`
	Since     int64   `json:"since"`
	Uptime    int64   `json:"uptime"`
	DownBps   float64 `json:"downBps"`
	UpBps     float64 `json:"upBps"`
	RxBytes   uint64  `json:"rxBytes"`
	TxBytes   uint64  `json:"txBytes"`
	LatencyMs float64 `json:"latencyMs"`
	InUse     bool    `json:"inUse,omitempty"`
}

type status struct {
	snapshot
	WindowVisible bool `json:"windowVisible"`
}

func main() {
	b := make([]byte, 32)
	rand.Read(b)
	token := hex.EncodeToString(b)
	snap := func() snapshot {
		return snapshot{State: "connected", Server: "vpn.example.com", Username: "mario.rossi", IP: "10.8.0.12",
			Since: 1765780000, Uptime: 3600, DownBps: 123456.5, UpBps: 23456.25, RxBytes: 987654321,
			TxBytes: 123456789, LatencyMs: 12.5}
	}
	mux := http.NewServeMux()
	mux.HandleFunc("/api/status", func(w http.ResponseWriter, r *http.Request) {
		got := strings.TrimPrefix(r.Header.Get("Authorization"), "Bearer ")
		w.Header().Set("Content-Type", "application/json; charset=utf-8")
		w.Header().Set("Cache-Control", "no-store")
		if subtle.ConstantTimeCompare([]byte(got), []byte(token)) != 1 {
			w.WriteHeader(401)
			json.NewEncoder(w).Encode(map[string]string{"error": "unauthorized"})
			return
		}
		w.WriteHeader(200)
		json.NewEncoder(w).Encode(status{snapshot: snap()})
	})
	l, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	fmt.Println(l.Addr().String(), token)
	http.Serve(l, mux)
}
