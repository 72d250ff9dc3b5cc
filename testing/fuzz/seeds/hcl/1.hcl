server {
  addr = "127.0.0.1:1"
  insecure = true
}
n = 3
l = [1, "a"]
