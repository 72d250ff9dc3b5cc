import "pe"
rule strings_all : tag1 tag2 {
  meta:
    author = "a\x41\"b"
    n = -0x10
    ok = true
  strings:
    $a = "text" wide ascii nocase fullword private
    $b = "x" xor(1-5) base64("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
    $c = "y" base64wide xor
    $r = /ab\/c[0-9]+/is wide
    $h = { 4D 5A ?? ?A B? ~4D [2-4] ( 90 | 91 [1-2] 92 ) [-] 00 [0-0] 01 }
    $ = "anon"
  condition:
    $a at 0 and #b in (0..filesize) > 2 and @r[1] < 100 and !h[1] == 4
}
