# Sourced by the scripts that start `quelt-client --serve`.

# Prints the address the client announces in its log file $1, waiting up to
# 10 s for it; without one, shows the log on standard error and fails.
serving_url() {
  local log=$1 url=
  for _ in $(seq 100); do
    url=$(sed -n 's/^Quelt Corvel - serving at \(.*\) (--serve, no window)$/\1/p' "$log")
    if [ -n "$url" ]; then
      echo "$url"
      return 0
    fi
    sleep 0.1
  done
  echo "the client did not start:" >&2
  cat "$log" >&2
  return 1
}
